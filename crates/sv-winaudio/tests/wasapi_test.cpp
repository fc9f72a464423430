#include "sv-winaudio/wasapi.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <thread>
#include <vector>

#include "sv-audio/analysis.hpp"
#include "sv-platform/audio_endpoint_sim.hpp"
#include "sv-platform/process_setup.hpp"
#include "sv-platform/process_setup_sim.hpp"

namespace sv::winaudio {
namespace {

using namespace std::chrono_literals;
using platform::WaveFormat;
using platform::sim::AudioCall;
using platform::sim::ChannelSignal;
using platform::sim::Playing;
using Clock = std::chrono::steady_clock;
namespace sim = platform::sim;

TEST(MixFormatClassification, AcceptedAndRefusedForms) {
    struct Case {
        std::string name;
        WaveFormat format;
        std::optional<MixFormat> expected;
    };
    WaveFormat short_ext = sim::wave_format_extensible(48000, 2, 32, 0x3, true);
    short_ext.cb_size = 21;
    WaveFormat unknown_sub = sim::wave_format_extensible(48000, 2, 16, 0x3, false);
    unknown_sub.sub_format[0] = 0x55;
    WaveFormat no_rate = sim::wave_format_float(0, 2);
    WaveFormat no_channels = sim::wave_format_float(48000, 0);
    const std::vector<Case> cases = {
        {"pcm 16", sim::wave_format_pcm(44100, 2, 16), MixFormat{44100, 0, 2, SampleFormat::s16}},
        {"pcm 24", sim::wave_format_pcm(48000, 1, 24), MixFormat{48000, 0, 1, SampleFormat::s24}},
        {"pcm 32", sim::wave_format_pcm(96000, 2, 32), MixFormat{96000, 0, 2, SampleFormat::s32}},
        {"float", sim::wave_format_float(48000, 2), MixFormat{48000, 0, 2, SampleFormat::f32}},
        {"ext float 7.1", sim::wave_format_extensible(48000, 8, 32, 0x63F, true),
         MixFormat{48000, 0x63F, 8, SampleFormat::f32}},
        {"ext pcm 5.1", sim::wave_format_extensible(44100, 6, 24, 0x3F, false),
         MixFormat{44100, 0x3F, 6, SampleFormat::s24}},
        {"ext pcm 32 in 24 valid", sim::wave_format_extensible(48000, 2, 32, 0x3, false),
         MixFormat{48000, 0x3, 2, SampleFormat::s32}},
        {"pcm 8", sim::wave_format_pcm(48000, 2, 8), std::nullopt},
        {"float 64",
         [] {
             auto f = sim::wave_format_float(48000, 2);
             f.bits_per_sample = 64;
             return f;
         }(),
         std::nullopt},
        {"ext float 64", sim::wave_format_extensible(48000, 2, 64, 0x3, true), std::nullopt},
        {"ext pcm 8", sim::wave_format_extensible(48000, 2, 8, 0x3, false), std::nullopt},
        {"cbSize 21", short_ext, std::nullopt},
        {"unknown SubFormat", unknown_sub, std::nullopt},
        {"rate 0", no_rate, std::nullopt},
        {"channels 0", no_channels, std::nullopt},
        {"other tag",
         [] {
             auto f = sim::wave_format_pcm(48000, 2, 16);
             f.format_tag = 0x55;
             return f;
         }(),
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(classify_mix_format(c.format), c.expected);
    }
}

TEST(StreamDescription, RateChannelsFormatAndTheResamplingNote) {
    EXPECT_EQ(stream_description(MixFormat{48000, 0, 2, SampleFormat::f32}), "48000 Hz 2 ch f32");
    EXPECT_EQ(stream_description(MixFormat{44100, 0x3F, 6, SampleFormat::s24}), "44100 Hz 6 ch s24 \u2192 48000 Hz");
}

// The lines a status hands its report, in order.
struct ReportedLines {
    std::mutex lock;
    std::vector<std::string> lines;

    AudioReport report() {
        return [this](const std::string& line) {
            std::lock_guard g(lock);
            lines.push_back(line);
        };
    }
    std::vector<std::string> seen() {
        std::lock_guard g(lock);
        return lines;
    }
};

TEST(AudioStatusReport, EachStreamAndEachFailureIsToldOnceUntilAStreamHasRunAWhile) {
    ReportedLines told;
    AudioStatus status(told.report());
    const Clock::time_point t0{};
    const std::string eight_bit = "WASAPI loopback: unsupported mix format (0x88890008)";
    const std::string gone = "WASAPI loopback: 0x88890004";
    const std::string none = "WASAPI loopback: Element not found. (0x80070490)";
    struct Step {
        bool opened;  // a stream opened with `text` as its description, else a pass failed with it
        std::string text;
        Clock::duration at;
        std::optional<std::string> line;  // what the report is told, if anything
    };
    const std::vector<Step> steps = {
        // An 8-bit device, retried every second: one line.
        {false, eight_bit, 0s, "Audio: " + eight_bit},
        {false, eight_bit, 1s, std::nullopt},
        {false, eight_bit, 2s, std::nullopt},
        // Another default device opens.
        {true, "48000 Hz 2 ch f32", 3s, "Audio: capturing 48000 Hz 2 ch f32"},
        // The client switches sound off and on: the same stream is no news.
        {true, "48000 Hz 2 ch f32", 10s, std::nullopt},
        // Unplugged after a while, then no default device for a few seconds: each told once.
        {false, gone, 80s, "Audio: " + gone},
        {false, none, 81s, "Audio: " + none},
        {false, none, 82s, std::nullopt},
        {true, "44100 Hz 6 ch s24 \u2192 48000 Hz", 83s, "Audio: capturing 44100 Hz 6 ch s24 \u2192 48000 Hz"},
        // A device that fails as soon as it opens, again and again: nothing more.
        {false, gone, 84s, std::nullopt},
        {true, "44100 Hz 6 ch s24 \u2192 48000 Hz", 85s, std::nullopt},
        {false, gone, 86s, std::nullopt},
        {true, "44100 Hz 6 ch s24 \u2192 48000 Hz", 87s, std::nullopt},
        // Once a stream has run for a minute, a failure is news again.
        {false, gone, 87s + REPORT_AGAIN_AFTER, "Audio: " + gone},
        {true, "44100 Hz 6 ch s24 \u2192 48000 Hz", 200s, "Audio: capturing 44100 Hz 6 ch s24 \u2192 48000 Hz"},
    };
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        const Step& step = steps[i];
        if (step.opened)
            record_stream_opened(status, step.text, t0 + step.at);
        else
            record_failure(status, step.text, t0 + step.at);
        if (step.line) expected.push_back(*step.line);
        EXPECT_EQ(told.seen(), expected);
        const AudioStatus::Snapshot now = status.snapshot();
        if (step.opened) {
            EXPECT_EQ(now.status_text, step.text);
            EXPECT_EQ(now.last_error, std::nullopt);
        } else {
            EXPECT_EQ(now.last_error, step.text);
        }
    }
}

TEST(AudioStatusReport, TheRememberedFailuresAreBounded) {
    ReportedLines told;
    AudioStatus status(told.report());
    const Clock::time_point t0{};
    for (std::size_t i = 0; i <= REPORT_REMEMBERED_FAILURES; ++i)
        record_failure(status, "WASAPI loopback: failure " + std::to_string(i), t0);
    EXPECT_EQ(told.seen().size(), REPORT_REMEMBERED_FAILURES + 1);
    EXPECT_EQ(status.failures_told.size(), REPORT_REMEMBERED_FAILURES);
    // The newest is still known, the oldest was forgotten and is told again.
    record_failure(status, "WASAPI loopback: failure " + std::to_string(REPORT_REMEMBERED_FAILURES), t0);
    EXPECT_EQ(told.seen().size(), REPORT_REMEMBERED_FAILURES + 1);
    record_failure(status, "WASAPI loopback: failure 0", t0);
    EXPECT_EQ(told.seen().size(), REPORT_REMEMBERED_FAILURES + 2);
    // Without a report the status is kept all the same.
    AudioStatus quiet;
    record_failure(quiet, "WASAPI loopback: x", t0);
    record_stream_opened(quiet, "48000 Hz 2 ch f32", t0);
    EXPECT_EQ(quiet.snapshot().status_text, "48000 Hz 2 ch f32");
}

// What the sink received, behind the lock that the server's push would take.
struct RecordingSink {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<float> samples;
    std::size_t blocks = 0;
    bool filled = true;

