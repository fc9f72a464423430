// Test support: fake interfaces that record what the server asks of them, a client peer
// built from the protocol and crypto libraries (hello, nonce, commitment check, sealing),
// and a harness that drives a HostServer with a scripted clock.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sv-crypto/hash.hpp"
#include "sv-crypto/keys.hpp"
#include "sv-crypto/seal.hpp"
#include "sv-host/server.hpp"
#include "sv-proto/handshake.hpp"
#include "sv-proto/wire.hpp"

namespace sv::host::testing {

using namespace std::chrono_literals;

// ---------------------------------------------------------------- fakes

struct Probe {
    // capture
    std::vector<proto::DisplayInfo> displays{{"Main", 7, 1920, 1080}, {"Side", 9, 1280, 1024}};
    std::string capture_error;  // non-empty: start fails with it
    std::vector<capture::CaptureRequest> capture_starts;
    int capture_stops = 0;
    // video backend
    std::vector<proto::Choice> choices{proto::Choice::yuv420()};
    std::optional<capture::CaptureLimit> limit;
    std::uint64_t split_answer = 1;
    std::string spawn_error;  // non-empty: spawn fails with it
    std::vector<capture::EncoderSpawnRequest> spawns;
    int encoders_alive = 0;
    // encoder handles (all of them)
    struct Submission {
        std::uint64_t generation;
        std::uint32_t width, height;
        std::uint64_t time_ns;
        std::uint8_t mode;
    };
    std::vector<Submission> submissions;
    bool take_frames = true;
    std::vector<std::uint32_t> bitrates;
    std::vector<std::uint32_t> fps_changes;
    std::vector<std::uint32_t> feedback;
    // input
    bool input_allowed = true;
    std::vector<proto::InputEvent> input_events;
    std::vector<DisplayGeometry> geometries;
    int release_all = 0;
    int pastes = 0;
    // registry
    std::map<Array32, std::string> paired;
    std::vector<std::pair<Array32, std::string>> adds;
    std::vector<Array32> removes;
    // audio
    std::vector<bool> audio_switches;
};

class FakeCapture final : public capture::CaptureSource {
public:
    explicit FakeCapture(Probe& p) : p_(p) {}
    std::vector<proto::DisplayInfo> displays() override { return p_.displays; }
    capture::StartResult start(const capture::CaptureRequest& r) override {
        if (!p_.capture_error.empty()) return capture::StartResult::failure(p_.capture_error);
        p_.capture_starts.push_back(r);
        return capture::StartResult::success();
    }
    void stop() override { ++p_.capture_stops; }

private:
    Probe& p_;
};

class FakeEncoder final : public capture::EncoderHandle {
public:
    FakeEncoder(Probe& p, const capture::EncoderSpawnRequest& r) : p_(p), generation_(r.generation), next_(r.first_frame_number) {
        ++p_.encoders_alive;
    }
    ~FakeEncoder() override { --p_.encoders_alive; }
    capture::SubmitOutcome submit_frame(const capture::CaptureFrame&, std::uint32_t w, std::uint32_t h,
                                        std::uint64_t t, std::uint8_t mode) override {
        if (!p_.take_frames) return capture::SubmitOutcome::NotTaken;
        p_.submissions.push_back({generation_, w, h, t, mode});
        ++next_;
        return capture::SubmitOutcome::Taken;
    }
    void set_bitrate(std::uint32_t kbps) override { p_.bitrates.push_back(kbps); }
    void set_fps(std::uint32_t fps) override { p_.fps_changes.push_back(fps); }
    void frame_feedback(std::uint32_t v) override { p_.feedback.push_back(v); }
    std::uint32_t handle_value() const override { return next_; }

private:
    Probe& p_;
    std::uint64_t generation_;
    std::uint32_t next_;
};

class FakeVideo final : public capture::VideoBackend {
public:
    explicit FakeVideo(Probe& p) : p_(p) {}
    std::vector<proto::Choice> supported_choices() override { return p_.choices; }
    std::uint64_t split_count_for(std::uint32_t, std::uint32_t) override { return p_.split_answer; }
    std::optional<capture::CaptureLimit> capture_limit() override { return p_.limit; }
    capture::SpawnResult spawn_encoder(const capture::EncoderSpawnRequest& r) override {
        if (!p_.spawn_error.empty()) return capture::SpawnResult::failure(p_.spawn_error);
        p_.spawns.push_back(r);
        return capture::SpawnResult::success(std::make_unique<FakeEncoder>(p_, r));
    }

private:
    Probe& p_;
};

class FakeInput final : public InputSink {
public:
    explicit FakeInput(Probe& p) : p_(p) {}
    bool input_allowed() override { return p_.input_allowed; }
    void handle_event(const proto::InputEvent& e, const DisplayGeometry& g) override {
        p_.input_events.push_back(e);
        p_.geometries.push_back(g);
    }
    void paste() override { ++p_.pastes; }
    void release_all() override { ++p_.release_all; }
    void display_geometry(const DisplayGeometry& g) override { p_.geometries.push_back(g); }

private:
    Probe& p_;
};

class FakeRegistry final : public PairedDeviceRegistry {
public:
    explicit FakeRegistry(Probe& p) : p_(p) {}
    bool is_paired(const Array32& k) override { return p_.paired.count(k) != 0; }
    std::optional<std::string> name_of(const Array32& k) override {
        auto it = p_.paired.find(k);
        if (it == p_.paired.end()) return std::nullopt;
        return it->second;
    }
    void add(const Array32& k, const std::string& n) override {
        p_.adds.emplace_back(k, n);
        p_.paired.emplace(k, n);
    }
    void remove(const Array32& k) override {
        p_.removes.push_back(k);
        p_.paired.erase(k);
    }

private:
    Probe& p_;
};

class FakeDownloads final : public DownloadSink {
public:
    bool has_room(std::uint64_t) override { return true; }
    bool begin(std::uint32_t, const std::string&, std::uint8_t, std::uint64_t) override { return false; }
    bool write_at(std::uint32_t, std::uint64_t, ByteView) override { return false; }
    std::pair<bool, std::uint64_t> finish(std::uint32_t) override { return {false, 0}; }
    void discard(std::uint32_t) override {}
    std::optional<std::string> finished_path(std::uint32_t) override { return std::nullopt; }
};

class FakeAudio final : public AudioControl {
public:
    explicit FakeAudio(Probe& p) : p_(p) {}
    void set_enabled(bool on) override { p_.audio_switches.push_back(on); }

private:
    Probe& p_;
};

class NullClipboard final : public ClipboardSink {
public:
    void set_text(ByteView) override {}
    void set_image(ByteView) override {}
};

struct HarnessOptions {
    std::uint16_t capability_flags = CAPABILITY_INPUT | CAPABILITY_CLIENT_FLAG;
    bool with_audio = true;
    bool with_clipboard = true;
};

inline HostIdentity make_identity() {
    crypto::KeyPair pair = crypto::generate_key_pair();
    return HostIdentity{pair.secret, pair.public_key};
}

inline std::unique_ptr<HostServer> make_server(Probe& probe, const HarnessOptions& options = {}) {
    HostConfig config;
    config.wake_macs = {MacAddress{2, 0x53, 0x56, 0, 0, 1}};
    config.is_local = is_local_network_address;
    config.identity = make_identity();
    config.capability_flags = options.capability_flags;
    HostInterfaces io;
    io.capture = std::make_unique<FakeCapture>(probe);
    io.video = std::make_unique<FakeVideo>(probe);
    io.input = std::make_unique<FakeInput>(probe);
    io.paired = std::make_unique<FakeRegistry>(probe);
    io.downloads = std::make_unique<FakeDownloads>();
    io.keys = std::make_unique<SystemKeyProvider>();
    if (options.with_clipboard) io.clipboard = std::make_unique<NullClipboard>();
    if (options.with_audio) io.audio = std::make_unique<FakeAudio>(probe);
    return new_host_server(std::move(config), std::move(io));
}

// ---------------------------------------------------------------- the client side

inline SocketAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port) {
    return SocketAddress::v4(a, b, c, d, port);
}

