/*
 * Drives AudioStream without a server: a callback collects the packets it hands out. The tests
 * feed it blocks that do not line up with the 1920-sample frame, so that what is left of a block
 * waits in the encoder for the next one. A substitute encoder factory and a substitute encode call
 * inject Opus errors, to show that a dropped block spends no sequence number.
 */
#include "sv-host/audio_stream.hpp"

#include <gtest/gtest.h>

#include "audio_test_support.hpp"
#include <opus.h>

#include <cmath>
#include <numbers>

namespace sv::host {
namespace {

using sv::host::testing::tone;

struct Sent {
    std::vector<proto::AudioPacket> packets;
    // The callback holds a pointer to this Sent, which must outlive it. std::get throws if the
    // stream ever sends anything but an AudioPacket.
    auto sender() {
        return [this](const proto::WireMessage& m) { packets.push_back(std::get<proto::AudioPacket>(m)); };
    }
};

TEST(AudioStream, PacketsAreNumberedFromOneAndTheCounterWraps) {
    AudioStream stream;
    Sent sent;
    // 4000 samples are two frames of 1920 with 160 left pending.
    const auto block = tone(4000);
    stream.encode_block(block, sent.sender());
    ASSERT_EQ(sent.packets.size(), 2u);
    EXPECT_EQ(sent.packets[0].audio_seq, 1u);
    EXPECT_EQ(sent.packets[1].audio_seq, 2u);
    EXPECT_FALSE(sent.packets[0].opus.empty());
    EXPECT_NE(sent.packets[0].opus, sent.packets[1].opus);

    // The counter holds the last number used, so the next packet gets 0xFFFFFFFF and the one after
    // it 0.
    stream.set_sequence(0xFFFFFFFEu);
    sent.packets.clear();
    stream.encode_block(tone(3 * 1920 - 160), sent.sender());  // with the 160 pending: three frames
    ASSERT_EQ(sent.packets.size(), 3u);
    EXPECT_EQ(sent.packets[0].audio_seq, 0xFFFFFFFFu);
    EXPECT_EQ(sent.packets[1].audio_seq, 0u);
    EXPECT_EQ(sent.packets[2].audio_seq, 1u);
}

TEST(AudioStream, AFailedCreationDropsTheBlockAndIsTriedAgainWithTheNext) {
    int attempts = 0;
    std::vector<std::int32_t> bitrates;
    AudioStream stream([&](std::int32_t bitrate) -> std::expected<audio::AudioEncoder, int> {
        bitrates.push_back(bitrate);
        if (++attempts <= 2) return std::unexpected(OPUS_ALLOC_FAIL);
        return audio::opus_encoder_new(bitrate);
    });
    Sent sent;
    stream.encode_block(tone(1920), sent.sender());
    stream.encode_block(tone(1920), sent.sender());
    EXPECT_TRUE(sent.packets.empty());
    EXPECT_FALSE(stream.has_encoder());
    stream.encode_block(tone(1920), sent.sender());
    ASSERT_EQ(sent.packets.size(), 1u);
    EXPECT_EQ(sent.packets[0].audio_seq, 1u);  // dropped blocks used no number
    EXPECT_EQ(bitrates, (std::vector<std::int32_t>{128000, 128000, 128000}));
    stream.encode_block(tone(1920), sent.sender());
    EXPECT_EQ(attempts, 3);  // kept once made
}

TEST(AudioStream, AnEncodingErrorDropsTheBlockAndTheStreamGoesOn) {
    AudioStream stream;
    Sent sent;
    // 100 samples make the encoder but fill no frame, so the encode call can be replaced before it
    // is first used.
    stream.encode_block(tone(100), sent.sender());
    ASSERT_TRUE(stream.encoder());
    int calls = 0;
    stream.encoder()->set_encode_call([&](OpusEncoder* e, const float* s, int n, unsigned char* out, std::int32_t max) {
        return ++calls == 1 ? std::int32_t(OPUS_INTERNAL_ERROR) : opus_encode_float(e, s, n, out, max);
    });
    stream.encode_block(tone(2 * 1920), sent.sender());
    EXPECT_TRUE(sent.packets.empty());
    // 100 + 3840 samples hold two frames. Had only the failed one been removed, 2020 would still
    // be pending and a late packet would follow.
    EXPECT_LT(stream.encoder()->pending().size(), audio::FRAME_SAMPLES);
    stream.encode_block(tone(1920), sent.sender());
    ASSERT_EQ(sent.packets.size(), 1u);
    EXPECT_EQ(sent.packets[0].audio_seq, 1u);
}

TEST(AudioStream, ResetDropsThePendingPartFrameAndKeepsTheNumbering) {
    AudioStream stream;
    Sent sent;
    stream.reset();  // nothing to reset yet
    EXPECT_FALSE(stream.has_encoder());
    stream.encode_block(tone(1920 + 1000), sent.sender());
    ASSERT_EQ(sent.packets.size(), 1u);
    EXPECT_EQ(stream.encoder()->pending().size(), 1000u);
    stream.reset();
    EXPECT_TRUE(stream.encoder()->pending().empty());
    // One sample short of a frame by itself, but 2919 if the old 1000 had survived the reset.
    stream.encode_block(tone(1919), sent.sender());
    EXPECT_EQ(sent.packets.size(), 1u);  // the 1000 old samples did not complete a frame
    stream.encode_block(tone(1), sent.sender());
    ASSERT_EQ(sent.packets.size(), 2u);
    EXPECT_EQ(sent.packets[1].audio_seq, 2u);
}

}  // namespace
}  // namespace sv::host
