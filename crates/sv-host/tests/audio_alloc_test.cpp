// Once warm, the audio path allocates nothing per packet: a captured packet mixed down and
// resampled into reused buffers, the server's Opus encoding, numbering, sealing into the
// outbox and the flush.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "counting_new.hpp"
#include "harness.hpp"
#include "sv-winaudio/convert.hpp"

namespace sv::host::testing {
namespace {

using sv::proto::test::allocation_count;

// 10 ms of a 5.1 24-bit device at 44.1 kHz.
std::vector<std::uint8_t> packet(std::uint32_t index) {
    std::vector<std::uint8_t> bytes;
    for (std::uint32_t f = 0; f < 441; ++f)
        for (int c = 0; c < 6; ++c) {
            const double t = double(index * 441 + f) / 44100.0;
            const auto v = static_cast<std::int32_t>(0.2 * std::sin(2 * std::numbers::pi * 440.0 * t) * 8388607.0);
            for (int b = 0; b < 3; ++b)
                bytes.push_back(static_cast<std::uint8_t>(static_cast<std::uint32_t>(v) >> (8 * b)));
        }
    return bytes;
}

TEST(AudioAllocations, AWarmAudioPathAllocatesNothingPerPacket) {
    Harness h;
    TestPeer p(v4(192, 168, 1, 20, 4000));
    h.start_session(p);
    h.send(p, proto::AudioEnable{true});
    std::vector<std::vector<std::uint8_t>> packets;
    for (std::uint32_t i = 0; i < 200; ++i) packets.push_back(packet(i));
    const winaudio::MixFormat format{44100, 0x3F, 6, winaudio::SampleFormat::s24};
    winaudio::StereoResampler resampler = winaudio::stereo_resampler_new(44100);
    std::vector<float> stereo;
    std::vector<float> block;
    std::size_t datagrams = 0;
    auto one = [&](const std::vector<std::uint8_t>& bytes) {
        winaudio::convert_to_stereo_f32_into(bytes, format, stereo);
        winaudio::resample_cubic_stereo_into(resampler, stereo, block);
        h.server->encode_audio_block(block);
        for (; !h.server->outbox().empty(); h.server->outbox().pop_front()) ++datagrams;
        h.server->event_queue().clear();
    };
    for (std::size_t i = 0; i < 100; ++i) one(packets[i]);  // warm
    const std::size_t sent_before = datagrams;
    const std::size_t before = allocation_count.load();
    for (std::size_t i = 100; i < 200; ++i) one(packets[i]);
    EXPECT_EQ(allocation_count.load() - before, 0u);
    EXPECT_GE(datagrams - sent_before, 45u);  // a packet per 20 ms of the second's 100 packets
}

}  // namespace
}  // namespace sv::host::testing