inline SocketAddress addr(const std::string& ip, std::uint16_t port) {
    SocketAddress a;
    EXPECT_TRUE(SocketAddress::parse(ip, port, a)) << ip;
    return a;
}

struct TestPeer {
    SocketAddress address;
    std::string name;
    crypto::KeyPair identity = crypto::generate_key_pair();
    crypto::KeyPair ephemeral = crypto::generate_key_pair();
    std::optional<proto::HostHello> host_hello;
    std::optional<crypto::SessionKeys> keys;
    std::optional<crypto::ReplayWindow> window;  // host-to-client
    std::uint64_t send_seq = 0;
    std::optional<Array16> host_nonce;
    Array16 client_nonce{};
    // Everything the host sent to this address, decoded in order.
    std::vector<proto::HandshakeMessage> handshakes;
    std::vector<proto::WireMessage> inbox;
    std::vector<std::uint64_t> inbox_sequences;
    int unopened = 0;  // sealed datagrams that did not open

    TestPeer(SocketAddress a, std::string n = "Phone") : address(a), name(std::move(n)) {
        crypto::fill_random(client_nonce);
    }

    void new_ephemeral() {
        ephemeral = crypto::generate_key_pair();
        keys.reset();
        window.reset();
        host_hello.reset();
        host_nonce.reset();
        send_seq = 0;
    }

