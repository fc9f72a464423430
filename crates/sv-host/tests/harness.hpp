// Test support: a harness that drives a HostServer with a scripted clock, on the fakes and
// the client peer of fakes.hpp.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sv-host-testing/fakes.hpp"
#include "sv-host-testing/test_peer.hpp"
#include "stage.hpp"

namespace sv::host::testing {

using namespace std::chrono_literals;

// ---------------------------------------------------------------- addresses and requests

inline SocketAddress addr(const std::string& ip, std::uint16_t port) {
    SocketAddress a;
    EXPECT_TRUE(SocketAddress::parse(ip, port, a)) << ip;
    return a;
}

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
    // Every frame the test encoders made, by frame number.
    std::map<std::uint32_t, proto::DeliveredFrame> encoded;

    explicit Harness(const HarnessOptions& options = {}) : server(make_server(probe, options)) {}

    TestPeer& add(TestPeer& p) {
        peers.push_back(&p);
        return p;
    }

    void advance(Duration d) { now = now + d; }

    void drain() {
        while (!server->outbox().empty()) {
            OutgoingDatagram d = std::move(server->outbox().front());
            server->outbox().pop_front();
            for (TestPeer* p : peers)
                if (p->address == d.to) p->take(d.bytes);
            sent.push_back(std::move(d));
        }
        while (!server->event_queue().empty()) {
            events.push_back(std::move(server->event_queue().front()));
            server->event_queue().pop_front();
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

    // The encoder workers' side: every taken frame comes back encoded, as the encoded-frame
    // slot would hand it over, each in its own operation.
    void encode_pending() {
        std::vector<Probe::Job> jobs;
        jobs.swap(probe.to_encode);
        for (const auto& job : jobs) {
            auto frame = test_encoded_frame(job.frame_number, job.keyframe, job.time_ns / 1000, job.generation,
                                            job.keyframe ? probe.key_bytes : probe.delta_bytes);
            encoded[job.frame_number] = frame;
            run([&](HostServer& s, HostTime t) { s.submit_encoded_frame(job.generation, std::move(frame), t); });
        }
    }

    // A captured frame of the given size, offered as the capture side would.
    void capture(std::uint32_t width = 1920, std::uint32_t height = 1080) {
        run([&](HostServer& s, HostTime t) {
            s.submit_captured_frame(capture::CaptureFrame(capture::CpuFrame{nullptr, 0, width, height, t.as_nanos()}),
                                    t.as_nanos(), t);
        });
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

    PeerEntry* entry(const TestPeer& p) { return stage(*server).find_peer(p.address); }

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
