// From a block of the test tone pushed through the host's audio operation to the AudioPacket
// at the test client over loopback, against the floor that path cannot beat: one libopus
// frame encode plus one bare loopback datagram, both measured in the same run. Prints the
// median and the 99th percentile of each.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <numbers>

#include "sv-audio/lib.hpp"
#include "sv-host/handle.hpp"
#include "sv-testclient/client.hpp"
#include "sv-host-testing/fakes.hpp"

namespace {

using namespace sv;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The benchmark hands its blocks straight to submit_audio, so a request to turn audio on or off
// has nothing to act on here.
class Switch final : public host::AudioControl {
public:
    void set_enabled(bool) override {}
};

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Both values are in microseconds and stay zero when there were no samples.
struct Figures {
    double median = 0;
    double p99 = 0;
};
// Takes the list by value, so the sort leaves the caller's samples in measured order. The p99
// index is an integer division: 600 samples give index 594, 550 give 544. With an even count the
// median is the upper of the two middle values.
Figures figures(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    // Must come before the indexing: size() - 1 would wrap around on an empty list.
    if (v.empty()) return {};
    return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)]};
}

// One datagram from a loopback socket to another, send to receive.
std::vector<double> bare_datagrams(int count) {
    int a = ::socket(AF_INET, SOCK_DGRAM, 0);
    int b = ::socket(AF_INET, SOCK_DGRAM, 0);
    // The port stays zero, so bind lets the kernel pick a free one.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(b, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // getsockname overwrites addr with the port that was picked, and every send below uses addr as
    // its destination.
    socklen_t len = sizeof addr;
    ::getsockname(b, reinterpret_cast<sockaddr*>(&addr), &len);
    std::vector<std::uint8_t> payload(300, 0x5A);
    std::vector<std::uint8_t> in(2048);
    std::vector<double> out;
    for (int i = 0; i < count; ++i) {
        // Send and receive run on this one thread, so the figure covers both system calls and the
        // loopback path, with no handover between threads.
        const auto t0 = Clock::now();
        ::sendto(a, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::recv(b, in.data(), in.size(), 0);
        out.push_back(micros(Clock::now() - t0));
        // The same 2 ms gap as between blocks in main, kept outside the timed span.
        std::this_thread::sleep_for(2ms);
    }
    ::close(a);
    ::close(b);
    return out;
}

// The caller keeps the phase, so consecutive blocks join into one continuous wave instead of
// restarting at zero. Samples are interleaved stereo: frame i fills slots 2i and 2i + 1 with the
// same value.
std::vector<float> tone_block(float& phase) {
    std::vector<float> block(audio::FRAME_SAMPLES);
    for (std::size_t i = 0; i < audio::FRAME_FRAMES; ++i) {
        block[2 * i] = block[2 * i + 1] = std::sin(phase) * audio::TONE_AMPLITUDE;
        // Wrapping keeps the phase small; a float that kept growing would lose the precision the
        // step needs.
        phase = std::fmod(phase + audio::TONE_PHASE_STEP, audio::TONE_PHASE_WRAP);
    }
    return block;
}

std::vector<double> frame_encodes(int count) {
    // One encoder serves the whole run, so its state carries from block to block as in a
    // continuous stream. Each block is made before the clock starts, leaving only the encode in
    // the figure.
    auto encoder = audio::opus_encoder_new(audio::SERVER_BITRATE);
    std::vector<audio::Packet> packets;
    float phase = 0;
    std::vector<double> out;
    for (int i = 0; i < count; ++i) {
        const auto block = tone_block(phase);
        const auto t0 = Clock::now();
        (void)audio::opus_encoder_encode_into(*encoder, block, packets);
        out.push_back(micros(Clock::now() - t0));
    }
    return out;
}

}  // namespace

int main() {
    host::HostConfig config;
    config.is_local = [](const host::SocketAddress& a) { return host::is_local_network_address(a); };
    auto pair = crypto::generate_key_pair();
    config.identity = host::HostIdentity{pair.secret, pair.public_key};
    config.capability_flags = 0x0018;
    host::HostInterfaces io;
    io.capture = std::make_unique<host::testing::StillCapture>();
    io.video = std::make_unique<host::testing::IdleVideo>();
    io.input = std::make_unique<host::testing::IgnoredInput>();
    io.paired = std::make_unique<host::testing::KnownDevices>();
    io.downloads = std::make_unique<host::testing::RefusedDownloads>();
    io.keys = std::make_unique<host::SystemKeyProvider>();
    io.audio = std::make_unique<Switch>();
    auto result =
        host::start_host_server(host::new_host_server(std::move(config), std::move(io)), 0, host::host_clock_now);
    if (!result) {
        std::fprintf(stderr, "host: %s\n", result.error().text.c_str());
        return 1;
    }
    host::StartedHost started = std::move(*result);
    std::string error;
    auto client = testclient::TestClient::open(testclient::SocketAddress::loopback_v4(started.port),
                                               *testclient::ClientIdentity::generate(), {}, &error);
    if (!client || !client->handshake(3s).ok()) {
        std::fprintf(stderr, "client: %s\n", error.c_str());
        return 1;
    }
    // Waits for up to 50 rounds of 100 ms, about 5 s, and drops events of other kinds. The answer
    // below needs the id from this request.
    std::optional<std::uint64_t> request;
    for (int i = 0; i < 50 && !request; ++i)
        if (auto e = started.events.receive_for(100ms))
            if (auto* r = std::get_if<host::event::PairingRequest>(&*e)) request = r->request_id;
    if (!request) return 1;
    started.handle->answer_pairing(*request, true);
    client->wait_pairing_decision(3s);
    client->ping_pong(2s);
    client->request_stream();
    client->wait_for<proto::StreamFormat>(5s);
    client->enable_audio(true);
    std::this_thread::sleep_for(200ms);

    float phase = 0;
    std::vector<double> path;
    for (int i = 0; i < 600; ++i) {
        const auto block = tone_block(phase);
        client->wait_audio_packets(1000, 0ms);  // nothing left over
        // The block is built and old packets are drained by now, so the span starts at
        // submit_audio.
        const auto t0 = Clock::now();
        started.handle->submit_audio(block);
        auto got = client->wait_audio_packets(1, 1000ms);
        // A block with no packet within a second adds no sample, so the printed packet count can
        // be below 550.
        if (got.empty()) continue;
        // Uses the arrival time stored with the packet, which leaves out the time this thread
        // takes to wake. The first 50 blocks are warm-up and are not recorded.
        if (i >= 50) path.push_back(micros(got.back().arrived - t0));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const Figures p = figures(path);
    const Figures e = figures(frame_encodes(600));
    const Figures d = figures(bare_datagrams(600));
    std::printf("block to AudioPacket at the client: median %.1f us, p99 %.1f us (%zu packets)\n", p.median, p.p99,
                path.size());
    std::printf("one libopus frame encode: median %.1f us; one bare loopback datagram: median %.1f us\n", e.median,
                d.median);
    // For example, a path of 300 us against an encode of 100 us and a datagram of 20 us prints
    // 2.50.
    std::printf("median over (encode + datagram): %.2f (target at most 3)\n", p.median / (e.median + d.median));
    client.reset();
    // The stop flag has to be set before the joins, which wait for the host's threads to finish.
    started.handle->stop().store(true);
    for (auto& t : started.threads) t.join();
    return 0;
}
