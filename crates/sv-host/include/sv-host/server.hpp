// The host side of the protocol as one state machine: the peer table and pairing, the one
// streaming session with its capture and encoder, and the session services. It has no
// thread, socket or clock: every operation is called under the HostHandle's server lock with
// the current host time, runs to completion without waiting, and leaves its results in two
// queues, datagrams to send (`outbox`) and events for the application (`event_queue`).
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "sv-capture/capture.hpp"
#include "sv-capture/video_backend.hpp"
#include "sv-crypto/keys.hpp"
#include "sv-crypto/seal.hpp"
#include "sv-host/address.hpp"
#include "sv-host/event.hpp"
#include "sv-host/interfaces.hpp"
#include "sv-host/time.hpp"
#include "sv-host/video_queue.hpp"
#include "sv-proto/handshake.hpp"
#include "sv-proto/video.hpp"
#include "sv-proto/wire.hpp"

namespace sv::host {

// The host's long-term X25519 key pair.
struct HostIdentity {
    crypto::SecretKey secret;
    Array32 public_key{};
};

// The construction block of the server.
struct HostConfig {
    std::vector<MacAddress> wake_macs;                         // Wake-on-LAN addresses at start-up
    std::function<bool(const SocketAddress&)> is_local;        // the application passes is_local_network_address
    HostIdentity identity;
    std::uint8_t platform = 3;                                 // sent to the client as the tag-3 value of HostFacts
    std::uint16_t capability_flags = 0;                        // bit 0: control of the PC offered; bit 1: SessionFlag taken
    bool wake_on_lan_on = false;
    bool pace_video = true;
    bool adaptive_scale = true;
};

inline constexpr std::uint16_t CAPABILITY_INPUT = 0x0001;
inline constexpr std::uint16_t CAPABILITY_CLIENT_FLAG = 0x0002;

// A bitrate in kbit/s times this is bytes per second.
inline constexpr double BYTES_PER_S_PER_KBPS = 1000.0 / 8.0;

// The interface objects, in this order; the last two may be absent.
struct HostInterfaces {
    std::unique_ptr<capture::CaptureSource> capture;
    std::unique_ptr<capture::VideoBackend> video;
    std::unique_ptr<InputSink> input;
    std::unique_ptr<PairedDeviceRegistry> paired;
    std::unique_ptr<DownloadSink> downloads;
    std::unique_ptr<KeyProvider> keys;
    std::unique_ptr<ClipboardSink> clipboard;  // optional
    std::unique_ptr<AudioControl> audio;       // optional
};

// The pairing decision of a peer: refused (by the user, or because the address is outside the
// local network), allowed by the user, or none yet.
enum class PeerDecision : std::uint8_t { Refused = 0, Allowed = 1, None = 2 };

// What a completed hello leaves in a peer entry.
struct PeerHello {
    PeerHello(const crypto::SecretKey& receive_key) : receive_window(receive_key) {}

    std::string device_name;
    Bytes cached_reply;                        // the HostHello datagram sent for this hello
    HostTime deadline;                         // when a peer that is not established expires
    std::optional<HostTime> last_sealed_at;    // last sealed message that opened and decoded
    crypto::ReplayWindow receive_window;       // client-to-host key and its replay window
    Array32 client_identity_key{};
    Array32 client_ephemeral_key{};
    crypto::SecretKey send_key;                // host-to-client key
    crypto::SendCounter send_counter;          // the first sealed datagram carries 1
    Array32 transcript{};
    Array16 host_nonce{};
    bool approved = false;
    // What the HostHello told the client. Such a client skips the nonce exchange, so a
    // ClientNonce after it comes from someone who only knows the device's public key.
    bool already_paired = false;
    bool nonce_received = false;
    Array16 client_nonce{};
    // The client nonce that this hello's first HostNonce answered. Once the client has seen
    // host_nonce it must not pick another nonce for the same hello: that would let it choose
    // the code the host shows.
    std::optional<Array16> bound_client_nonce;
    bool sealed_seen = false;
    PeerDecision decision = PeerDecision::None;
};

// One remote address: a placeholder (only last_seen) or a completed hello.
struct PeerEntry {
    HostTime last_seen;
    std::optional<PeerHello> hello;

