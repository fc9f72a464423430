// The test client over a real UDP socket: a receive thread runs the protocol state machine
// (ClientCore), and the calling thread waits for what it needs with a deadline. Every wait
// is bounded; nothing here blocks without a time limit.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <variant>

#include "sv-testclient/client_core.hpp"
#include "sv-testclient/file_exchange.hpp"
#include "sv-testclient/udp.hpp"

namespace sv::testclient {

using std::chrono::milliseconds;

using proto::code_of;

struct HandshakeResult {
    ClientState state = ClientState::idle;  // awaiting_decision, approved, refused or failed
    bool already_paired = false;
    std::optional<std::string> pairing_code;  // "123 456", when the nonces were exchanged
    std::string failure;                      // when failed (or timed out)
    bool ok() const noexcept {
        return state == ClientState::awaiting_decision || state == ClientState::approved ||
               state == ClientState::refused;
    }
};

// What a stream request carries; the defaults ask for a plain 4:2:0 stream.
struct StreamOptions {
    std::uint16_t screen_width = 1280;
    std::uint16_t screen_height = 720;
    std::uint32_t max_bitrate_kbps = 20000;
    bool wants_full_chroma = false;
    bool client_draws_cursor = false;
    bool frame_extras = false;
    bool split_flag = false;
    bool high_frame_rate = false;
    std::optional<proto::StreamRequestTail> tail;

    proto::StreamRequest to_message() const;
};

class TestClient {
public:
    // Opens a socket of the host address's family on loopback (any free port) and starts
    // the receive thread. The host must be a loopback address. Nothing is sent yet.
    static std::unique_ptr<TestClient> open(const SocketAddress& host, ClientIdentity identity, ClientConfig config,
                                            std::string* error = nullptr);
    ~TestClient();
    TestClient(const TestClient&) = delete;
    TestClient& operator=(const TestClient&) = delete;

    // Sends the ClientHello and waits until the pairing code is known, the device is let
    // in (already paired) or the handshake failed. On a time-out the result's state is
    // whatever was reached, with failure "timed out".
    HandshakeResult handshake(milliseconds timeout);
    // After handshake(): waits for PairingDecision; true allowed, false refused, nothing on
    // a time-out or failure. Returns at once when the decision is already known.
    std::optional<bool> wait_pairing_decision(milliseconds timeout);

    // Generic sealed send; false before the session keys exist.
    bool send(const proto::WireMessage& message);
    bool request_stream(const StreamOptions& options = {});
    bool ping();
    bool goodbye();
    // Sends a Ping and waits for the Pong.
    bool ping_pong(milliseconds timeout);
    void request_keyframe();
    // Input sent until acknowledged (ClientCore::send_input); receiver reports on or off.
    bool send_input(const std::vector<proto::InputEvent>& events);
    void set_reports(bool on);
    // The number the next input event gets.
    void set_next_input_sequence(std::uint32_t seq);
    // The last number a HostReport acknowledged.
    std::optional<std::uint32_t> input_acknowledged() const;
    // Waits until every input event sent is acknowledged.
    bool wait_input_acknowledged(milliseconds timeout);
    // Waits for the cursor shape to be complete (asked for when missing).
    std::optional<AssembledShape> wait_cursor_shape(std::uint32_t shape_id, milliseconds timeout);
    std::uint64_t cursor_shape_requests() const;

    // The first message of that kind that arrived and was not taken yet, removed; waits
    // up to `timeout` for it.
    std::optional<proto::WireMessage> wait_for_code(proto::MessageCode code, milliseconds timeout);
    template <class T>
    std::optional<T> wait_for(milliseconds timeout) {
        auto m = wait_for_code(code_of<T>(), timeout);
        if (!m) return std::nullopt;
        return std::get<T>(std::move(*m));
    }
    // Waits until `count` messages of that kind arrived in all (taken or not).
    bool wait_received(proto::MessageCode code, std::size_t count, milliseconds timeout);
    // Waits until at least `count` completed frames are waiting, then returns every
    // waiting frame (fewer than `count` on a time-out), removed.
    std::vector<ReceivedFrame> wait_frames(std::size_t count, milliseconds timeout);
    // Sends AudioEnable.
    bool enable_audio(bool enabled);
    // Waits until at least `count` AudioPackets arrived since the last take, then returns
    // every one waiting (fewer on a time-out), removed.
    std::vector<ReceivedAudioPacket> wait_audio_packets(std::size_t count, milliseconds timeout);
    // The decoded sound since the last take (interleaved stereo at 48000 Hz), removed.
    std::vector<float> take_audio_samples();
    AudioStats audio_stats() const;
    // Waits until the predicate holds on the core; evaluated under the client's lock.
    bool wait_until(const std::function<bool(const ClientCore&)>& predicate, milliseconds timeout);

    // File transfers (see FileExchange). Offers the bytes, or `size` bytes from `source`,
    // to the host and returns the transfer id; the offer leaves at once.
    std::uint32_t send_file(std::string name, proto::Bytes bytes,
                            proto::FileOfferKind kind = proto::FileOfferKind::File);
    std::uint32_t send_file_from(std::string name, std::uint64_t size, FileExchange::Source source,
                                 proto::FileOfferKind kind = proto::FileOfferKind::File);
    // Waits until the sent transfer ended (done, declined or given up); its final record.
    std::optional<SentFile> wait_file_sent(std::uint32_t id, milliseconds timeout);
    // Waits until a transfer from the host, other than those in `known`, has ended (done or
    // cancelled); with `bytes` the received data are moved into it.
    std::optional<ReceivedFile> wait_file_received(const std::vector<std::uint32_t>& known, milliseconds timeout,
                                                   proto::Bytes* bytes = nullptr);
    // Runs `f` on the file exchange under the client's lock and sends what it queued.
    void with_files(const std::function<void(FileExchange&)>& f);

    ClientState state() const;
    std::optional<std::string> pairing_code() const;
    bool already_paired() const;
    std::size_t received_count(proto::MessageCode code) const;
    ReceiverStats video_stats() const;
    ClientCounters counters() const;
    SocketAddress local_address() const { return local_; }
    SocketAddress host_address() const { return host_; }

    // Stops the receive thread (also done by the destructor).
    void close();

private:
    TestClient(const SocketAddress& host, UdpSocket socket, SocketAddress local, ClientIdentity identity,
               ClientConfig config);
    void run();
    void flush_locked();

    SocketAddress host_;
    UdpSocket socket_;
    SocketAddress local_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    ClientCore core_;
    std::vector<ReceivedFrame> frames_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace sv::testclient
