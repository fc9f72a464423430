// End to end: the PC's sound as the Windows host captures it, through the simulated audio
// system: the loopback capture reads the default output device, mixes and resamples it,
// and pushes its blocks through the audio slot into the real host server, which sends them
// as Opus to the test client over loopback. The client decodes and measures what it hears.
#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "sv-host-testing/fakes.hpp"
#include "sv-audio/analysis.hpp"
#include "sv-capture/capture.hpp"
#include "sv-host/handle.hpp"
#include "sv-platform/audio_endpoint_sim.hpp"
#include "sv-testclient/client.hpp"
#include "sv-winaudio/wasapi.hpp"

namespace sv::testclient {
namespace {

using namespace std::chrono_literals;
namespace sim = platform::sim;

// The server's switch over the loopback capture, as the Windows pipeline hands it over.
class LoopbackSwitch final : public host::AudioControl {
public:
    explicit LoopbackSwitch(std::shared_ptr<winaudio::LoopbackCapture> capture) : capture_(std::move(capture)) {}
    void set_enabled(bool enabled) override { winaudio::loopback_set_enabled(*capture_, enabled); }

private:
    std::shared_ptr<winaudio::LoopbackCapture> capture_;
};

using AudioSlot = capture::CallbackSlot<std::span<const float>>;

class LoopbackE2E : public ::testing::Test {
protected:
    void SetUp() override {
        previous = sim::install_audio_system(system);
        // A 5.1 device at 44.1 kHz in 24 bits playing 1 kHz at 0.25 on the centre speaker.
        system->add_device(sim::SimAudioDevice{u"{surround}",
                                               sim::wave_format_extensible(44100, 6, 24, 0x3F, false),
                                               {{}, {}, {1000.0, 0.25}, {}, {}, {}},
                                               sim::Playing::sound});
        // A stereo float device at 48 kHz playing 660 Hz on the left only.
        system->add_device(sim::SimAudioDevice{
            u"{headphones}", sim::wave_format_float(48000, 2), {{660.0, 0.5}, {}}, sim::Playing::sound});
        system->set_default(u"{surround}");

        capture = std::make_shared<winaudio::LoopbackCapture>(
            audio::AudioSink{[s = slot] { return s->is_set(); }, [s = slot](std::span<const float> b) { s->call(b); }},
            status);

        host::HostConfig config;
        config.is_local = [](const host::SocketAddress& a) { return host::is_local_network_address(a); };
        auto pair = crypto::generate_key_pair();
        ASSERT_FALSE(pair.failed);
        config.identity = host::HostIdentity{pair.secret, pair.public_key};
        config.capability_flags = 0x0018;
        host::HostInterfaces io;
        io.capture = std::make_unique<host::testing::StillCapture>();
        io.video = std::make_unique<host::testing::IdleVideo>();
        io.input = std::make_unique<host::testing::IgnoredInput>();
        io.paired = std::make_unique<host::testing::KnownDevices>();
        io.downloads = std::make_unique<host::testing::RefusedDownloads>();
        io.keys = std::make_unique<host::SystemKeyProvider>();
        io.audio = std::make_unique<LoopbackSwitch>(capture);
        auto result =
            host::start_host_server(host::new_host_server(std::move(config), std::move(io)), 0, host::host_clock_now);
        ASSERT_TRUE(result) << result.error().text;
        started = std::move(*result);
        std::weak_ptr<host::HostHandle> weak = started.handle;
        slot->set([weak](std::span<const float> block) {
            if (auto h = weak.lock()) h->submit_audio(block);
        });
    }

    void TearDown() override {
        capture->set_enabled(false);
        for (int i = 0; i < 500 && capture->thread_alive(); ++i) std::this_thread::sleep_for(2ms);
        client.reset();
        if (started.handle) {
            started.handle->stop().store(true);
            for (auto& t : started.threads) t.join();
        }
        started.handle.reset();
        sim::install_audio_system(previous);
    }

