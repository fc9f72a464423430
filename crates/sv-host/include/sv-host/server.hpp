// The host side of the protocol as one state machine: the peer table and pairing, the one
// streaming session with its capture and encoder, and the session services. It has no
// thread, socket or clock: every operation is called under the HostHandle's server lock with
// the current host time, runs to completion without waiting, and leaves its results in two
// queues, datagrams to send (`outbox`) and events for the application (`event_queue`).
//
// Its state is a list of records, one per service, each declared in its own header and
// written only by the source file of the same name, which holds the operations that own it.
// Other files read a record freely; where one service changes another's state (a keyframe
// request, a bitrate change, the end of a session) it calls one named operation of the owner.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sv-capture/capture.hpp"
#include "sv-capture/video_backend.hpp"
#include "sv-crypto/keys.hpp"
#include "sv-host/address.hpp"
#include "sv-host/audio.hpp"
#include "sv-host/clipboard.hpp"
#include "sv-host/cursor.hpp"
#include "sv-host/event.hpp"
#include "sv-host/facts.hpp"
#include "sv-host/feedback.hpp"
#include "sv-host/input.hpp"
#include "sv-host/interfaces.hpp"
#include "sv-host/pacing.hpp"
#include "sv-host/peers.hpp"
#include "sv-host/session.hpp"
#include "sv-host/stats.hpp"
#include "sv-host/stream.hpp"
#include "sv-host/tick.hpp"
#include "sv-host/time.hpp"
#include "sv-host/transfers.hpp"
#include "sv-host/video.hpp"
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
    std::vector<MacAddress> wake_macs;                   // Wake-on-LAN addresses at start-up
    std::function<bool(const SocketAddress&)> is_local;  // the application passes is_local_network_address
    HostIdentity identity;
    std::uint8_t platform = 3;           // sent to the client as the tag-3 value of HostFacts
    std::uint16_t capability_flags = 0;  // bit 0: control of the PC offered; bit 1: SessionFlag taken
    bool wake_on_lan_on = false;
    bool pace_video = true;
    bool adaptive_scale = true;
};

inline constexpr std::uint16_t CAPABILITY_INPUT = 0x0001;
inline constexpr std::uint16_t CAPABILITY_CLIENT_FLAG = 0x0002;

// The interface objects, in this order; the last two may be absent.
struct HostInterfaces {
    std::unique_ptr<capture::CaptureStarter> capture;
    std::unique_ptr<capture::VideoBackend> video;
    std::unique_ptr<InputSink> input;
    std::unique_ptr<PairedDeviceRegistry> paired;
    std::unique_ptr<DownloadSink> downloads;
    std::unique_ptr<KeyProvider> keys;
    std::unique_ptr<ClipboardSink> clipboard;  // optional
    std::unique_ptr<AudioControl> audio;       // optional
};

// The configuration the server keeps from HostConfig (never changed by the server).
struct ServerConfig {
    std::function<bool(const SocketAddress&)> is_local;
    HostIdentity identity;
    std::uint8_t platform = 3;
    std::uint16_t capability_flags = 0;
    bool pace_video = true;
    bool adaptive_scale = true;
};

// What seal_outgoing_batch put into the outbox.
struct SealedBatch {
    std::size_t datagrams = 0;
    std::uint64_t datagram_bytes = 0;
    std::uint64_t wire_bytes = 0;  // payload + 22 per fragment
};

class HostServer {
public:
    HostServer(HostConfig config, HostInterfaces interfaces);
    HostServer(const HostServer&) = delete;
    HostServer& operator=(const HostServer&) = delete;

    // ==== operations of the handle, the receive threads and the application ====

    // The datagram entry point of the receive threads.
    void handle_datagram(const SocketAddress& from, ByteView data, HostTime now);
    // The timed behaviour, after every operation and every receive pass.
    void tick(HostTime now);
    // The earliest of the records' deadlines: how long a receive thread may wait.
    std::optional<HostTime> earliest_deadline() const;

