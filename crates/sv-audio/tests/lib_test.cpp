/*
 * Checks the encoder's framing, packet sizes, sound quality and error handling against the real
 * libopus, and the tone's waveform and timing against a fake clock. Encoder tests feed generated
 * sines or noise and compare packet counts and pending samples with exact arithmetic; one decodes
 * the packets again and measures level and frequency. Tone tests run the loop on the test's own
 * thread: its sleep callback moves the time on, changes the switches and finally sets `closing`,
 * which is what ends the loop.
 */
#include "sv-audio/lib.hpp"

#include <gtest/gtest.h>
#include <opus.h>

#include <cmath>
#include <numbers>
#include <random>

#include "sv-audio/analysis.hpp"

namespace sv::audio {
namespace {

// `frames` counts sample pairs, so the result holds twice as many floats. The tests below cut it
// in floats: sine(4000, ...) gives 8000 of them.
std::vector<float> sine(std::size_t frames, double freq, double peak, double left_gain = 1.0, double right_gain = 1.0) {
    std::vector<float> v(2 * frames);
    for (std::size_t i = 0; i < frames; ++i) {
        const double s = peak * std::sin(2 * std::numbers::pi * freq * double(i) / 48000.0);
        v[2 * i] = float(s * left_gain);
        v[2 * i + 1] = float(s * right_gain);
    }
    return v;
}

AudioEncoder make_encoder(std::int32_t bitrate = SERVER_BITRATE) {
    auto e = opus_encoder_new(bitrate);
    // Throws because gtest's ASSERT macros work only in functions returning void.
    if (!e) throw std::runtime_error("opus_encoder_new: " + opus_error_text(e.error()));
    return std::move(*e);
}

TEST(AudioEncoder, CutsBlocksOfAnyLengthIntoTwentyMillisecondFrames) {
    AudioEncoder e = make_encoder();
    const auto tone = sine(4000, 440, 0.2);
    // 1919 is one float short of a frame, so the single sample that follows must complete it.
    auto none = opus_encoder_encode(e, std::span<const float>(tone).first(1919));
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    EXPECT_EQ(e.pending().size(), 1919u);
    auto one = opus_encoder_encode(e, std::span<const float>(tone).subspan(1919, 1));
    ASSERT_TRUE(one);
    EXPECT_EQ(one->size(), 1u);
    EXPECT_TRUE(e.pending().empty());

    // 4000 = 2 x 1920 + 160: two packets and a part-frame of 160.
    auto two = opus_encoder_encode(e, std::span<const float>(tone).first(4000));
    ASSERT_TRUE(two);
    EXPECT_EQ(two->size(), 2u);
    EXPECT_EQ(e.pending().size(), 160u);
    for (const auto& p : *two) EXPECT_FALSE(p.empty());
}

TEST(AudioEncoder, PacketsStayWithinTheDatagramBudgetEvenAtTheHighestBitrate) {
    AudioEncoder e = make_encoder(510000);
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    std::vector<float> block(48000 * 2);
    for (float& s : block) s = noise(rng);
    auto packets = opus_encoder_encode(e, block);
    ASSERT_TRUE(packets);
    // One second is 48000 / 960 = 50 frames.
    ASSERT_EQ(packets->size(), 50u);
    std::size_t largest = 0;
    for (const auto& p : *packets) largest = std::max(largest, p.size());
    EXPECT_LE(largest, MAX_PACKET_BYTES);
    // At 510000 bit/s a 20 ms frame averages up to 1275 bytes, at the default 128000 only about
    // 320, so 600 tells the two apart. Noise is used because it is hard to compress.
    EXPECT_GT(largest, 600u);  // the bitrate was really taken
}

TEST(AudioEncoder, ARefusedBitrateIsTheLibrarysError) {
    // The encoder is created first and the bitrate refused afterwards, so this also takes the path
    // where the AudioEncoder destroys its state on return.
    auto e = opus_encoder_new(0);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error(), OPUS_BAD_ARG);
}

// Decodes the packets at 48000 Hz stereo.
std::vector<float> decode(const std::vector<Packet>& packets) {
    int error = 0;
    OpusDecoder* d = opus_decoder_create(48000, 2, &error);
    EXPECT_EQ(error, OPUS_OK);
    std::vector<float> out;
    // 5760 samples per channel is 120 ms at 48000 Hz, the longest an Opus packet can last.
    std::vector<float> frame(2 * 5760);
    for (const auto& p : packets) {
        const int n = opus_decode_float(d, p.data(), int(p.size()), frame.data(), 5760, 0);
        EXPECT_EQ(n, 960);
        if (n > 0) out.insert(out.end(), frame.begin(), frame.begin() + 2 * n);
    }
    opus_decoder_destroy(d);
    return out;
}

TEST(AudioEncoder, DecodedSineKeepsItsFrequencyAndLevelOnEachSide) {
    struct Case {
        double freq, peak, left, right;
    };
    // Unequal gains show swapped or mixed channels; the case with a silent left side measures
    // leakage from the right.
    for (const Case c : {Case{1000, 0.25, 1.0, 1.0}, Case{440, 0.1, 1.0, 0.5}, Case{3000, 0.5, 0.0, 1.0}}) {
        SCOPED_TRACE(c.freq);
        AudioEncoder e = make_encoder();
        const auto in = sine(48000, c.freq, c.peak, c.left, c.right);
        std::vector<Packet> packets;
        for (std::size_t at = 0; at < in.size(); at += 882) {  // 441-frame blocks as a capture gives
            // 882 floats do not divide 1920, so frames straddle the blocks; min shortens the last
            // block to the 744 floats that remain.
            auto got = opus_encoder_encode(
                e, std::span<const float>(in).subspan(at, std::min<std::size_t>(882, in.size() - at)));
            ASSERT_TRUE(got);
            packets.insert(packets.end(), got->begin(), got->end());
        }
        const auto out = decode(packets);
        ASSERT_GE(out.size(), 2u * 48000 * 9 / 10);
        // Skipping 4800 of 48000 frames leaves 0.9 s, which holds whole periods of each tested
        // tone (396 at 440 Hz) and of 1.5 times it, as tone_amplitude needs for an exact reading.
        const auto steady = std::span<const float>(out).subspan(2 * 4800);  // past the codec's start
        for (std::size_t ch = 0; ch < 2; ++ch) {
            const double want = c.peak * (ch == 0 ? c.left : c.right);
            const double got = tone_amplitude(steady, ch, c.freq);
            // A silent side has no level in decibels to compare, so it is held below 1% of the
            // tone's peak instead.
            if (want == 0) {
                EXPECT_LT(got, 0.01 * c.peak);
            } else {
                EXPECT_NEAR(20 * std::log10(got / want), 0.0, 1.0) << "channel " << ch;
                // The tone dominates: a neighbouring frequency carries far less.
                EXPECT_LT(tone_amplitude(steady, ch, c.freq * 1.5), 0.05 * want);
            }
        }
    }
}

TEST(AudioEncoder, ALibraryErrorDropsTheBlockAndTheEncoderStaysUsable) {
    AudioEncoder e = make_encoder();
    int calls = 0;
    e.set_encode_call([&](OpusEncoder* enc, const float* s, int frames, unsigned char* out, std::int32_t max) {
        ++calls;
        if (calls == 2) return std::int32_t(OPUS_INTERNAL_ERROR);
        return opus_encode_float(enc, s, frames, out, max);
    });
    const auto tone = sine(5000, 440, 0.2);
    // 1000 floats complete no frame and make no call, so the failing second call falls on the
    // middle of the three frames in the next block. The good packet before it is lost as well.
    auto first = opus_encoder_encode(e, std::span<const float>(tone).first(1000));
    ASSERT_TRUE(first);
    auto failed = opus_encoder_encode(e, std::span<const float>(tone).subspan(1000, 6000));  // 7000 pending: 3 frames
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), OPUS_INTERNAL_ERROR);
    EXPECT_EQ(calls, 2);                           // the frames after the refused one are not tried
    EXPECT_EQ(e.pending().size(), 7000u % 1920u);  // only the part-frame stays
    // 1240 left over plus 1920 gives 3160, one full frame.
    auto after = opus_encoder_encode(e, std::span<const float>(tone).subspan(7000, 1920));
    ASSERT_TRUE(after);
    EXPECT_EQ(after->size(), 1u);

    // A frame that always fails never makes pending grow.
    e.set_encode_call([](OpusEncoder*, const float*, int, unsigned char*, std::int32_t) { return std::int32_t(-1); });
    int failures = 0;
    for (int i = 0; i < 50; ++i) {
        if (!opus_encoder_encode(e, std::span<const float>(tone).first(1500))) ++failures;
        EXPECT_LT(e.pending().size(), FRAME_SAMPLES);
    }
    // Fewer than 1920 pending plus 1500 new complete at most one frame per call, so failures equal
    // frames: (1240 + 75000) / 1920 = 39.
    EXPECT_EQ(failures, int((7000 % 1920 + 50 * 1500) / 1920));  // every call that completed a frame
}

