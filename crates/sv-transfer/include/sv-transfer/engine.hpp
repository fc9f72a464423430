// The file-transfer engine: files and in-memory items (clipboard images) between the host
// and the session's client, both ways at once, cut into 1100-byte chunks with a congestion
// window, acknowledgement bitmaps, resends and give-up times.
//
// Pure state: no thread, no clock (every operation is given the host time in nanoseconds),
// no socket. Messages for the client are queued in `outbox()`, events for the application
// in `events()`; the caller empties both after every operation.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "sv-proto/wire.hpp"
#include "sv-transfer/transfer.hpp"

namespace sv::transfer {

inline constexpr std::uint64_t CHUNK_SIZE = 1100;
inline constexpr std::uint64_t NS_PER_MS = 1'000'000;

// Sending side.
inline constexpr double WINDOW_START = 64.0;
inline constexpr double WINDOW_MAX = 2048.0;
inline constexpr double WINDOW_MIN = 16.0;
inline constexpr double WINDOW_GROWTH_THRESHOLD = 512.0;
inline constexpr TimeNs RETRANSMIT_TIMEOUT_MIN = 200 * NS_PER_MS;
inline constexpr TimeNs HALVING_SPACING_MIN = 100 * NS_PER_MS;
inline constexpr TimeNs OFFER_RESEND = 250 * NS_PER_MS;
inline constexpr TimeNs SEND_GIVE_UP = 15'000 * NS_PER_MS;
inline constexpr TimeNs PROGRESS_SPACING = 200 * NS_PER_MS;
inline constexpr TimeNs RTT_START = 50 * NS_PER_MS;
// The FileOffer carries at most this many bytes of the name.
inline constexpr std::size_t OFFER_NAME_MAX_BYTES = 600;

// Receiving side.
inline constexpr std::uint64_t FILE_MAX = 4'294'967'296;            // 4 GiB, a file (kind 1)
inline constexpr std::uint64_t MEMORY_ITEM_MAX = 67'108'864;        // 64 MiB, every other kind
inline constexpr std::uint64_t INCOMING_TOTAL_MAX = 8'589'934'592;  // 8 GiB
// Transfers with bytes still to come at once; an empty item takes no place.
inline constexpr std::size_t INCOMING_OPEN_MAX = 4;
inline constexpr std::uint32_t ACK_EVERY_CHUNKS = 16;
inline constexpr TimeNs ACK_SPACING = 100 * NS_PER_MS;
inline constexpr TimeNs RECEIVE_GIVE_UP = 20'000 * NS_PER_MS;
// A completed id is answered with its final acknowledgement for this long after the last
// answer: a sender that missed it goes on resending until its own give-up time has passed
// without hearing anything, and this leaves as long again for late datagrams.
inline constexpr TimeNs COMPLETED_KEPT_FOR = 2 * SEND_GIVE_UP;
// Completed ids remembered at most; an offer that would need more is declined, rather than
// an id forgotten while its sender may still resend.
inline constexpr std::size_t COMPLETED_MAX = 16384;
// Items waiting for the sink to begin or finish them at most; further offers go unanswered
// until there is room, and their senders offer them again.
inline constexpr std::size_t SINK_PENDING_MAX = 256;

// More than `interval` since `since`: no recorded time counts as due, a time after `now`
// as no time elapsed, and exactly `interval` is not enough.
bool transfer_due(TimeNs now, std::optional<TimeNs> since, TimeNs interval) noexcept;

// ceil(size / 1100), saturated at the largest u32.
std::uint32_t chunk_count_of(std::uint64_t size) noexcept;

// The name cut to at most `max_bytes` bytes of UTF-8 without splitting a character.
std::string cut_utf8(std::string_view text, std::size_t max_bytes);

struct OutgoingTransfer {
    std::string name;
    std::vector<std::uint8_t> acknowledged;  // one flag per chunk
    TimeNs last_heard = 0;
    TimeNs last_offer = 0;
    TimeNs last_progress = 0;
    std::optional<TimeNs> last_halving;
    std::unique_ptr<FileReader> reader;
    std::unordered_map<std::uint32_t, TimeNs> in_flight;  // chunk -> when last sent
    std::uint64_t size = 0;
    std::set<std::uint32_t> retransmit;  // ascending
    double window = WINDOW_START;
    std::uint32_t id = 0;
    std::uint32_t chunk_count = 0;
    std::uint32_t acknowledged_count = 0;
    std::uint32_t cumulative_point = 0;
    std::uint32_t next_chunk = 0;
    TransferKind kind = TransferKind::File;
    bool accepted = false;
};

// Where an incoming transfer stands: the sink is beginning it (the offer is not answered
// yet), its chunks are arriving, or every chunk is in and the sink is finishing it (the final
// acknowledgement waits for that, and the chunk that completed it is acknowledged only then).
enum class IncomingStage : std::uint8_t { Opening, Receiving, Finishing };

// The public key of the device a transfer came from.
using DeviceKey = std::array<std::uint8_t, 32>;

struct IncomingTransfer {
    std::string name;                    // as cleaned by sanitize_file_name
    std::vector<std::uint8_t> received;  // one flag per chunk
    TimeNs last_data = 0;
    std::optional<TimeNs> last_ack;
    std::optional<TimeNs> last_progress;
    std::uint64_t size = 0;
    std::uint32_t id = 0;
    std::uint32_t chunk_count = 0;
    std::uint32_t next_missing = 0;
    std::uint32_t received_count = 0;
    std::uint32_t unacknowledged = 0;
    std::uint32_t last_index = 0;
    TransferKind kind = TransferKind::File;
    IncomingStage stage = IncomingStage::Receiving;
    std::uint32_t held = 0;       // Finishing: the chunk acknowledged only with the final answer
    std::uint64_t offer_key = 0;  // what a repeated offer of it carries (offer_key_of)
    bool orphaned = false;        // its session ended while it was finishing: nothing is sent for it
    DeviceKey device{};           // who sent it
};

// A completed incoming transfer, as a late offer or chunk of it is answered: only the device
// that sent it is answered from it; to another one its id is new.
struct CompletedKey {
    DeviceKey device{};
    std::uint32_t id = 0;
    friend auto operator<=>(const CompletedKey&, const CompletedKey&) = default;
};
struct CompletedIncoming {
    std::uint32_t chunk_count = 0;
    std::uint64_t offer_key = 0;
    TimeNs answered = 0;  // the last final acknowledgement
};

// The fields a sender repeats in every offer of one transfer (kind, size and name), as one
// number: an offer that reuses a completed id for other content is a new transfer.
std::uint64_t offer_key_of(const proto::FileOffer& offer) noexcept;

// What became of one chunk to send: queued, its bytes not read yet (tried again at the next
// pump), or the reader failed (the transfer is over).
enum class ChunkSend : std::uint8_t { Sent, NotReady, Failed };

class TransferEngine {
public:
    // `transfers_new`: the id base drawn from the system random source (the process id
    // XOR 0x5A5A5A5A when it fails). The sink must outlive the engine.
    explicit TransferEngine(TransferSink& sink);
    // The same with the random value given: the first transfer gets (r mod 2^31-1) + 2.
    TransferEngine(TransferSink& sink, std::uint32_t random);
    TransferEngine(const TransferEngine&) = delete;
    TransferEngine& operator=(const TransferEngine&) = delete;