    audio::AudioSink sink() {
        return audio::AudioSink{[this] { return filled; },
                                [this](std::span<const float> b) {
                                    std::lock_guard g(lock);
                                    samples.insert(samples.end(), b.begin(), b.end());
                                    ++blocks;
                                    changed.notify_all();
                                }};
    }
    std::size_t size() {
        std::lock_guard g(lock);
        return samples.size();
    }
    std::vector<float> take() {
        std::lock_guard g(lock);
        return std::exchange(samples, {});
    }
    // Waits until `count` more samples arrived after the call, and returns them.
    std::vector<float> collect(std::size_t count, std::chrono::milliseconds deadline = 5s) {
        std::unique_lock g(lock);
        samples.clear();
        changed.wait_for(g, deadline, [&] { return samples.size() >= count; });
        return std::exchange(samples, {});
    }
};

template <class P>
bool eventually(P predicate, std::chrono::milliseconds deadline = 5s) {
    const auto until = Clock::now() + deadline;
    while (Clock::now() < until) {
        if (predicate()) return true;
        std::this_thread::sleep_for(2ms);
    }
    return predicate();
}

// The tone's amplitude in the middle one of the span's windows of `window` frames (each a
// whole number of the tone's periods). A loaded machine that let the stream overrun its
// 200 ms buffer leaves a jump in the sine where frames were lost, which spoils only the window
// it falls in.
double steady_amplitude(std::span<const float> samples, std::size_t channel, double frequency, std::size_t window) {
    std::vector<double> each;
    for (std::size_t at = 0; at + 2 * window <= samples.size(); at += 2 * window)
        each.push_back(audio::tone_amplitude(samples.subspan(at, 2 * window), channel, frequency));
    if (each.empty()) return 0.0;
    std::nth_element(each.begin(), each.begin() + each.size() / 2, each.end());
    return each[each.size() / 2];
}

struct Loopback : ::testing::Test {
    std::shared_ptr<sim::SimAudioSystem> system = std::make_shared<sim::SimAudioSystem>();
    std::shared_ptr<sim::SimAudioSystem> before = sim::install_audio_system(system);
    RecordingSink recorded;
    ReportedLines told;
    std::shared_ptr<AudioStatus> status = std::make_shared<AudioStatus>(told.report());
    std::unique_ptr<LoopbackCapture> capture = std::make_unique<LoopbackCapture>(recorded.sink(), status);