TEST(AudioEncoder, ResetEmptiesThePendingSamples) {
    AudioEncoder e = make_encoder();
    const auto tone = sine(1000, 440, 0.2);
    ASSERT_TRUE(opus_encoder_encode(e, tone));
    ASSERT_EQ(e.pending().size(), 2000u - 1920u);
    EXPECT_EQ(opus_encoder_reset(e), OPUS_OK);
    EXPECT_TRUE(e.pending().empty());
    // Had the 80 old samples survived the reset, these 1919 would have made 1999 and produced a
    // packet.
    auto again = opus_encoder_encode(e, std::span<const float>(tone).first(1919));
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->empty());
}

TEST(AudioEncoder, WarmIntoFormReusesItsPacketStorage) {
    AudioEncoder e = make_encoder();
    const auto tone = sine(960 * 4, 440, 0.2);
    std::vector<Packet> packets;
    ASSERT_EQ(opus_encoder_encode_into(e, tone, packets).value_or(0), 4u);
    const auto* storage = packets[0].data();
    // The vector keeps its four entries after this call, and only the first is new; the returned
    // count is what tells a caller how many to use.
    ASSERT_EQ(opus_encoder_encode_into(e, std::span<const float>(tone).first(1920), packets).value_or(0), 1u);
    // An equal address shows that refilling the packet did not reallocate it.
    EXPECT_EQ(packets[0].data(), storage);
}

