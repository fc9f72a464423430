// Feeds arbitrary datagrams to a HostServer on fake interfaces: several per input, from a
// few addresses, with time advancing. Each input starts from a fresh server with one
// streaming session and a second approved peer, so that the sealed dispatch is reachable:
// records can carry a plaintext that is sealed with one of those peers' real keys.
//
// An input is a list of records: op (1 byte), time step in ms (1 byte), length (2 bytes,
// big-endian), then that many bytes.
//   op % 4 == 0: the bytes as a raw datagram from one of four addresses (op / 4 % 4)
//   op % 4 == 1: the bytes as a plaintext, sealed by the session peer with its next number
//   op % 4 == 2: the same from the second approved peer
//   op % 4 == 3: no datagram; the tick only
// After every record the server's invariants are checked; a violation aborts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "sv-host-testing/fakes.hpp"
#include "sv-host-testing/test_peer.hpp"

namespace {

using namespace sv::host;
using namespace sv::host::testing;

void check(bool ok) {
    if (!ok) std::abort();
}

struct World {
    Probe probe;
    std::unique_ptr<HostServer> server = make_server(probe);
    HostTime now{100, 0};
    TestPeer session{v4(192, 168, 1, 2, 5000)};
    TestPeer other{v4(192, 168, 1, 3, 5000)};
    SocketAddress strangers[4] = {v4(192, 168, 1, 9, 1), v4(8, 8, 4, 4, 53), session.address,
                                  SocketAddress::v6({0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7}, 9, 0, 3)};

    void drain() {
        while (!server->outbox().empty()) {
            OutgoingDatagram d = std::move(server->outbox().front());
            server->outbox().pop_front();
            if (d.to == session.address) session.take(d.bytes);
            if (d.to == other.address) other.take(d.bytes);
        }
        server->event_queue().clear();
        session.forget_received();
        other.forget_received();
    }
    void deliver(const SocketAddress& from, sv::proto::ByteView bytes) {
        server->handle_datagram(from, bytes, now);
        server->tick(now);
        drain();
    }
    void connect(TestPeer& p) {
        probe.paired.emplace(p.identity.public_key, p.name);
        deliver(p.address, p.hello());
        check(p.keys.has_value());
        deliver(p.address, p.seal(sv::proto::Ping{}));
    }

    World() {
        connect(session);
        connect(other);
        sv::proto::StreamRequest request;
        request.screen_width = 1920;
        request.screen_height = 1080;
        request.max_bitrate_kbps = 8000;
        deliver(session.address, session.seal(request));
        check(server->session_is(session.address));
    }

    void check_invariants() {
        check(server->peers().peers.size() <= MAX_PEERS);
        check(server->peers().handshake_credits <= MAX_HANDSHAKE_CREDITS);
        check(server->outbox().empty() && server->event_queue().empty());
        if (server->peers().pending_pairing)
            check(server->find_peer(server->peers().pending_pairing->address) != nullptr);
        if (server->session().session_peer) {
            const PeerEntry* e = server->find_peer(*server->session().session_peer);
            check(e != nullptr && e->hello && e->hello->approved);
        }
        check(probe.encoders_alive <= 1);
        check((server->stream().encoder != nullptr) == server->stream().encoder_config.has_value());
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    World w;
    std::size_t pos = 0;
    while (pos + 4 <= size) {
        const std::uint8_t op = data[pos];
        const std::uint8_t step_ms = data[pos + 1];
        std::size_t len = (std::size_t{data[pos + 2]} << 8) | data[pos + 3];
        pos += 4;
        if (len > size - pos) len = size - pos;
        const sv::proto::ByteView bytes(data + pos, len);
        pos += len;
        w.now = w.now + std::chrono::milliseconds(step_ms);
        switch (op % 4) {
            case 0:
                w.deliver(w.strangers[(op / 4) % 4], bytes);
                break;
            case 1:
            case 2: {
                TestPeer& p = op % 4 == 1 ? w.session : w.other;
                if (!p.keys || !w.server->find_peer(p.address)) break;
                const auto sealed = sv::crypto::seal_datagram(p.keys->client_to_host_key, ++p.send_seq, bytes);
                w.deliver(p.address, sealed);
                break;
            }
            default:
                w.server->tick(w.now);
                w.drain();
                break;
        }
        w.check_invariants();
    }
    return 0;
}
