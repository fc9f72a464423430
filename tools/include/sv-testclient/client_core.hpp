// The client side of the protocol as a state machine without sockets, threads or clock:
// datagrams and the time go in, datagrams to send and sorted messages come out.
//
// Handshake: ClientHello (identity, fresh ephemeral key, name) -> HostHello (keys checked,
// session keys agreed, commitment kept) -> ClientNonce -> HostNonce (checked against the
// commitment, pairing code computed) -> PairingDecision. A host that says the device is
// already paired lets it in at once, without the nonce exchange.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "sv-crypto/keys.hpp"
#include "sv-crypto/seal.hpp"
#include "sv-proto/handshake.hpp"
#include "sv-proto/wire.hpp"
#include "sv-testclient/audio_receiver.hpp"
#include "sv-testclient/file_exchange.hpp"
#include "sv-testclient/identity.hpp"
#include "sv-testclient/input_sender.hpp"
#include "sv-testclient/video_receiver.hpp"

namespace sv::testclient {

enum class ClientState : std::uint8_t {
    idle,                 // no handshake started
    awaiting_host_hello,  // ClientHello sent
    awaiting_host_nonce,  // ClientNonce sent
    awaiting_decision,    // pairing code known, the host's user decides
    approved,             // the host accepts sealed messages from this client
    refused,              // the host sent PairingDecision 0
    failed,               // the host could not be trusted or did not answer; see failure()
};

const char* to_string(ClientState state) noexcept;

struct ClientConfig {
    std::string device_name = "sv-test-client";
    // When set, a HostHello with another host identity key is refused.
    std::optional<crypto::Array32> expected_host_key;

    // Handshake datagrams are sent again when unanswered (the host answers a repeated
    // hello from its cache); after this many sendings the handshake fails.
    std::chrono::milliseconds handshake_resend{300};
    std::uint32_t handshake_attempts = 10;
    // While the user decides, the nonce is sent again this often, so that a lost
    // decision is sent again by the host.
    std::chrono::milliseconds decision_resend{1000};
    // The host stores a newly allowed device on its first sealed message: send a Ping
    // as soon as the decision arrives.
    bool confirm_approval_with_ping = true;

    // Once a stream was requested: a ReceiverReport this often, and MissingFragments for
    // incomplete frames.
    bool send_reports = true;
    std::chrono::milliseconds report_interval{100};
    bool request_missing = true;
    ReceiverConfig receiver;

    // Messages kept for take_message(); beyond it the oldest are dropped.
    std::size_t inbox_limit = 4096;

    // File transfer both ways once approved. Transfer messages about the client's own
    // transfers are handled there; the others (answers to raw offers) go to the inbox.
    FileExchangeConfig files;
};

struct ClientCounters {
    std::uint64_t datagrams_received = 0;
    std::uint64_t sealed_rejected = 0;  // did not open (bad tag, replay, too old, short)
    std::uint64_t undecodable = 0;      // opened but not a message, or a malformed handshake datagram
    std::uint64_t unexpected_handshake = 0;
    std::uint64_t sealed_sent = 0;
    std::uint64_t reports_sent = 0;
    std::uint64_t missing_requests_sent = 0;
    std::uint64_t inbox_dropped = 0;
    std::array<std::uint64_t, proto::MESSAGE_CODE_COUNT + 1> received_by_code{};  // index = code
};

class ClientCore {
public:
    ClientCore(ClientIdentity identity, ClientConfig config, Clock::time_point now);

    // Starts a handshake with a fresh ephemeral key (every earlier session state is
    // forgotten) and queues the ClientHello. False when no key pair could be made.
    bool begin_handshake(Clock::time_point now);

    void on_datagram(proto::ByteView datagram, Clock::time_point now);
    // Resends, reports and fragment requests that are due.
    void on_timer(Clock::time_point now);
    // When on_timer() next has something to do.
    Clock::time_point next_deadline(Clock::time_point now) const;

    // Seals and queues one message; false before the session keys exist or after a
    // failure. A StreamRequest starts the reports; a Goodbye ends them.
    bool send(const proto::WireMessage& message, Clock::time_point now);

    // The datagrams to send, in order.
    std::vector<proto::Bytes> take_outgoing();