// ------------------------------------------------------------------------ tone

// A fake clock: sleeping moves time on to the wake-up point; `stall` adds a delay after
// the given push.
struct ToneRig {
    std::shared_ptr<ToneSwitch> tone = std::make_shared<ToneSwitch>();
    ToneClock::TimePoint time{};
    std::vector<std::vector<float>> blocks;
    std::vector<ToneClock::TimePoint> pushed_at;
    std::size_t wakeups = 0;
    std::size_t stop_after = 0;
    // Called after the time has moved and before the next block is decided, so a change made at
    // wake-up n already applies to block n.
    std::function<void(std::size_t wakeup)> on_wakeup;
    bool filled = true;

    // Runs on the calling thread until the given number of sleeps. The first block comes before
    // any sleep, so an enabled tone with a filled sink and no delays pushes exactly `wakeup_count`
    // blocks.
    void run(std::size_t wakeup_count) {
        stop_after = wakeup_count;
        AudioSink sink{[this] { return filled; },
                       [this](std::span<const float> s) {
                           blocks.emplace_back(s.begin(), s.end());
                           pushed_at.push_back(time);
                       }};
        ToneClock clock{[this] { return time; },
                        [this](ToneClock::TimePoint t) {
                            // The loop may sleep only towards a later point; when behind schedule
                            // it must skip the sleep.
                            EXPECT_GT(t, time);
                            time = t;
                            ++wakeups;
                            if (on_wakeup) on_wakeup(wakeups);
                            if (wakeups >= stop_after) tone->closing = true;
                        }};
        run_synthetic_tone(tone, sink, clock);
    }
};

TEST(Tone, BlocksAreA440HertzSineOnBothSidesWithoutJumps) {
    ToneRig rig;
    set_tone_enabled(*rig.tone, true);
    rig.run(50);
    ASSERT_EQ(rig.blocks.size(), 50u);
    std::vector<float> all;
    for (const auto& b : rig.blocks) {
        ASSERT_EQ(b.size(), FRAME_SAMPLES);
        for (std::size_t i = 0; i < b.size(); i += 2) ASSERT_EQ(b[i], b[i + 1]);
        all.insert(all.end(), b.begin(), b.end());
    }
    EXPECT_NEAR(channel_peak(all, 0), 0.1f, 1e-4f);
    EXPECT_LE(channel_peak(all, 0), 0.1f);
    // 50 blocks last one second, which is 440 whole periods.
    EXPECT_NEAR(tone_amplitude(all, 0, 440.0), 0.1, 0.002);
    // Continuous: every sample is the next step of the sine, across block borders too.
    for (std::size_t i = 2; i < all.size(); i += 2) {
        const double t = double(i / 2) / 48000.0;
        // Neighbouring samples differ by up to 0.1 x 0.0576 = 0.0058, so a sample lost or repeated
        // at a block border would soon exceed 2e-4.
        ASSERT_NEAR(all[i], 0.1 * std::sin(2 * std::numbers::pi * 440.0 * t), 2e-4) << i;
    }
    // One block per 20 ms.
    for (std::size_t i = 1; i < rig.pushed_at.size(); ++i)
        EXPECT_EQ(rig.pushed_at[i] - rig.pushed_at[i - 1], TONE_BLOCK);
}