    void apply_pairing_decision(std::uint64_t request_id, bool allowed, HostTime now);
    void start_accepting();
    void stop_accepting_core(HostTime now);
    // The user ends the session: three goodbyes, then the teardown.
    void disconnect_device_core(HostTime now);
    void remove_paired_device_core(const Array32& key, HostTime now);
    void on_capture_stopped(std::string_view reason, HostTime now);
    // `submit_captured_frame` of the handle: keep the frame, offer it to the encoder.
    void submit_captured_frame(capture::CaptureFrame frame, std::uint64_t capture_time_ns, HostTime now);
    // `submit_encoded_frame` of the handle: frames of another generation are dropped.
    void submit_encoded_frame(std::uint64_t generation, proto::DeliveredFrame frame, HostTime now);
    void update_cursor_position(const CursorPosition& position, HostTime now);
    void set_cursor_shape(std::uint32_t shape_id, std::uint16_t hotspot_x, std::uint16_t hotspot_y, ByteView png);
    void encode_audio_block(std::span<const float> interleaved_stereo);
    void set_network_adapters(const std::vector<MacAddress>& macs, bool wake_on_lan);
    void push_clipboard_text(const std::string& text, HostTime now);
    // A PC image to the session's client as the in-memory transfer "Image.png", ending the
    // image offered before if it is still on its way. Its transfer id, or none (the bytes
    // dropped) without an approved session peer.
    std::optional<std::uint32_t> offer_clipboard_image(Bytes png, HostTime now);
    std::optional<std::uint32_t> start_file_send(std::unique_ptr<FileReader> reader, std::uint64_t size,
                                                 const std::string& name, HostTime now);

    // Where the flush hands events on, so a stranger's handshakes can be held back while a
    // slow front end has many waiting.
    void watch_event_backlog(std::function<std::size_t()> events_waiting);

    // The output queues, emptied by the flush after every operation.
    DatagramQueue& outbox() noexcept { return outbox_; }
    std::deque<HostEvent>& event_queue() noexcept { return event_queue_; }

    // ==== what the rest of the program and the tests may read ====

    bool session_is(const SocketAddress& address) const {
        return session_.session_peer && *session_.session_peer == address;
    }
    const PeerEntry* find_peer(const SocketAddress& address) const;
    const ServerConfig& config() const noexcept { return config_; }
    const PeerState& peers() const noexcept { return peers_; }
    const SessionState& session() const noexcept { return session_; }
    const StreamState& stream() const noexcept { return stream_; }
    const VideoState& video() const noexcept { return video_; }
    const PacingState& pacing() const noexcept { return pacing_; }
    const FeedbackState& feedback() const noexcept { return feedback_; }
    const TickState& timers() const noexcept { return timers_; }
    const StatsState& stats() const noexcept { return stats_; }
    const InputState& input() const noexcept { return input_; }
    const CursorState& cursor() const noexcept { return cursor_; }
    const AudioState& audio() const noexcept { return audio_; }
    const FactsState& facts() const noexcept { return facts_; }
    const ClipboardState& clipboard() const noexcept { return clipboard_; }
    const TransferState& transfers() const noexcept { return transfers_; }

private:
    // Tests stage cases through this one helper of the test-support library.
    friend struct HostServerStage;

    // ---- server.cpp: the sealed intake, its dispatch, the one path out for sealed messages
    void sealed_intake(const SocketAddress& from, ByteView body, HostTime now);
    void dispatch(const SocketAddress& from, PeerHello& peer, proto::WireMessage& message, HostTime now);
    // Seals one message for `to` and queues it. Before approval only PairingDecision leaves.
    void send_message(const SocketAddress& to, const proto::WireMessage& message);
    void queue_event(HostEvent event) { event_queue_.push_back(std::move(event)); }
    void log(std::string text) { queue_event(event::Log{std::move(text)}); }

    // ---- peers.cpp: the peer table, handshake and pairing
    void handle_client_hello(const SocketAddress& from, const proto::ClientHello& hello, HostTime now);
    void handle_client_nonce(const SocketAddress& from, const proto::ClientNonce& nonce, HostTime now);
    void confirm_pairing(PeerHello& peer, HostTime now);
    bool strangers_held_back() const;
    void drop_peer(const SocketAddress& address, HostTime now);
    // Removes one entry, withdrawing the pending request of its address.
    void forget_peer(const SocketAddress& address);
    void expire_peers(HostTime now);
    PeerEntry* peer_at(const SocketAddress& address);
    // The session peer's entry when it exists and is approved.
    PeerHello* approved_session_peer();
    // A datagram from `from`: its entry's last_seen is now; the entry, or null.
    PeerEntry* note_datagram_from(const SocketAddress& from, HostTime now);
    // Opens a sealed body from `peer` into `plain` (its replay window moves on): the
    // plaintext's length, or none.
    sv::expected<std::size_t, crypto::OpenFailure> open_from_peer(PeerHello& peer, ByteView body, Bytes& plain);
    // A sealed message from `peer` opened and decoded.
    void note_sealed_message(PeerHello& peer, HostTime now);
    // The tick's handshake budget: two more per policy step, up to the limit.
    void refill_handshake_credits();
    // Sharing off: no more datagrams are taken, every peer and the pending request go.
    void close_peer_table();
    // The device's entries are no longer approved and hold no decision.
    void revoke_approval(const Array32& key);