    ClientState state() const noexcept { return state_; }
    const std::string& failure() const noexcept { return failure_; }
    bool already_paired() const noexcept { return already_paired_; }
    std::optional<std::string> pairing_code() const { return pairing_code_; }
    std::optional<crypto::Array32> host_identity_key() const { return host_identity_; }
    const ClientIdentity& identity() const noexcept { return identity_; }
    bool streaming() const noexcept { return streaming_; }
    bool host_said_goodbye() const noexcept { return host_goodbye_; }

    // The first kept message with this code, removed from the inbox.
    std::optional<proto::WireMessage> take_message(proto::MessageCode code);
    std::size_t received_count(proto::MessageCode code) const noexcept;

    std::vector<ReceivedFrame> take_frames() { return video_.take_frames(); }
    // The audio stream: AudioPackets go here, not to the inbox.
    AudioReceiver& audio() noexcept { return audio_; }
    const AudioReceiver& audio() const noexcept { return audio_; }
    std::size_t frames_waiting() const noexcept { return video_.frames_waiting(); }
    const ReceiverStats& video_stats() const noexcept { return video_.stats(); }
    const ClientCounters& counters() const noexcept { return counters_; }
    // The last round-trip time measured from a HostReport.
    std::optional<std::chrono::microseconds> rtt() const noexcept { return rtt_; }
    // The next report asks for a keyframe.
    void request_keyframe() noexcept { keyframe_wanted_ = true; }
    // Stops or resumes the receiver reports (a client that falls silent).
    void set_reports(bool on) noexcept { config_.send_reports = on; }

    // Numbers the events and sends them; they are sent again until a HostReport
    // acknowledges them. False before the session keys exist.
    bool send_input(std::span<const proto::InputEvent> events, Clock::time_point now);
    InputSender& input() noexcept { return input_; }
    const InputSender& input() const noexcept { return input_; }
    // Cursor shapes put together from their chunks; a CursorUpdate naming a shape not
    // here asks the host for it.
    const CursorShapes& cursor_shapes() const noexcept { return shapes_; }

    // The file transfers; what they queue is sealed and sent at the next on_timer or
    // datagram (or by flush_files()).
    FileExchange& files() noexcept { return files_; }
    const FileExchange& files() const noexcept { return files_; }
    void flush_files(Clock::time_point now);

private:
    void fail(std::string why);
    void queue_handshake(const proto::HandshakeMessage& m);
    void on_host_hello(const proto::HostHello& hello, Clock::time_point now);
    void on_host_nonce(const proto::HostNonce& nonce, Clock::time_point now);
    void on_sealed(proto::ByteView body, Clock::time_point now);
    void on_message(proto::WireMessage&& message, Clock::time_point now);
    void send_report(Clock::time_point now);
    std::uint64_t micros(Clock::time_point now) const;
    std::uint64_t next_client_time(Clock::time_point now);

    ClientIdentity identity_;
    ClientConfig config_;
    Clock::time_point origin_;
    ClientState state_ = ClientState::idle;
    std::string failure_;

    std::optional<crypto::KeyPair> ephemeral_;
    crypto::Array32 ephemeral_public_{};
    std::optional<crypto::Array32> host_identity_;
    crypto::Array32 commitment_{};
    crypto::Array16 client_nonce_{};
    bool already_paired_ = false;
    std::optional<std::string> pairing_code_;
    std::optional<bool> early_decision_;  // a decision that came before the HostNonce

    std::optional<crypto::SessionKeys> keys_;
    std::optional<crypto::ReplayWindow> window_;
    std::optional<crypto::SendCounter> send_counter_;

    std::optional<proto::Bytes> last_handshake_;
    Clock::time_point last_handshake_at_{};
    std::uint32_t handshake_sendings_ = 0;

    bool streaming_ = false;
    bool host_goodbye_ = false;
    bool keyframe_wanted_ = false;
    Clock::time_point next_report_at_{};
    std::uint64_t last_client_time_ = 0;
    std::optional<std::chrono::microseconds> rtt_;

    VideoReceiver video_;
    AudioReceiver audio_;
    InputSender input_;
    CursorShapes shapes_;
    FileExchange files_;
    std::deque<proto::WireMessage> inbox_;
    std::vector<proto::Bytes> outgoing_;
    ClientCounters counters_;
};

}  // namespace sv::testclient
