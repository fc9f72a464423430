// End to end: the real sorvala-host program with --synthetic --audio plays its test tone to
// the project's test client over loopback; the client decodes the Opus stream and measures
// what it hears.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "app_e2e_program.hpp"
#include "app_e2e_client.hpp"
#include "sv-audio/analysis.hpp"
#include "sv-testclient/client.hpp"

namespace sorvala::e2e {
namespace {

class AudioE2e : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(root_.made()); }

    std::vector<std::string> host_args(bool audio) const {
        std::vector<std::string> args{"--synthetic",    "--console",
                                      "--auto-approve", "--no-announce",
                                      "--port",         "0",
                                      "--data-dir",     (env_.root / "data").string(),
                                      "--downloads",    (env_.root / "downloads").string()};
        if (audio) args.push_back("--audio");
        return args;
    }

    // Waits for the listening line, which must name `features`; then the client joins. The
    // client, or none after a failure; `capabilities` gets the flags of the HostFacts that
    // open the session.
    std::unique_ptr<TestClient> join(HostProcess& host, const std::string& features, std::uint16_t& capabilities) {
        auto joined = join_streaming(host, "e2e-audio", START_TIMEOUT);
        if (!joined.client) return nullptr;
        EXPECT_NE(host.out().find("features " + features), std::string::npos) << host.out();
        if (!joined.facts->tail || !joined.facts->tail->capability_flags) {
            ADD_FAILURE() << "no HostFacts with capability flags";
            return nullptr;
        }
        capabilities = *joined.facts->tail->capability_flags;
        return std::move(joined.client);
    }

    static void finish(HostProcess& host, std::unique_ptr<TestClient> client) {
        finish_session(host, std::move(client));
    }

    TemporaryHostRoot root_{"sv-e2e-audio"};
    const HostEnvironment& env_ = root_.env;
};

double decibels(double got, double want) { return 20 * std::log10(std::max(got, 1e-9) / want); }

TEST_F(AudioE2e, TheTestToneArrivesNumberedInTimeAndAtItsLevel) {
    HostProcess host(PROGRAM, host_args(true), env_);
    ASSERT_TRUE(host.started());
    std::uint16_t capabilities = 0;
    auto client = join(host, "0x0018", capabilities);
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(capabilities & 0x0010, 0x0010);

    // Nothing before the client asks.
    EXPECT_TRUE(client->wait_audio_packets(1, 300ms).empty());
    const auto asked = sv::testclient::Clock::now();
    ASSERT_TRUE(client->enable_audio(true));
    std::vector<sv::testclient::ReceivedAudioPacket> packets;
    const auto until = sv::testclient::Clock::now() + 30s;
    while (packets.size() < 100 && sv::testclient::Clock::now() < until) {
        auto got = client->wait_audio_packets(100 - packets.size(), 500ms);
        packets.insert(packets.end(), got.begin(), got.end());
    }
    ASSERT_GE(packets.size(), 100u) << host.out();
    for (std::size_t i = 0; i < packets.size(); ++i) ASSERT_EQ(packets[i].sequence, i + 1) << "numbered from 1";
    // 20 ms of sound per packet, in real time. The tone never runs ahead of the clock (it
    // makes up at most 100 ms after a late block), and none of its packets can leave before
    // the client asked: the hundredth cannot arrive sooner than 99 x 20 - 100 ms after that.
    // A stall of a loaded machine only lengthens that span, and moves a few arrivals; the
    // middle spacing of the arrivals stays at 20 ms.
    using Ms = std::chrono::duration<double, std::milli>;
    EXPECT_GE(Ms(packets[99].arrived - asked).count(), 99 * 20.0 - 100.0);
    std::vector<double> gaps;
    for (std::size_t i = 21; i < 100; ++i) gaps.push_back(Ms(packets[i].arrived - packets[i - 1].arrived).count());
    std::nth_element(gaps.begin(), gaps.begin() + gaps.size() / 2, gaps.end());
    const double median = gaps[gaps.size() / 2];
    EXPECT_GE(median, 15.0);
    EXPECT_LE(median, 25.0);

    const auto samples = client->take_audio_samples();
    ASSERT_GE(samples.size(), 100u * 1920);
    const auto steady = std::span<const float>(samples).subspan(2 * 9600);
    for (std::size_t ch = 0; ch < 2; ++ch) {
        const double tone = sv::audio::tone_amplitude(steady, ch, 440.0);
        EXPECT_NEAR(decibels(tone, 0.1), 0.0, 1.0) << ch;
        EXPECT_NEAR(decibels(sv::audio::channel_peak(steady, ch), 0.1), 0.0, 1.0) << ch;
        // 440 Hz dominates.
        for (double other : {220.0, 660.0, 880.0, 1000.0})
            EXPECT_LT(sv::audio::tone_amplitude(steady, ch, other), 0.1 * tone);
    }

    // Off stops the packets; on resumes them with the next number. Once the Ping sent after
    // it is answered, the host has switched off, and the packets sent before are here.
    ASSERT_TRUE(client->enable_audio(false));
    ASSERT_TRUE(client->ping_pong(10s));
    auto tail = client->wait_audio_packets(1000, 100ms);
    const std::uint32_t last = tail.empty() ? packets.back().sequence : tail.back().sequence;
    EXPECT_TRUE(client->wait_audio_packets(1, 500ms).empty());
    ASSERT_TRUE(client->enable_audio(true));
    auto resumed = client->wait_audio_packets(3, 10s);
    ASSERT_FALSE(resumed.empty());
    EXPECT_EQ(resumed.front().sequence, last + 1);
    finish(host, std::move(client));
}

TEST_F(AudioE2e, WithoutAudioThereIsNoBitAndNoSound) {
    HostProcess host(PROGRAM, host_args(false), env_);
    ASSERT_TRUE(host.started());
    std::uint16_t capabilities = 0;
    auto client = join(host, "0x0008", capabilities);
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(capabilities & 0x0010, 0);
    ASSERT_TRUE(client->enable_audio(true));
    EXPECT_TRUE(client->wait_audio_packets(1, 1500ms).empty());
    finish(host, std::move(client));
}

}  // namespace
}  // namespace sorvala::e2e
