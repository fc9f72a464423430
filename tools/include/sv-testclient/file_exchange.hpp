// The client's side of file transfer, written apart from the host's engine so that one
// fault cannot hide in both: a plain sender (fixed window, resend on timeout) and a plain
// receiver (acknowledges every 16 chunks and on a short timer, keeps the bytes or hands
// each chunk on). No socket, thread or clock: messages and the time go in, messages to
// seal come out.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "sv-proto/wire.hpp"
#include "sv-testclient/video_receiver.hpp"

namespace sv::testclient {

struct FileExchangeConfig {
    std::uint32_t window_chunks = 512;
    std::chrono::milliseconds chunk_timeout{250};
    std::chrono::milliseconds offer_resend{250};
    std::chrono::milliseconds give_up{15000};
    std::chrono::milliseconds ack_delay{10};
    // Received bytes are kept in `ReceivedFile::data`; otherwise only handed to on_chunk.
    bool keep_received = true;
    // Offers from the host are declined with FileEnd.
    bool decline_offers = false;
    // This many of the host's final acknowledgements are taken as lost on the way (the first
    // ones to arrive): their transfers go on resending as if nothing had come.
    std::uint32_t lose_final_acks = 0;
};

inline constexpr std::uint32_t FILE_CHUNK = 1100;

enum class SendState : std::uint8_t { offered, sending, done, declined, gave_up };
enum class ReceiveState : std::uint8_t { receiving, done, cancelled };

struct SentFile {
    std::uint32_t id = 0;
    std::string name;
    std::uint64_t size = 0;
    SendState state = SendState::offered;
    std::uint64_t chunks_resent = 0;
    std::uint64_t offers_resent = 0;
};

struct ReceivedFile {
    std::uint32_t id = 0;
    proto::FileOfferKind kind = proto::FileOfferKind::File;
    std::string name;
    std::uint64_t size = 0;
    ReceiveState state = ReceiveState::receiving;
    std::uint64_t chunks_received = 0;  // new ones
    proto::Bytes data;                  // with keep_received
};

class FileExchange {
public:
    // Fills `out` with the bytes at `offset` of the item being sent.
    using Source = std::function<void(std::uint64_t offset, std::span<std::uint8_t> out)>;
    using ChunkHook = std::function<void(std::uint32_t id, std::uint64_t offset, proto::ByteView bytes)>;

    explicit FileExchange(FileExchangeConfig config = {}) : config_(config) {}

    // Offers an item to the host and returns its id.
    std::uint32_t send(std::string name, std::uint64_t size, Source source, Clock::time_point now,
                       proto::FileOfferKind kind = proto::FileOfferKind::File);
    std::uint32_t send_bytes(std::string name, proto::Bytes bytes, Clock::time_point now,
                             proto::FileOfferKind kind = proto::FileOfferKind::File);
    // Gives a received transfer up (FileEnd to the host).
    void cancel_receive(std::uint32_t id);
    void set_chunk_hook(ChunkHook hook) { on_chunk_ = std::move(hook); }
    void set_decline_offers(bool decline) { config_.decline_offers = decline; }

    // A FileOffer, FileChunk, FileStatus or FileEnd; false when it is about no transfer
    // known here (the caller keeps such messages for inspection).
    bool on_message(const proto::WireMessage& message, Clock::time_point now);
    void on_timer(Clock::time_point now);
    std::optional<Clock::time_point> next_deadline(Clock::time_point now) const;
    std::vector<proto::WireMessage> take_outgoing() { return std::exchange(outgoing_, {}); }

    std::optional<SentFile> sent(std::uint32_t id) const;
    std::optional<ReceivedFile> received(std::uint32_t id) const;
    std::vector<std::uint32_t> received_ids() const;
    // Moves the bytes of a complete received item out.
    std::optional<proto::Bytes> take_received(std::uint32_t id);
    bool busy() const;

private:
    struct Outgoing {
        SentFile file;
        proto::FileOfferKind kind = proto::FileOfferKind::File;
        Source source;
        std::uint32_t chunks = 0;
        std::vector<bool> acked;
        std::uint32_t acked_count = 0;
        std::uint32_t acked_below = 0;  // every chunk below it is acknowledged
        std::uint32_t next_new = 0;
        std::map<std::uint32_t, Clock::time_point> in_flight;
        std::set<std::uint32_t> resend;
        Clock::time_point last_heard{};
        Clock::time_point last_offer{};
    };
    struct Incoming {
        ReceivedFile file;
        std::uint32_t chunks = 0;
        std::vector<bool> have;
        std::uint32_t have_count = 0;
        std::uint32_t next_missing = 0;
        std::uint32_t unacked = 0;
        std::uint32_t last_index = 0;
        std::optional<Clock::time_point> ack_due;
    };

    void pump(Outgoing& t, Clock::time_point now);
    void send_chunk(Outgoing& t, std::uint32_t index, Clock::time_point now);
    void ack(Incoming& t, std::uint32_t base);
    void on_status(const proto::FileStatus& status, Clock::time_point now);
    void on_offer(const proto::FileOffer& offer, Clock::time_point now);
    bool on_chunk(const proto::FileChunk& chunk, Clock::time_point now);

    FileExchangeConfig config_;
    std::uint32_t next_id_ = 0x10000;
    std::map<std::uint32_t, Outgoing> outgoing_items_;
    std::map<std::uint32_t, Incoming> incoming_items_;
    std::vector<proto::WireMessage> outgoing_;
    ChunkHook on_chunk_;
    std::vector<std::uint8_t> scratch_;
};

}  // namespace sv::testclient