    // ---- session.cpp: the session's start, takeover and teardown
    void handle_stream_request(const SocketAddress& from, const proto::StreamRequest& request, HostTime now);
    // The one teardown of a session; `reason` becomes the Disconnected text.
    void disconnect_session(std::string_view reason, bool forget, HostTime now);
    void send_goodbye_thrice();
    void handle_select_display(std::uint32_t display_id, HostTime now);
    void handle_session_flag(bool value);

    // ---- stream.cpp: capture request and encoder opening
    // Asks the capture side for a start (joining the one under way for the same plan); its
    // outcome is settled once it is done.
    void reconfigure_stream(HostTime now);
    // The start under way, once done: the capture it started takes the stream over (the
    // encoder opens or is kept for it, the client is told), or its failure is logged and
    // retried a second later.
    void settle_capture_start(HostTime now);
    void drop_capture_start();
    // The tick's step: a display change begins a fresh start, and a start that ended is settled.
    void check_capture_start(HostTime now);
    bool apply_stream_config(HostTime now);
    // The encoder that opens on its worker: once it is open it takes the stream over (the
    // client is told the format and the held frame goes to it as a keyframe); once it failed
    // it is logged. False when it failed.
    bool settle_encoder_open(HostTime now);
    // The tick's step: an encoder that finished opening; a failed one is retried a second later.
    void check_encoder_open(HostTime now);
    void drop_encoder_opening();
    // "Encoder unavailable: {}"; the old encoder closes, its numbering carried on.
    void encoder_unavailable(const std::string& why);
    // StreamFormat, the held frame as a keyframe when one is due, and DisplayList.
    void tell_stream_format(HostTime now);
    // A configuration now, without waiting for the retry delay.
    void restart_stream(HostTime now);
    // The next configuration forces a keyframe (a new session).
    void keyframe_on_next_config();
    // The session is over: the encoder closes, the capture is forgotten.
    void close_stream();
    void handle_frame_feedback(std::uint32_t value);
    DisplayGeometry display_geometry() const;

    // ---- video.cpp: frames to the encoder, encoded frames to fragments
    bool submit_captured_frame_core(std::uint64_t frame_time_ns, HostTime now);
    void queue_encoded_frame(proto::DeliveredFrame frame, HostTime now);
    // Offers the held frame again; it stops being pending once the encoder takes it.
    void offer_held_frame(HostTime now);
    // The tick's step: a pending frame is offered again, a still screen repeated.
    void run_frame_retry_and_repeat(HostTime now);
    // The next frame offered is a keyframe of the server's (or the client's) asking.
    void force_next_keyframe();
    void request_client_keyframe();
    // A new display: the held frame is of the old one, and the next frame is a keyframe.
    void drop_held_frame();
    // The encoder closed: the next one numbers its frames from `frame_number`.
    void continue_numbering_at(std::uint32_t frame_number);
    // A new session: the keyframe spacing starts over.
    void forget_forced_keyframe_time();
    // The session is over: no frame is held or waiting.
    void end_video_path();