    bool is_placeholder() const noexcept { return !hello.has_value(); }
    bool established() const noexcept { return hello && hello->approved && hello->sealed_seen; }
};

// The one pairing request waiting for the user.
struct PendingPairing {
    SocketAddress address;
    Array32 transcript{};
    std::uint64_t request_id = 0;
};

inline constexpr std::size_t MAX_PEERS = 16;
inline constexpr std::uint32_t MAX_HANDSHAKE_CREDITS = 20;

// A packed size limit; 0 in a field means no limit on it.
struct SizeLimit {
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    std::uint8_t fps = 0;
    friend bool operator==(const SizeLimit&, const SizeLimit&) = default;
};

// The running capture as the server configured it.
struct CaptureState {
    std::string display_name;
    std::uint32_t display_id = 0;
    std::uint32_t display_width = 0;   // the display's full size, not the capture size
    std::uint32_t display_height = 0;
    double scale = 1.0;                // resolution scale in force when capture started
    bool has_size_limit = false;
    std::uint32_t limit_width = 0;
    std::uint32_t limit_height = 0;
    capture::CaptureRequest request;
};

// The latest captured frame with its size and capture time.
struct HeldFrame {
    capture::CaptureFrame frame;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint64_t capture_time_ns = 0;
};

struct CursorPosition {
    std::uint32_t shape_id = 0;
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    bool visible = false;
    friend bool operator==(const CursorPosition&, const CursorPosition&) = default;
};

struct SentCursor {
    CursorPosition position;
    HostTime at;
};

struct ClientPointer {
    std::uint32_t sequence = 0;
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    HostTime at;
};

using PeerTable = std::unordered_map<SocketAddress, PeerEntry, KeyedAddressHash>;

class HostServer {
public:
    HostServer(HostConfig config, HostInterfaces interfaces);
    HostServer(const HostServer&) = delete;
    HostServer& operator=(const HostServer&) = delete;

    // ---- entry point and sealed intake ----
    void handle_datagram(const SocketAddress& from, ByteView data, HostTime now);
    // Seals one message for `to` and queues it. Before approval only PairingDecision leaves.
    void send_message(const SocketAddress& to, const proto::WireMessage& message);

    // ---- peer table, handshake and pairing ----
    void handle_client_hello(const SocketAddress& from, const proto::ClientHello& hello, HostTime now);
    void handle_client_nonce(const SocketAddress& from, const proto::ClientNonce& nonce, HostTime now);
    void confirm_pairing(PeerHello& peer, HostTime now);
    void apply_pairing_decision(std::uint64_t request_id, bool allowed, HostTime now);
    void drop_peer(const SocketAddress& address, HostTime now);
    // Removes one entry, withdrawing the pending request of its address.
    void forget_peer(const SocketAddress& address);
    void expire_peers(HostTime now);

    // ---- session lifecycle ----
    void handle_stream_request(const SocketAddress& from, const proto::StreamRequest& request, HostTime now);
    void disconnect_session(std::string_view reason, bool forget, HostTime now);
    void stop_accepting_core(HostTime now);
    void remove_paired_device_core(const Array32& key, HostTime now);
    void start_accepting() { accepting = true; }

    // ---- stream configuration ----
    void reconfigure_stream(HostTime now);
    bool apply_stream_config(HostTime now);
    void on_capture_stopped(std::string_view reason, HostTime now);

    // ---- video path ----
    // `submit_captured_frame` of the handle: keep the frame, offer it to the encoder.
    void submit_captured_frame(capture::CaptureFrame frame, std::uint64_t capture_time_ns, HostTime now);
    bool submit_captured_frame_core(std::uint64_t frame_time_ns, HostTime now);
    // `submit_encoded_frame` of the handle: frames of another generation are dropped.
    void submit_encoded_frame(std::uint64_t generation, proto::DeliveredFrame frame, HostTime now);
    void queue_encoded_frame(proto::DeliveredFrame frame, HostTime now);