    // Pairs (the host's user allows), starts the session and switches audio on.
    void connect() {
        std::string error;
        client = TestClient::open(SocketAddress::loopback_v4(started.port), *ClientIdentity::generate(), {}, &error);
        ASSERT_TRUE(client) << error;
        auto hs = client->handshake(3s);
        ASSERT_EQ(hs.state, ClientState::awaiting_decision) << hs.failure;
        std::optional<host::event::PairingRequest> request;
        const auto until = Clock::now() + 5s;
        while (!request && Clock::now() < until) {
            auto e = started.events.receive_for(100ms);
            if (e) {
                if (auto* r = std::get_if<host::event::PairingRequest>(&*e)) request = *r;
            }
        }
        ASSERT_TRUE(request);
        started.handle->answer_pairing(request->request_id, true);
        ASSERT_EQ(client->wait_pairing_decision(3s), std::optional<bool>(true));
        ASSERT_TRUE(client->ping_pong(2s));
        ASSERT_TRUE(client->request_stream());
        ASSERT_TRUE(client->wait_for<proto::StreamFormat>(5s));
        ASSERT_TRUE(client->enable_audio(true));
    }

    // About `seconds` of decoded sound from now on.
    std::vector<float> listen(double seconds) {
        client->wait_audio_packets(1'000'000, 0ms);  // what came before is not counted
        client->take_audio_samples();
        const std::size_t packets = std::size_t(seconds * 50);
        std::size_t got = 0;
        const auto until = Clock::now() + std::chrono::milliseconds(int(seconds * 1000) + 10000);
        while (got < packets && Clock::now() < until) got += client->wait_audio_packets(packets - got, 200ms).size();
        return client->take_audio_samples();
    }

    std::shared_ptr<sim::SimAudioSystem> system = std::make_shared<sim::SimAudioSystem>();
    std::shared_ptr<sim::SimAudioSystem> previous;
    std::shared_ptr<AudioSlot> slot = std::make_shared<AudioSlot>();
    std::shared_ptr<winaudio::AudioStatus> status = std::make_shared<winaudio::AudioStatus>();
    std::shared_ptr<winaudio::LoopbackCapture> capture;
    host::StartedHost started;
    std::unique_ptr<TestClient> client;
};

double decibels(double got, double want) { return 20 * std::log10(std::max(got, 1e-9) / want); }

TEST_F(LoopbackE2E, TheClientHearsTheDefaultDeviceMixedToStereoAndFollowsASwitch) {
    connect();
    const auto first = listen(1.5);
    ASSERT_GE(first.size(), 2u * 48000);
    const auto steady = std::span<const float>(first).subspan(2 * 9600);
    EXPECT_EQ(status->snapshot().status_text, "44100 Hz 6 ch s24 \u2192 48000 Hz");
    for (std::size_t ch = 0; ch < 2; ++ch) {
        // The centre speaker reaches both sides at 1/sqrt(2): 0.177.
        EXPECT_NEAR(decibels(audio::tone_amplitude(steady, ch, 1000.0), 0.25 * 0.70710677), 0.0, 1.0) << ch;
    }
    const auto stats = client->audio_stats();
    EXPECT_EQ(stats.first_sequence, 1u);
    EXPECT_EQ(stats.late, 0u);

    system->set_default(u"{headphones}");
    for (int i = 0; i < 300 && status->snapshot().status_text != "48000 Hz 2 ch f32"; ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(status->snapshot().status_text, "48000 Hz 2 ch f32");
    const auto second = listen(1.0);
    ASSERT_GE(second.size(), 2u * 38400);
    const auto after = std::span<const float>(second).subspan(2 * 4800);
    EXPECT_NEAR(decibels(audio::tone_amplitude(after, 0, 660.0), 0.5), 0.0, 1.0);
    EXPECT_LT(audio::tone_amplitude(after, 1, 660.0), 0.5 * 0.01);  // the right side stays quiet
    EXPECT_LT(audio::tone_amplitude(after, 0, 1000.0), 0.01);       // nothing of the old device
    EXPECT_EQ(status->snapshot().last_error, std::nullopt);
    EXPECT_EQ(system->peak_open_streams(), 1);
}

}  // namespace
}  // namespace sv::testclient