    Bytes hello() const {
        return proto::encode_handshake(proto::ClientHello{identity.public_key, ephemeral.public_key, name});
    }
    Bytes nonce() const { return nonce(client_nonce); }
    static Bytes nonce(const Array16& n) { return proto::encode_handshake(proto::ClientNonce{n}); }

    // Derives the session keys from the HostHello, as the client would.
    bool accept(const proto::HostHello& h) {
        host_hello = h;
        const crypto::TranscriptKeys tk{identity.public_key, ephemeral.public_key, h.host_identity_key,
                                        h.host_ephemeral_key};
        keys = crypto::derive_session_keys(tk, identity.secret, ephemeral.secret, crypto::Role::client);
        if (!keys) return false;
        window.emplace(keys->host_to_client_key);
        send_seq = 0;
        return true;
    }

    // The client's check that the revealed nonce is the one committed to.
    bool commitment_holds(const Array16& revealed) const {
        return host_hello && keys && crypto::commitment(revealed, keys->transcript) == host_hello->commitment;
    }

    std::string code() const {
        return crypto::pairing_code(keys->transcript, client_nonce, *host_nonce).str();
    }

    Bytes seal(const proto::WireMessage& m) { return seal_with(m, ++send_seq); }
    Bytes seal_with(const proto::WireMessage& m, std::uint64_t seq) const {
        return crypto::seal_datagram(keys->client_to_host_key, seq, proto::encode_message(m));
    }

    void take(const Bytes& datagram) {
        if (proto::is_sealed_datagram(datagram)) {
            if (!window) {
                ++unopened;
                return;
            }
            auto plain = crypto::open_datagram(*window, ByteView(datagram).subspan(4));
            if (!plain) {
                ++unopened;
                return;
            }
            auto m = proto::decode_message(*plain);
            if (!m) {
                ++unopened;
                return;
            }
            inbox.push_back(std::move(*m));
            inbox_sequences.push_back(proto::load_u64_be(datagram.data() + 4));
            return;
        }
        if (auto h = proto::decode_handshake(datagram)) {
            if (auto* hh = std::get_if<proto::HostHello>(&*h)) accept(*hh);
            if (auto* hn = std::get_if<proto::HostNonce>(&*h)) host_nonce = hn->host_nonce;
            handshakes.push_back(std::move(*h));
        }
    }

    template <class M>
    std::vector<M> received() const {
        std::vector<M> out;
        for (const auto& m : inbox)
            if (auto* x = std::get_if<M>(&m)) out.push_back(*x);
        return out;
    }
    template <class M>
    std::size_t count() const {
        return received<M>().size();
    }
    template <class M>
    std::size_t handshake_count() const {
        std::size_t n = 0;
        for (const auto& h : handshakes) n += std::holds_alternative<M>(h);
        return n;
    }
    void forget_received() {
        inbox.clear();
        inbox_sequences.clear();
        handshakes.clear();
    }
};