    // Offers the item to the client and returns its id; never fails.
    std::uint32_t start_outgoing_transfer(std::unique_ptr<FileReader> reader, std::uint64_t size, std::string name,
                                          TransferKind kind, TimeNs now);
    // A FileOffer, FileChunk, FileStatus or FileEnd from the session's client; other
    // messages are ignored.
    void handle_transfer_message(const proto::WireMessage& message, TimeNs now);
    void transfers_tick(TimeNs now);
    // Fails every transfer with `reason` (the session is over: nothing is sent). A file whose
    // every chunk is in and that the sink is finishing lands all the same (reported when it
    // has, with nothing sent); the completed ids stay, so that the device, reconnected, is
    // answered for them.
    void transfers_reset(const std::string& reason);
    // Gives an outgoing transfer up on this side: FileEnd to the client and one Failed with
    // `reason`. False when no outgoing transfer has that id.
    bool abort_outgoing_transfer(std::uint32_t id, TransferError reason);

    // The device whose messages come next (the session's); a completed id answers only the
    // device it came from.
    void set_device(const DeviceKey& device) noexcept { device_ = device; }

    void set_round_trip_time(TimeNs rtt) noexcept { rtt_ = rtt; }
    TimeNs round_trip_time() const noexcept { return rtt_; }
    bool has_transfers() const noexcept { return !outgoing_.empty() || !incoming_.empty(); }

