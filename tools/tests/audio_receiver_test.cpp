/*
 * Tests the audio receiver's sequence comparison, loss concealment, statistics and handling of
 * undecodable input, feeding it tones encoded by the project's own Opus encoder.
 */
#include "sv-testclient/audio_receiver.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "sv-audio/analysis.hpp"
#include "sv-audio/lib.hpp"

namespace sv::testclient {
namespace {

// Samples are interleaved stereo at 48 kHz with the same tone in both channels, hence two floats
// per time step.
std::vector<audio::Packet> tone_packets(std::size_t count, double freq, double peak) {
    auto encoder = audio::opus_encoder_new(audio::SERVER_BITRATE);
    EXPECT_TRUE(encoder);
    std::vector<float> samples(audio::FRAME_SAMPLES * count);
    for (std::size_t i = 0; i < samples.size() / 2; ++i)
        samples[2 * i] = samples[2 * i + 1] = float(peak * std::sin(2 * std::numbers::pi * freq * double(i) / 48000.0));
    auto packets = audio::opus_encoder_encode(*encoder, samples);
    EXPECT_TRUE(packets);
    return packets.value_or(std::vector<audio::Packet>{});
}

TEST(SequenceOrder, AcrossTheWrap) {
    EXPECT_TRUE(sequence_after(1, 0));
    EXPECT_TRUE(sequence_after(0, 0xFFFFFFFFu));
    EXPECT_TRUE(sequence_after(5, 0xFFFFFFF0u));
    EXPECT_FALSE(sequence_after(0xFFFFFFFFu, 0));
    EXPECT_FALSE(sequence_after(7, 7));
}

TEST(AudioReceiver, DecodesInOrderCountsLossAndLatenessAcrossTheWrap) {
    const auto packets = tone_packets(60, 440.0, 0.1);
    ASSERT_EQ(packets.size(), 60u);
    AudioReceiver r;
    const auto t0 = AudioClock::now();
    // Starts 16 before the wrap, so packet 16 carries sequence 0 and the two lost ones are 14 and
    // 15.
    std::uint32_t seq = 0xFFFFFFF0u;
    for (std::size_t i = 0; i < packets.size(); ++i, ++seq) {
        if (i == 30 || i == 31) continue;  // two lost
        r.on_packet(seq, packets[i], t0 + std::chrono::milliseconds(20 * i));
    }
    r.on_packet(0xFFFFFFF5u, packets[5], t0);  // a late duplicate
    const AudioStats& s = r.stats();
    // 58 packets in order plus the duplicate: a late packet still counts as received.
    EXPECT_EQ(s.packets, 59u);
    EXPECT_EQ(s.lost, 2u);
    EXPECT_EQ(s.late, 1u);
    EXPECT_EQ(s.decode_errors, 0u);
    EXPECT_EQ(s.first_sequence, 0xFFFFFFF0u);
    EXPECT_EQ(s.last_sequence, 0xFFFFFFF0u + 59u);  // 43, past the wrap
    const auto samples = r.take_samples();
    EXPECT_EQ(samples.size(), 60u * audio::FRAME_SAMPLES);  // the gap concealed, the duplicate not decoded
    // Skips the first 100 ms, where the codec settles, and measures the next 400 ms. That ends at
    // 500 ms, before the gap at 600 ms, so concealed audio does not affect the level.
    const auto steady = std::span<const float>(samples).subspan(2 * 4800, 2 * 19200);
    EXPECT_NEAR(20 * std::log10(audio::tone_amplitude(steady, 0, 440.0) / 0.1), 0.0, 1.0);
    const auto got = r.take_packets();
    ASSERT_EQ(got.size(), 59u);
    EXPECT_EQ(got.front().sequence, 0xFFFFFFF0u);
    EXPECT_EQ(got.front().bytes, packets[0].size());
    EXPECT_TRUE(r.take_packets().empty());
}

TEST(AudioReceiver, GarbageIsADecodeErrorNotACrash) {
    AudioReceiver r;
    const std::vector<std::uint8_t> junk = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    r.on_packet(1, junk, AudioClock::now());
    r.on_packet(2, {}, AudioClock::now());
    EXPECT_EQ(r.stats().packets, 2u);
    // A lower bound, so the test leaves open whether the empty packet counts as an error too.
    EXPECT_GE(r.stats().decode_errors, 1u);
}

}  // namespace
}  // namespace sv::testclient