// The same device (identity and name) at another address.
inline TestPeer twin_of(const TestPeer& p, SocketAddress other) {
    TestPeer t(other, p.name);
    t.identity = p.identity;
    return t;
}

inline proto::StreamRequest basic_request() {
    proto::StreamRequest r;
    r.screen_width = 2400;
    r.screen_height = 1080;
    r.max_bitrate_kbps = 20000;
    return r;
}

// ---------------------------------------------------------------- the harness

struct Harness {
    Probe probe;
    std::unique_ptr<HostServer> server;
    HostTime now{1000, 0};
    std::vector<OutgoingDatagram> sent;
    std::vector<HostEvent> events;
    std::vector<TestPeer*> peers;

    explicit Harness(const HarnessOptions& options = {}) : server(make_server(probe, options)) {}

    TestPeer& add(TestPeer& p) {
        peers.push_back(&p);
        return p;
    }

    void advance(Duration d) { now = now + d; }

    void drain() {
        while (!server->outbox.empty()) {
            OutgoingDatagram d = std::move(server->outbox.front());
            server->outbox.pop_front();
            for (TestPeer* p : peers)
                if (p->address == d.to) p->take(d.bytes);
            sent.push_back(std::move(d));
        }
        while (!server->event_queue.empty()) {
            events.push_back(std::move(server->event_queue.front()));
            server->event_queue.pop_front();
        }
    }

    // One receive pass: the datagram, the tick, the flush.
    void deliver(const SocketAddress& from, ByteView data) {
        server->handle_datagram(from, data, now);
        server->tick(now);
        drain();
    }
    void deliver(TestPeer& p, const Bytes& data) { deliver(p.address, data); }
    void send(TestPeer& p, const proto::WireMessage& m) { deliver(p.address, p.seal(m)); }

    void tick() {
        server->tick(now);
        drain();
    }

    // An operation of the program: the operation, the tick, the flush.
    template <class Op>
    void run(Op&& op) {
        op(*server, now);
        server->tick(now);
        drain();
    }

    template <class E>
    std::vector<E> events_of() const {
        std::vector<E> out;
        for (const auto& e : events)
            if (auto* x = std::get_if<E>(&e)) out.push_back(*x);
        return out;
    }
    std::vector<std::string> logs() const {
        std::vector<std::string> out;
        for (const auto& l : events_of<event::Log>()) out.push_back(l.text);
        return out;
    }

    PeerEntry* entry(const TestPeer& p) { return server->find_peer(p.address); }

    // Hello and HostHello; true when the peer holds session keys afterwards.
    bool handshake(TestPeer& p) {
        deliver(p, p.hello());
        return p.keys.has_value();
    }

    // Hello, nonce: the pending request id, or none.
    std::optional<std::uint64_t> request_pairing(TestPeer& p) {
        if (!handshake(p)) return std::nullopt;
        const auto before = events_of<event::PairingRequest>().size();
        deliver(p, p.nonce());
        const auto requests = events_of<event::PairingRequest>();
        if (requests.size() == before) return std::nullopt;
        return requests.back().request_id;
    }

    // A fully paired, established peer: request, Allow, first sealed message stores it.
    void pair(TestPeer& p) {
        add_unique(p);
        auto id = request_pairing(p);
        ASSERT_TRUE(id.has_value());
        run([&](HostServer& s, HostTime t) { s.apply_pairing_decision(*id, true, t); });
        send(p, proto::Ping{});
        ASSERT_TRUE(entry(p) && entry(p)->established());
    }

    // A device the registry already knows: approved at the hello, established by a Ping.
    void connect_known(TestPeer& p) {
        add_unique(p);
        probe.paired.emplace(p.identity.public_key, p.name);
        ASSERT_TRUE(handshake(p));
        send(p, proto::Ping{});
        ASSERT_TRUE(entry(p) && entry(p)->established());
    }

    void start_session(TestPeer& p, const proto::StreamRequest& r = basic_request()) {
        connect_known(p);
        send(p, r);
        ASSERT_TRUE(server->session_is(p.address));
    }

    void add_unique(TestPeer& p) {
        if (std::find(peers.begin(), peers.end(), &p) == peers.end()) peers.push_back(&p);
    }
};

}  // namespace sv::host::testing