    std::vector<proto::WireMessage>& outbox() noexcept { return outbox_; }
    std::vector<TransferEvent>& events() noexcept { return events_; }
    std::vector<proto::WireMessage> take_outbox() { return std::exchange(outbox_, {}); }
    std::vector<TransferEvent> take_events() { return std::exchange(events_, {}); }
    // The offers declined since the last call (each FileEnd of a refused offer), for the log.
    std::vector<DeclinedOffer> take_declined() { return std::exchange(declined_, {}); }

    // Read access for the server's tests and statistics.
    const std::unordered_map<std::uint32_t, OutgoingTransfer>& outgoing() const noexcept { return outgoing_; }
    const std::unordered_map<std::uint32_t, IncomingTransfer>& incoming() const noexcept { return incoming_; }
    // The completed ids remembered now (up to `now`'s expiry).
    std::size_t completed_count() const noexcept { return completed_.size(); }
    bool remembers_completed(const DeviceKey& device, std::uint32_t id) const {
        return completed_.contains(CompletedKey{device, id});
    }
    bool remembers_completed(std::uint32_t id) const { return remembers_completed(device_, id); }
    std::uint32_t last_outgoing_id() const noexcept { return last_id_; }

private:
    // ---- sending ----
    ChunkSend send_transfer_chunk(OutgoingTransfer& t, std::uint32_t index, TimeNs now);
    bool pump_transfer_window(OutgoingTransfer& t, TimeNs now);
    void mark_chunk_acked(OutgoingTransfer& t, std::uint64_t index);
    void fail_outgoing(std::uint32_t id, TransferError reason, bool tell_device);
    void handle_status(const proto::FileStatus& status, TimeNs now);
    void tick_outgoing(TimeNs now);
    void push_send_progress(OutgoingTransfer& t, TimeNs now);

    // ---- receiving ----
    void handle_offer(const proto::FileOffer& offer, TimeNs now);
    void handle_chunk(const proto::FileChunk& chunk, TimeNs now);
    void handle_incoming_end(std::uint32_t id);
    void tick_incoming(TimeNs now);
    void send_transfer_ack(IncomingTransfer& t, std::uint32_t base, TimeNs now);
    void push_receive_progress(IncomingTransfer& t, TimeNs now);
    // The sink has begun `t`: the offer is accepted (an empty item is finished at once).
    void accept_incoming(IncomingTransfer& t, TimeNs now);
    void finish_incoming_transfer(IncomingTransfer& t, TimeNs now);
    // The sink finished `t` holding `held` bytes: the final acknowledgement and Received, or
    // "incomplete" when the size differs.
    void complete_incoming(IncomingTransfer& t, std::uint64_t held, TimeNs now,
                           std::optional<std::string> path = std::nullopt);
    // FileEnd for an offer that is not taken, and its record for the log.
    void decline_offer(std::uint32_t id, TransferKind kind, std::string name, std::uint64_t size, std::string reason);
    void abort_incoming_transfer(std::uint32_t id, TransferError error);
    void take_sink_outcomes(TimeNs now);
    std::size_t slots_in_use() const noexcept;
    std::size_t sink_pending() const noexcept;
    // A repeated offer or chunk of a completed id: its final acknowledgement again.
    bool answer_completed(std::uint32_t id, TimeNs now);
    void remember_completed(const IncomingTransfer& t, TimeNs now);
    void forget_completed(const CompletedKey& key);
    void forget_expired(TimeNs now);
    void queue_final_ack(std::uint32_t id, std::uint32_t chunk_count);

    TransferSink* sink_;
    std::map<CompletedKey, CompletedIncoming> completed_;
    std::set<std::pair<TimeNs, CompletedKey>> completed_order_;  // (answered, key), oldest first
    DeviceKey device_{};
    std::vector<SinkOutcome> outcomes_;                           // reused by take_sink_outcomes
    std::vector<proto::WireMessage> outbox_;
    std::vector<TransferEvent> events_;
    std::vector<DeclinedOffer> declined_;
    TimeNs rtt_ = RTT_START;
    std::unordered_map<std::uint32_t, OutgoingTransfer> outgoing_;
    std::unordered_map<std::uint32_t, IncomingTransfer> incoming_;
    std::uint32_t last_id_ = 0;
};

}  // namespace sv::transfer