    // ---- pacing, sent-frame stores and retransmission ----
    // Refills the token bucket from the current bitrate: (refill bytes/s, capacity bytes).
    std::pair<double, double> refill_pacing_bucket(HostTime now);
    // Sends what the bucket allows and leaves the next deadline in next_pump_at.
    void pump_video_queue(HostTime now);
    // Puts a queued frame's record into the recent-frame store, and into the keyframe store
    // when `key` (a keyframe or a frame with an extra value).
    void store_sent_frame(SentFrame* frame, bool key, HostTime now);
    // The stored frame while it may still be asked for, else null.
    SentFrame* lookup_sent_frame(std::uint32_t frame_number, HostTime now);
    void handle_fragment_nack(std::uint32_t frame_number, const std::vector<std::uint16_t>& indices, HostTime now);
    // Serves the queued retransmit requests within retransmit_budget.
    void resend_budgeted(HostTime now);
    // What seal_outgoing_batch put into the outbox.
    struct SealedBatch {
        std::size_t datagrams = 0;
        std::uint64_t datagram_bytes = 0;
        std::uint64_t wire_bytes = 0;  // payload + 22 per fragment
    };
    // Seals the named fragments of `frame` (marked as retransmitted when `resent`) for the
    // session peer into the outbox; none when that peer is gone or not approved.
    std::optional<SealedBatch> seal_outgoing_batch(SentFrame& frame, std::span<const std::uint16_t> indexes,
                                                   bool resent);
    // Empties the send queue (and its deadline), the sent-frame stores, the requests.
    void clear_send_queue();
    void clear_sent_frames();
    void clear_retransmit_requests();

    // ---- client feedback ----
    void handle_client_feedback(const SocketAddress& from, const proto::ReceiverReport& report, HostTime now);
    // A bitrate change within the floor and the ceiling; tells the open encoder.
    void decrease_bitrate(std::uint64_t target_kbps, HostTime now);
    void raise_bitrate(std::uint64_t target_kbps);
    // The decrease to 4/5 spaced 300 ms from the previous one.
    void spaced_decrease(HostTime now);
    // The per-session feedback state starts over.
    void reset_feedback_state();

    // ---- timers ----
    void tick(HostTime now);
    void run_resolution_ladder(HostTime now);
    void run_frame_retry_and_repeat(HostTime now);
    void run_statistics(HostTime now);
    // The earliest of the policy timer, the pacing pump and the transfer timer.
    std::optional<HostTime> earliest_deadline() const;

    // ---- input, cursor, activity, audio, host facts ----
    void handle_input_batch(const SocketAddress& from, const proto::InputBatch& batch, HostTime now);
    void update_cursor_position(const CursorPosition& position, HostTime now);
    void set_cursor_shape(std::uint32_t shape_id, std::uint16_t hotspot_x, std::uint16_t hotspot_y, ByteView png);
    void handle_cursor_shape_request(std::uint32_t shape_id, HostTime now);
    void set_remote_activity(bool active);
    void encode_audio_block(std::span<const float> interleaved_stereo);
    void send_host_info();
    void set_network_adapters(const std::vector<MacAddress>& macs, bool wake_on_lan);

    // ---- clipboard and files ----
    void push_clipboard_text(const std::string& text, HostTime now);
    std::optional<std::uint32_t> offer_clipboard_image(Bytes png, HostTime now);
    std::optional<std::uint32_t> start_file_send(std::unique_ptr<FileReader> reader, std::uint64_t size,
                                                 const std::string& name, HostTime now);
    void handle_clipboard_chunk(const SocketAddress& from, const proto::ClipboardChunk& chunk, HostTime now);
    void handle_clipboard_ack(std::uint32_t item_id);
    void handle_transfer_message(const proto::WireMessage& message, HostTime now);
    void reset_clipboard_receive_state();
    void flush_after_event(HostTime now);