    ~Loopback() override {
        capture->set_enabled(false);
        eventually([&] { return !capture->thread_alive(); });
        capture.reset();
        sim::install_audio_system(before);
    }

    void add(std::u16string id, WaveFormat f, std::vector<ChannelSignal> signals, bool make_default = true) {
        system->add_device(sim::SimAudioDevice{id, f, std::move(signals), Playing::sound});
        if (make_default) system->set_default(id);
    }
    std::optional<std::string> last_error() { return status->snapshot().last_error; }
    std::optional<std::string> status_text() { return status->snapshot().status_text; }
};

TEST_F(Loopback, A48kStereoFloatDeviceIsCopiedClamped) {
    // A level beyond full scale on the left, a quiet tone on the right.
    add(u"speakers", sim::wave_format_float(48000, 2), {{0.0, 1.0}, {1000.0, 0.25}});
    capture->set_enabled(true);
    const auto got = recorded.collect(2 * 9600);
    ASSERT_GE(got.size(), 2u * 9600);
    EXPECT_EQ(status_text(), "48000 Hz 2 ch f32");
    EXPECT_EQ(last_error(), std::nullopt);
    for (std::size_t i = 0; i < got.size(); i += 2) ASSERT_EQ(got[i], 1.0f);
    EXPECT_NEAR(steady_amplitude(std::span<const float>(got).first(2 * 9600), 1, 1000.0, 960), 0.25, 0.002);
    EXPECT_TRUE(status->snapshot().enabled);
}

TEST_F(Loopback, A44kFivePointOneDeviceIsMixedAndResampled) {
    // Centre only: 0.25 x 0.70710677 on both sides.
    add(u"surround", sim::wave_format_extensible(44100, 6, 24, 0x3F, false),
        {{}, {}, {1000.0, 0.25}, {50.0, 0.9}, {}, {}});
    capture->set_enabled(true);
    const auto got = recorded.collect(2 * 48000);
    ASSERT_GE(got.size(), 2u * 48000);
    EXPECT_EQ(status_text(), "44100 Hz 6 ch s24 \u2192 48000 Hz");
    const auto steady = std::span<const float>(got).subspan(2 * 4800, 2 * 38400);
    for (std::size_t ch = 0; ch < 2; ++ch) {
        EXPECT_NEAR(steady_amplitude(steady, ch, 1000.0, 960), 0.25 * 0.70710677, 0.003);
        EXPECT_LT(steady_amplitude(steady, ch, 50.0, 960), 0.002);  // the low-frequency channel is dropped
    }
}

TEST_F(Loopback, ADefaultSwitchReopensOnTheNewDeviceWithoutAnError) {
    add(u"first", sim::wave_format_float(48000, 2), {{440.0, 0.5}, {440.0, 0.5}});
    add(u"second", sim::wave_format_pcm(44100, 2, 16), {{660.0, 0.5}, {}}, false);
    capture->set_enabled(true);
    ASSERT_TRUE(eventually([&] { return recorded.size() > 0; }));
    const auto switched = Clock::now();
    system->set_default(u"second");
    ASSERT_TRUE(eventually([&] { return status_text() == "44100 Hz 2 ch s16 \u2192 48000 Hz"; }, 3s));
    EXPECT_LT(Clock::now() - switched, 1500ms);
    EXPECT_EQ(last_error(), std::nullopt);
    const auto got = recorded.collect(2 * 9600);
    const auto span = std::span<const float>(got).subspan(2 * 960, 2 * 7680);
    EXPECT_NEAR(steady_amplitude(span, 0, 660.0, 800), 0.5, 0.02);  // 800 frames: 11 periods
    EXPECT_LT(audio::channel_peak(span, 1), 1e-6f);
    EXPECT_EQ(system->peak_open_streams(), 1);
}

TEST_F(Loopback, ARemovedDeviceIsAnErrorAndCaptureResumesOnTheNextDefault) {
    add(u"usb", sim::wave_format_float(48000, 2), {{440.0, 0.5}, {440.0, 0.5}});
    capture->set_enabled(true);
    ASSERT_TRUE(eventually([&] { return recorded.size() > 0; }));
    system->remove_device(u"usb");
    // The engine's codes have no system message: the code alone.
    ASSERT_TRUE(eventually([&] { return last_error().has_value(); }));
    EXPECT_EQ(last_error(), "WASAPI loopback: 0x88890004");
    // Without a default device the retry fails with the system's text for "not found".
    ASSERT_TRUE(eventually([&] { return last_error() == "WASAPI loopback: Element not found. (0x80070490)"; }, 3s));
    add(u"speakers", sim::wave_format_float(48000, 2), {{0.0, 0.125}, {0.0, 0.125}});
    ASSERT_TRUE(eventually([&] { return !last_error().has_value(); }, 3s));
    const auto got = recorded.collect(2 * 960);
    ASSERT_GE(got.size(), 2u * 960);
    EXPECT_EQ(got.back(), 0.125f);
    // The log heard of the stream, of each failure once (however often the second one was
    // retried) and of the stream that came back.
    EXPECT_EQ(told.seen(),
              (std::vector<std::string>{"Audio: capturing 48000 Hz 2 ch f32", "Audio: WASAPI loopback: 0x88890004",
                                        "Audio: WASAPI loopback: Element not found. (0x80070490)",
                                        "Audio: capturing 48000 Hz 2 ch f32"}));
}

// A wait of one second by the clock in steps of 10 ms, as the retry waits: how long it
// really takes shows how late the loaded machine wakes its threads just now.
Clock::duration one_second_in_steps() {
    const auto start = Clock::now();
    const auto until = start + 1s;
    while (Clock::now() < until) std::this_thread::sleep_for(10ms);
    return Clock::now() - start;
}

TEST_F(Loopback, AnEightBitDeviceIsRefusedAndRetriedOnceASecond) {
    add(u"old", sim::wave_format_pcm(22050, 2, 8), {{440.0, 0.5}, {440.0, 0.5}});
    capture->set_enabled(true);
    ASSERT_TRUE(eventually([&] { return last_error().has_value(); }));
    EXPECT_EQ(last_error(), "WASAPI loopback: unsupported mix format (0x88890008)");
    // The times of the next three opens, beside the same run's own one-second waits.
    std::atomic<bool> measuring{true};
    Clock::duration longest_wait{};
    std::thread reference([&] {
        while (measuring.load()) longest_wait = std::max(longest_wait, one_second_in_steps());
    });
    // Each open is known to lie after the start of the last look that missed it and before
    // the end of the look that saw it: the spacing is at most the span from the one to the
    // other and at least the span between them, however late this thread looked.
    struct Open {
        Clock::time_point after, before;
    };
    std::vector<Open> opens;
    auto missed = Clock::now();
    int seen = system->calls(AudioCall::initialize);
    const auto until = missed + 10s;
    while (opens.size() < 3 && Clock::now() < until) {
        const auto look = Clock::now();
        const int n = system->calls(AudioCall::initialize);
        if (n != seen) {
            seen = n;
            opens.push_back({missed, Clock::now()});
        }
        missed = look;
        std::this_thread::sleep_for(1ms);
    }
    measuring.store(false);
    reference.join();
    ASSERT_EQ(opens.size(), 3u) << "the open is retried";
    for (std::size_t i = 1; i < opens.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_GE(opens[i].before - opens[i - 1].after, 950ms) << "a second's wait between tries";
        EXPECT_LE(opens[i].after - opens[i - 1].before, longest_wait + 250ms) << "no more than a second's wait";
    }
    EXPECT_EQ(recorded.size(), 0u);
    EXPECT_EQ(system->open_streams(), 0);  // every refused stream was released
}

TEST_F(Loopback, FailedCallsAndCallsThatMakeNoObjectAreRetried) {
    struct Case {
        AudioCall call;
        bool no_object;
        platform::HResult hr;
        std::string text;
    };
    const std::vector<Case> cases = {
        {AudioCall::create_enumerator, false, platform::HR_OUT_OF_MEMORY,
         "WASAPI loopback: Not enough memory resources are available to complete this operation. (0x8007000E)"},
        {AudioCall::activate, true, platform::HR_OK, "WASAPI loopback: Invalid pointer (0x80004003)"},
        {AudioCall::start, false, static_cast<platform::HResult>(0x8889FFFFu), "WASAPI loopback: 0x8889FFFF"},
        {AudioCall::get_buffer, false, platform::HR_FAIL, "WASAPI loopback: Unspecified error (0x80004005)"},
    };
    add(u"speakers", sim::wave_format_float(48000, 2), {{0.0, 0.5}, {0.0, 0.5}});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        capture->set_enabled(false);
        ASSERT_TRUE(eventually([&] { return !capture->thread_alive(); }));
        {
            std::lock_guard g(status->lock);
            status->last_error.reset();
        }
        if (c.no_object)
            system->yield_no_object(c.call, 1);
        else
            system->fail_calls(c.call, c.hr, 1);
        recorded.take();
        capture->set_enabled(true);
        ASSERT_TRUE(eventually([&] { return last_error().has_value(); }));
        EXPECT_EQ(last_error(), c.text);
        // The next pass, a second later, succeeds.
        ASSERT_TRUE(eventually([&] { return !last_error().has_value() && recorded.size() > 0; }, 3s));
    }
}

// The device makes one packet of 10 ms (441 frames at 44100 Hz) per 10 ms of the clock; each
// silent packet must become 10 ms at 48000 Hz, so the count of packets read fixes the count
// of samples, however late a loaded machine let the thread read them.
TEST_F(Loopback, SilentPacketsKeepTheStreamAt48000SamplesPerSecond) {
    add(u"quiet", sim::wave_format_float(44100, 2), {{440.0, 0.5}, {440.0, 0.5}});
    system->set_playing(u"quiet", Playing::silent);
    const auto start = Clock::now();
    capture->set_enabled(true);
    ASSERT_TRUE(eventually([&] { return recorded.size() >= 2 * 24000; }, 10s));
    capture->set_enabled(false);
    ASSERT_TRUE(eventually([&] { return !capture->thread_alive(); }));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const auto got = recorded.take();
    const int packets = system->calls(AudioCall::get_buffer);
    // The first packet's 441 frames give 478, the resampler keeping two for the next; each
    // later one gives 480.
    EXPECT_EQ(got.size() / 2, std::size_t(packets) * 480 - 2) << packets << " packets";
    EXPECT_LE(double(got.size()) / 2, 48000.0 * seconds + 480) << "never ahead of the clock";
    for (float s : got) ASSERT_EQ(s, 0.0f);  // the stale bytes behind the flag are not read

    // An idle device sends nothing at all: once the thread has looked twice (every block
    // before it pushed), twenty more looks find nothing.
    capture->set_enabled(true);
    ASSERT_TRUE(eventually([&] { return recorded.size() > 0; }));
    system->set_playing(u"quiet", Playing::idle);
    const int looked = system->calls(AudioCall::next_packet_size);
    ASSERT_TRUE(eventually([&] { return system->calls(AudioCall::next_packet_size) >= looked + 2; }));
    recorded.take();
    const int settled = system->calls(AudioCall::next_packet_size);
    ASSERT_TRUE(eventually([&] { return system->calls(AudioCall::next_packet_size) >= settled + 20; }));
    EXPECT_EQ(recorded.size(), 0u);
    EXPECT_EQ(last_error(), std::nullopt);
}

// The thread looks at its flag every 10 ms, so it is gone well within 100 ms. A loaded
// machine may hold it up once in a while: the best of a few tries must be within the bound,
// which a thread that missed its flag (waiting out a retry's second) never is.
TEST_F(Loopback, OffEndsTheThreadWithinAPollAlsoDuringARetryWait) {
    for (bool failing : {false, true}) {
        SCOPED_TRACE(failing ? "retry wait" : "capturing");
        if (failing)
            system->set_default(std::nullopt);
        else
            add(u"speakers", sim::wave_format_float(48000, 2), {{0.0, 0.5}, {0.0, 0.5}});
        Clock::duration best = Clock::duration::max();
        for (int attempt = 0; attempt < 5 && best >= 100ms; ++attempt) {
            {
                std::lock_guard g(status->lock);
                status->last_error.reset();
            }
            recorded.take();
            capture->set_enabled(true);
            if (failing)
                ASSERT_TRUE(eventually([&] { return last_error().has_value(); }));
            else
                ASSERT_TRUE(eventually([&] { return recorded.size() > 0; }));
            std::this_thread::sleep_for(50ms);
            const auto off = Clock::now();
            capture->set_enabled(false);
            ASSERT_TRUE(eventually([&] { return !capture->thread_alive(); }));
            best = std::min(best, Clock::now() - off);
            EXPECT_FALSE(status->snapshot().enabled);
            EXPECT_EQ(system->open_streams(), 0);
            EXPECT_EQ(system->com_initialized(), system->com_uninitialized());
        }
        EXPECT_LT(best, 100ms);
    }
}

TEST_F(Loopback, QuickSwitchesKeepOneThreadAndOneStream) {
    add(u"speakers", sim::wave_format_float(48000, 2), {{0.0, 0.5}, {0.0, 0.5}});
    const auto start = Clock::now();
    {
        // Holding the lock that every push takes, as the server does when it switches.
        std::lock_guard g(recorded.lock);
        for (int i = 0; i < 1000; ++i) capture->set_enabled(i % 2 == 0);
        capture->set_enabled(true);
    }
    EXPECT_LT(Clock::now() - start, 500ms);
    ASSERT_TRUE(eventually([&] { return recorded.size() >= 2 * 4800; }));
    EXPECT_LE(system->peak_open_streams(), 1);
    EXPECT_EQ(system->peak_com_threads(), 1);
    EXPECT_TRUE(capture->thread_alive());
    // And the thread really is one: a second burst while it captures changes nothing.
    for (int i = 0; i < 200; ++i) capture->set_enabled(i % 2 == 0);
    capture->set_enabled(true);
    recorded.take();
    ASSERT_TRUE(eventually([&] { return recorded.size() >= 2 * 4800; }));
    EXPECT_LE(system->peak_open_streams(), 1);
    EXPECT_EQ(system->peak_com_threads(), 1);
}

TEST_F(Loopback, AThreadThatCannotStartIsRecordedAndTheNextSwitchTriesAgain) {
    add(u"speakers", sim::wave_format_float(48000, 2), {{0.0, 0.5}, {0.0, 0.5}});
    int attempts = 0;
    LoopbackCapture failing(recorded.sink(), status, [&](const std::string& name, std::function<void()> body) {
        EXPECT_EQ(name, "sv-winaudio");
        if (++attempts == 1) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        audio::default_thread_launcher()(name, std::move(body));
    });
    failing.set_enabled(true);
    EXPECT_FALSE(failing.thread_alive());
    ASSERT_TRUE(last_error().has_value());
    EXPECT_EQ(last_error()->rfind("WASAPI loopback: the capture thread could not start: ", 0), 0u);
    failing.set_enabled(false);
    failing.set_enabled(true);
    EXPECT_EQ(attempts, 2);
    ASSERT_TRUE(eventually([&] { return recorded.size() > 0; }));
    failing.set_enabled(false);
    ASSERT_TRUE(eventually([&] { return !failing.thread_alive(); }));
}

// A failed CoInitializeEx is not the end: the passes go on, and work once the thread reaches
// COM otherwise, through the process's multithreaded apartment that start-up holds. Without
// one the enumerator is refused, and that is recorded and retried like any failed pass.
TEST_F(Loopback, ACoInitializeFailureIsIgnored) {
    add(u"speakers", sim::wave_format_float(48000, 2), {{0.0, 0.5}, {0.0, 0.5}});
    for (const bool process_apartment : {false, true}) {
        SCOPED_TRACE(process_apartment ? "with the process's apartment" : "without an apartment");
        platform::process_setup_sim::reset();
        if (process_apartment) {
            ASSERT_EQ(platform::increment_mta_usage(), platform::HR_OK);
        }
        const int joined = system->com_initialized();
        system->fail_calls(AudioCall::co_initialize, platform::HR_OUT_OF_MEMORY, 1);
        capture->set_enabled(true);
        if (process_apartment) {
            ASSERT_TRUE(eventually([&] { return recorded.size() > 0; }));
            EXPECT_EQ(last_error(), std::nullopt);
        } else {
            ASSERT_TRUE(eventually([&] { return last_error().has_value(); }));
            EXPECT_EQ(last_error(), "WASAPI loopback: CoInitialize has not been called. (0x800401F0)");
            EXPECT_EQ(recorded.size(), 0u);
            EXPECT_EQ(system->calls(AudioCall::default_endpoint), 0);
        }
        capture->set_enabled(false);
        ASSERT_TRUE(eventually([&] { return !capture->thread_alive(); }));
        EXPECT_EQ(system->com_initialized(), joined);
        EXPECT_EQ(system->com_uninitialized(), joined);
    }
    platform::process_setup_sim::reset();
}

}  // namespace
}  // namespace sv::winaudio