    // ---- pacing.cpp: pacing, sent-frame stores and retransmission
    // Refills the token bucket from the current bitrate: (refill bytes/s, capacity bytes).
    std::pair<double, double> refill_pacing_bucket(HostTime now);
    // Sends what the bucket allows and leaves the next deadline in next_pump_at.
    void pump_video_queue(HostTime now);
    // A frame record with room for `want` bytes of fragments, from the pool.
    SentFrame* acquire_frame_record(std::size_t want);
    void release_frame_record(SentFrame* frame);
    // Puts a queued frame's record into the recent-frame store, and into the keyframe store
    // when `key` (a keyframe or a frame with an extra value).
    void store_sent_frame(SentFrame* frame, bool key, HostTime now);
    // Queues every fragment of `frame`, stores it for retransmission (as a keyframe when
    // `key`) and pumps.
    void queue_fragments(SentFrame* frame, bool key, HostTime now);
    // The stored frame while it may still be asked for, else null.
    SentFrame* lookup_sent_frame(std::uint32_t frame_number, HostTime now);
    void handle_fragment_nack(std::uint32_t frame_number, const std::vector<std::uint16_t>& indices, HostTime now);
    // Serves the queued retransmit requests within retransmit_budget.
    void resend_budgeted(HostTime now);
    // The tick's resend budget, then the requests it allows.
    void refill_retransmit_budget(HostTime now);
    // Seals the named fragments of `frame` (marked as retransmitted when `resent`) for the
    // session peer into the outbox; none when that peer is gone or not approved.
    std::optional<SealedBatch> seal_outgoing_batch(SentFrame& frame, std::span<const std::uint16_t> indexes,
                                                   bool resent);
    // A new session's count of wire bytes starts at zero.
    void reset_wire_bytes();
    // Empties the send queue (and its deadline), the sent-frame stores, the requests.
    void clear_send_queue();
    void clear_sent_frames();
    void clear_retransmit_requests();

    // ---- feedback.cpp: liveness, loss, parity and bitrate
    void handle_client_feedback(const SocketAddress& from, const proto::ReceiverReport& report, HostTime now);
    // A bitrate change within the floor and the ceiling; tells the open encoder.
    void decrease_bitrate(std::uint64_t target_kbps, HostTime now);
    void raise_bitrate(std::uint64_t target_kbps);
    // The decrease to 4/5 spaced 300 ms from the previous one.
    void spaced_decrease(HostTime now);
    // The bitrate goes down to `kbps` if above it; the open encoder is told.
    void cap_bitrate(std::uint32_t kbps);
    // A new encoder opened at `kbps`.
    void adopt_encoder_bitrate(std::uint32_t kbps);
    // The per-session feedback state starts over.
    void reset_feedback_state();
    // The client counts as heard from now (a StreamRequest).
    void note_client_alive(HostTime now);
    // The tick's liveness step: pause after a second of silence, disconnect after fifteen.
    void check_liveness(HostTime now);
    // The session is over: no pause is left behind.
    void end_pause();

    // ---- tick.cpp: the policy step and the resolution ladder
    void run_resolution_ladder(HostTime now);
    // The first datagram arms the policy timer.
    void arm_policy_timer(HostTime now);
    void reset_resolution_scale();

    // ---- stats.cpp: the statistics step and its counters
    void run_statistics(HostTime now);
    void count_skipped_frame();
    void count_refused_sealed(crypto::OpenFailure why);
    void count_queued_frame(bool keyframe, bool extra);
    void count_repeated_frame();
    void count_sent(std::uint64_t datagram_bytes);
    void count_resent(std::size_t datagrams, std::uint64_t datagram_bytes);
    void add_send_delay(Duration delay);
    void add_value_4(std::uint32_t value);

    // ---- input.cpp: input, activity and the display geometry for the input side
    void handle_input_batch(const SocketAddress& from, const proto::InputBatch& batch, HostTime now);
    void handle_input_activity(std::uint8_t activity, HostTime now);
    void handle_input_display_sync();
    void set_remote_activity(bool active);
    // Whether the number is one not applied yet in this session (serially, across 2^32).
    bool input_sequence_is_new(std::uint32_t seq) const;
    void mark_input_applied(std::uint32_t seq);
    // A Paste event: false when the batch stops at it.
    bool apply_paste(const proto::input::Paste& paste, std::uint32_t seq, HostTime now);
    // True when input may be applied now; once the 300 ms after a paste have passed, the
    // item held meanwhile is written (the tick runs it too).
    bool paste_settle_gate(HostTime now);
    // A new session's input sequence starts over.
    void reset_input_sequence();
    // The tick's step: remote activity ends after three seconds without a report.
    void expire_remote_activity(HostTime now);
    // The session is over: no remote activity is left reported.
    void end_remote_activity();
    // No paste waits for its item and no settle window is open.
    void forget_paste();