TEST(Tone, OffOrUnfilledPushesNothingAndHoldsThePhase) {
    ToneRig rig;
    set_tone_enabled(*rig.tone, true);
    // Each condition is tested alone: from 3 to 9 only the switch is off, from 12 to 14 only the
    // sink is unfilled, and 10 and 11 have both.
    rig.on_wakeup = [&](std::size_t n) {
        if (n == 3) set_tone_enabled(*rig.tone, false);
        if (n == 10) rig.filled = false;
        if (n == 12) set_tone_enabled(*rig.tone, true);
        if (n == 15) rig.filled = true;
    };
    rig.run(18);
    // Pushed at wake-ups 0..2 and 15..17: six blocks, the sine going on where it stopped.
    ASSERT_EQ(rig.blocks.size(), 6u);
    std::vector<float> all;
    for (const auto& b : rig.blocks) all.insert(all.end(), b.begin(), b.end());
    for (std::size_t i = 0; i < all.size(); i += 2) {
        // Time is counted in pushed samples, not by the clock, so the silent stretch must leave no
        // gap in the sine.
        const double t = double(i / 2) / 48000.0;
        ASSERT_NEAR(all[i], 0.1 * std::sin(2 * std::numbers::pi * 440.0 * t), 2e-4) << i;
    }
}

TEST(Tone, ALongStallRestartsTheScheduleAndAShortOneIsMadeUp) {
    struct Case {
        std::chrono::milliseconds stall;
        std::size_t extra_blocks_within_stall;  // blocks pushed without a sleep right after the stall
    };
    // The fifth sleep aims at 100 ms. With a 90 ms stall it ends at 190, and the blocks due at
    // 100, 120, 140, 160 and 180 all go out then: four beyond the first. With 1000 ms the lateness
    // passes the 100 ms limit, so one block goes out and the next is due 20 ms later.
    for (const Case c : {Case{std::chrono::milliseconds(1000), 0}, Case{std::chrono::milliseconds(90), 4}}) {
        SCOPED_TRACE(c.stall.count());
        ToneRig rig;
        set_tone_enabled(*rig.tone, true);
        AudioSink sink{[] { return true; }, [&](std::span<const float>) { rig.pushed_at.push_back(rig.time); }};
        std::size_t sleeps = 0;
        ToneClock clock{[&] { return rig.time; },
                        [&](ToneClock::TimePoint t) {
                            rig.time = t;
                            if (++sleeps == 5) rig.time += c.stall;  // the thread was held up
                            if (sleeps >= 12) rig.tone->closing = true;
                        }};
        run_synthetic_tone(rig.tone, sink, clock);
        // Blocks pushed at the same instant as the one before are catch-up blocks.
        std::size_t bursts = 0;
        for (std::size_t i = 1; i < rig.pushed_at.size(); ++i)
            if (rig.pushed_at[i] == rig.pushed_at[i - 1]) ++bursts;
        EXPECT_EQ(bursts, c.extra_blocks_within_stall);
        // Afterwards the blocks come 20 ms apart again.
        const auto n = rig.pushed_at.size();
        EXPECT_EQ(rig.pushed_at[n - 1] - rig.pushed_at[n - 2], TONE_BLOCK);
    }
}

TEST(Tone, StartsAsItsOwnNamedThreadAndEndsWhenClosing) {
    auto tone = std::make_shared<ToneSwitch>();
    std::string name;
    std::function<void()> body;
    // This launcher only stores the body, so no thread starts and the test decides when it runs.
    start_synthetic_tone(tone, AudioSink{}, [&](const std::string& n, std::function<void()> b) {
        name = n;
        body = std::move(b);
    });
    EXPECT_EQ(name, "sorvala-tone");
    ASSERT_TRUE(body);
    tone->closing = true;
    // `closing` is read before the first block or sleep, so the real default clock causes no wait
    // here.
    body();  // returns at once
}

}  // namespace
}  // namespace sv::audio