    // ---- helpers ----
    PeerEntry* find_peer(const SocketAddress& address);
    // The session peer's entry when it exists and is approved.
    PeerHello* approved_session_peer();
    bool session_is(const SocketAddress& address) const { return session_peer && *session_peer == address; }
    void queue_event(HostEvent event) { event_queue.push_back(std::move(event)); }
    void log(std::string text) { queue_event(event::Log{std::move(text)}); }
    DisplayGeometry display_geometry() const;

    // ==== state ====

    // configuration (never changed)
    std::function<bool(const SocketAddress&)> is_local;
    HostIdentity identity;
    std::uint8_t platform = 3;
    std::uint16_t capability_flags = 0;
    bool pace_video = true;
    bool adaptive_scale = true;

    // interfaces
    HostInterfaces io;

    // output queues, emptied by the flush after every operation
    DatagramQueue outbox;
    std::deque<HostEvent> event_queue;

    // peers and pairing
    PeerTable peers;
    std::optional<PendingPairing> pending_pairing;
    std::uint64_t last_request_id = 0;
    std::uint32_t handshake_credits = MAX_HANDSHAKE_CREDITS;
    bool accepting = true;

    // sealed intake
    bool audio_on = false;
    bool client_flag = false;
    std::optional<HostTime> last_activity_at;  // the last InputActivity from the client

    // session
    std::optional<SocketAddress> session_peer;
    std::optional<proto::StreamRequestTail> request_tail;
    bool request_stored = false;               // a StreamRequest of this session is stored
    std::uint16_t device_screen_width = 0;
    std::uint16_t device_screen_height = 0;
    std::uint32_t bitrate_ceiling = 60000;     // kbit/s
    std::uint32_t current_bitrate = 3000;      // kbit/s
    std::uint32_t session_fps = 60;
    proto::Choice negotiated_choice = proto::Choice::yuv420();
    bool frame_extras = false;
    bool split_flag = false;
    bool client_draws_cursor = false;
    std::optional<std::uint32_t> selected_display;  // chosen by the client
    std::optional<HostTime> last_feedback_at;

    // capture and encoder
    std::optional<CaptureState> capture_state;
    std::optional<HostTime> capture_retry_at;
    std::uint64_t encoder_generation = 0;
    std::unique_ptr<capture::EncoderHandle> encoder;
    std::optional<capture::EncoderSpawnRequest> encoder_config;  // in force while `encoder` is open
    bool keyframe_on_config = false;

    // video path
    std::optional<HeldFrame> held_frame;
    bool frame_pending = false;
    std::uint32_t repeat_countdown = 0;
    std::optional<HostTime> last_frame_at;
    bool force_keyframe = true;  // the first frame ever offered to an encoder is a keyframe
    bool keyframe_requested = false;
    std::optional<HostTime> last_forced_keyframe_at;
    std::uint32_t next_frame_number = 0;
    std::uint64_t parity_group_size = 8;
    std::uint32_t frames_skipped = 0;
    std::uint32_t frames_queued = 0;
    std::uint32_t keyframes_queued = 0;
    std::uint32_t extra_frames_queued = 0;
    std::uint32_t frames_repeated = 0;
    Ring<SendWindowEntry> send_window;   // one entry per queued encoded frame
    std::uint64_t last_keyframe_bytes = 0;

    // pacing and retransmission
    double bucket_level = 0;             // bytes; between -capacity and +capacity after a refill
    std::optional<HostTime> bucket_refilled_at;
    Ring<SendQueueEntry> send_queue;
    std::optional<HostTime> next_pump_at;
    std::vector<Duration> send_delay_samples;  // at most SEND_DELAY_SAMPLES_MAX
    std::uint64_t bytes_sent = 0;        // sealed bytes of video fragments, per statistics step
    std::uint64_t wire_bytes_sent = 0;   // payload + 22 per video fragment, per session
    std::uint32_t fragments_resent = 0;
    Ring<SentFrame*> recent_frames;      // oldest first
    std::uint64_t recent_frames_bytes = 0;
    std::vector<SentFrame*> key_frames;  // at most KEY_FRAMES_MAX
    Ring<RetransmitRequest> retransmit_requests;
    std::size_t retransmit_index_count = 0;
    std::int64_t retransmit_budget = 0;

