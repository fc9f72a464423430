// The one streaming session: which peer streams, what it asked for and what was agreed.
// Written only by session.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "sv-host/address.hpp"
#include "sv-proto/wire.hpp"

namespace sv::host {

struct SessionState {
    std::optional<SocketAddress> session_peer;
    std::optional<proto::StreamRequestTail> request_tail;
    bool request_stored = false;  // a StreamRequest of this session is stored
    std::uint16_t device_screen_width = 0;
    std::uint16_t device_screen_height = 0;
    std::uint32_t bitrate_ceiling = 60000;  // kbit/s
    std::uint32_t session_fps = 60;
    proto::Choice negotiated_choice = proto::Choice::yuv420();
    bool frame_extras = false;
    bool split_flag = false;
    bool client_draws_cursor = false;
    std::optional<std::uint32_t> selected_display;  // chosen by the client
    bool client_flag = false;                       // the client's SessionFlag, when taken
};

// A packed size limit; 0 in a field means no limit on it.
struct SizeLimit {
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    std::uint8_t fps = 0;
    friend bool operator==(const SizeLimit&, const SizeLimit&) = default;
};

// The chroma choice of a session: the client's first listed 4:2:0 or 4:4:4 choice that the
// host offers, else 4:2:0; without a list, 4:4:4 when wanted and offered, else 4:2:0.
proto::Choice negotiate_choice(bool wants_full_chroma, const std::optional<std::vector<proto::Choice>>& client,
                               const std::vector<proto::Choice>& host);
// Merges two optional limits; per field the smaller, 0 on one side giving the other.
std::optional<SizeLimit> merge_limits(const std::optional<SizeLimit>& a, const std::optional<SizeLimit>& b);

}  // namespace sv::host