    // ---- cursor.cpp: cursor position and shapes
    void handle_cursor_shape_request(std::uint32_t shape_id, HostTime now);
    // The client moved its pointer (sequence, position): a cursor update must not undo it.
    void note_client_pointer(std::uint32_t sequence, std::uint16_t x, std::uint16_t y, HostTime now);
    void forget_client_pointer();
    // The next position goes out whatever was sent before.
    void forget_cursor_sent();
    // The tick's steps: the shape budget, and the position at least every half second.
    void refill_shape_budget();
    void resend_cursor_if_due(HostTime now);

    // ---- audio.cpp: the audio stream
    void handle_audio_enable(bool enabled);
    // The session is over: the capture is switched off and the pending part-frame dropped.
    void switch_audio_off();

    // ---- facts.cpp: host facts
    void send_host_info();

    // ---- clipboard.cpp: clipboard synchronisation
    void handle_clipboard_chunk(const SocketAddress& from, const proto::ClipboardChunk& chunk, HostTime now);
    void handle_clipboard_ack(std::uint32_t item_id);
    // A client item complete (source 0: chunks, item_id their id; 1: an in-memory transfer,
    // item_id its id): kept for pastes, written now or held while a paste settles, shown.
    void deliver_client_clipboard(transfer::ClipboardItem item, std::uint8_t source, std::uint32_t item_id);
    // The paste settle window ended: the held item, if any, goes to the clipboard.
    void write_held_clipboard_item();
    // A client item to the PC clipboard (text or image), when there is a ClipboardSink.
    void write_client_clipboard(const transfer::ClipboardItem& item);
    // Empties the received items and the held one; the paste gate starts over.
    void reset_clipboard_receive_state();
    // A new session's channel: new random ids, nothing to resend, no sweep yet.
    void renew_clipboard_channel();
    // The tick's step: unacknowledged texts go out again every 300 ms.
    void resend_clipboard_if_due(HostTime now);

    // ---- transfers.cpp: file transfers
    // The engine over its router to the DownloadSink (a refusing one when none was given).
    void open_transfers();
    // Offers `reader` to the session's client (a file above 4 GiB is refused): its id, or
    // none with the reader closed.
    std::optional<std::uint32_t> start_transfer(std::unique_ptr<FileReader> reader, std::uint64_t size,
                                                std::string name, TransferKind kind, HostTime now);
    void handle_transfer_message(const proto::WireMessage& message, HostTime now);
    // A file offered by a connected device that does not stream is not taken; the log says so
    // once per connection, since the device waits for an answer in vain.
    void note_offer_outside_stream(PeerHello& peer);
    // The tick's step: the engine's timers once transfer_timer_at has passed.
    void run_transfer_timers(HostTime now);
    // The client's round-trip time sets the engine's resend delays.
    void note_transfer_round_trip(Duration rtt);
    // The session is over or taken over: every transfer fails with `reason`, partial
    // downloads are discarded, nothing is sent.
    void end_transfers(std::string_view reason);
    // Gives one of the host's own transfers up: FileEnd to the client, Failed with `reason`
    // to the application. False when no such transfer runs.
    bool abort_outgoing_transfer(std::uint32_t transfer_id, std::string_view reason);
    // A received in-memory item, taken out of the router.
    std::optional<Bytes> take_received_item(std::uint32_t transfer_id);
    // The engine's messages to the session peer, its events to the application, its timer.
    void flush_after_event(HostTime now);
    // A line for each offer declined since, as many as DeclineLog allows.
    void log_declined_offers(HostTime now);

    // ==== state ====
    ServerConfig config_;
    HostInterfaces io_;
    DatagramQueue outbox_;
    std::deque<HostEvent> event_queue_;
    Bytes plain_scratch_;  // plaintext buffer reused for every sealed message

    PeerState peers_;           // peers.cpp
    SessionState session_;      // session.cpp
    StreamState stream_;        // stream.cpp
    VideoState video_;          // video.cpp
    PacingState pacing_;        // pacing.cpp
    FeedbackState feedback_;    // feedback.cpp
    TickState timers_;          // tick.cpp
    StatsState stats_;          // stats.cpp
    InputState input_;          // input.cpp
    CursorState cursor_;        // cursor.cpp
    AudioState audio_;          // audio.cpp
    FactsState facts_;          // facts.cpp
    ClipboardState clipboard_;  // clipboard.cpp
    TransferState transfers_;   // transfers.cpp
};

// Builds the server with its construction values. Cannot fail.
std::unique_ptr<HostServer> new_host_server(HostConfig config, HostInterfaces interfaces);

}  // namespace sv::host
