// The host's PC-side interfaces that the end-to-end tests do not exercise: input is taken
// and ignored, and no file is ever received.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "sv-host/interfaces.hpp"

namespace sv::testclient::stand_in {

class IgnoredInput final : public host::InputSink {
public:
    bool input_allowed() override { return true; }
    void handle_event(const proto::InputEvent&, const host::DisplayGeometry&) override {}
    void paste() override {}
    void release_all() override {}
    void display_geometry(const host::DisplayGeometry&) override {}
};

class RefusedDownloads final : public host::DownloadSink {
public:
    bool has_room(std::uint64_t) override { return false; }
    bool begin(std::uint32_t, const std::string&, std::uint8_t, std::uint64_t) override { return false; }
    bool write_at(std::uint32_t, std::uint64_t, proto::ByteView) override { return false; }
    std::pair<bool, std::uint64_t> finish(std::uint32_t) override { return {false, 0}; }
    void discard(std::uint32_t) override {}
    std::optional<std::string> finished_path(std::uint32_t) override { return std::nullopt; }
};

}  // namespace sv::testclient::stand_in