    // client feedback
    Duration client_rtt{0};
    double loss_ewma = 0;
    std::uint32_t value_4_total = 0;
    Ring<DelaySample> delay_samples;
    std::uint64_t max_client_time = 0;
    std::uint32_t growth_count = 0;
    std::uint32_t high_delay_count = 0;
    bool probing = true;
    std::uint32_t pre_decrease_kbps = 0;
    std::optional<HostTime> pre_decrease_at;
    std::optional<HostTime> last_decrease_at;
    std::optional<HostTime> last_increase_at;

    // tick
    std::optional<HostTime> policy_timer;
    std::uint64_t policy_steps = 0;
    double resolution_scale = 1.0;
    std::int64_t shape_resend_budget = 80000;
    bool paused = false;
    HostTime last_stats_at{0, 0};
    struct ScalePending {
        std::size_t index = 0;
        HostTime since;
    };
    std::optional<ScalePending> scale_pending;  // a scale the ladder wants, and since when
    std::optional<HostTime> clipboard_resent_at;

    // input, cursor, audio, facts
    std::uint32_t last_input_sequence = 0;
    std::optional<ClientPointer> client_pointer;
    std::optional<CursorPosition> current_cursor;
    std::optional<SentCursor> last_cursor_sent;
    std::uint32_t cursor_update_counter = 0;
    std::uint32_t audio_sequence = 0;
    bool remote_active = false;
    std::vector<MacAddress> wake_macs;
    bool wake_on_lan_on = false;
    // (paste state, received clipboard items, cursor shape cache and the audio encoder join here)

    // clipboard and files
    std::optional<HostTime> transfer_timer_at;
    // (the transfer engine with its router, and the clipboard channel, join here)

private:
    void sealed_intake(const SocketAddress& from, ByteView body, HostTime now);
    void dispatch(const SocketAddress& from, PeerHello& peer, proto::WireMessage& message, HostTime now);
    void send_goodbye_thrice();
    void handle_audio_enable(bool enabled);
    void handle_select_display(std::uint32_t display_id, HostTime now);
    void handle_session_flag(bool value);
    void handle_input_display_sync();
    void handle_frame_feedback(std::uint32_t value);
    // Plaintext buffer reused for every message, and the fragments of the frame being sent.
    Bytes plain_scratch_;
    SentFramePool frame_pool_;
    std::vector<std::uint16_t> resend_scratch_;
};

// The resolution scales the ladder moves between, largest first.
inline constexpr std::array<double, 3> SCALE_LADDER{1.0, 0.75, 0.5};

// Builds the server with its construction values. Cannot fail.
std::unique_ptr<HostServer> new_host_server(HostConfig config, HostInterfaces interfaces);

// The chroma choice of a session: the client's first listed 4:2:0 or 4:4:4 choice that the
// host offers, else 4:2:0; without a list, 4:4:4 when wanted and offered, else 4:2:0.
proto::Choice negotiate_choice(bool wants_full_chroma, const std::optional<std::vector<proto::Choice>>& client,
                               const std::vector<proto::Choice>& host);
// Merges two optional limits; per field the smaller, 0 on one side giving the other.
std::optional<SizeLimit> merge_limits(const std::optional<SizeLimit>& a, const std::optional<SizeLimit>& b);

// The capture size for a display of W x H at scale s under an optional limit (lw, lh).
struct CaptureSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(const CaptureSize&, const CaptureSize&) = default;
};
CaptureSize compute_capture_size(std::uint32_t display_width, std::uint32_t display_height, double scale,
                                 std::uint32_t limit_width, std::uint32_t limit_height);

}  // namespace sv::host
