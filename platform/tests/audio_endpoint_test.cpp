#include "sv-platform/audio_endpoint.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <thread>

#include "sv-platform/audio_endpoint_sim.hpp"
#include "sv-platform/process_setup.hpp"
#include "sv-platform/process_setup_sim.hpp"

namespace sv::platform {
namespace {

using namespace std::chrono_literals;
using sim::AudioCall;

TEST(HResultText, MessageAndCodeOrTheCodeAlone) {
    EXPECT_EQ(hresult_text(HR_NOT_FOUND), "Element not found. (0x80070490)");
    EXPECT_EQ(hresult_text(HR_AUDCLNT_DEVICE_INVALIDATED), "0x88890004");
    EXPECT_EQ(hresult_text_with("unsupported mix format", HR_AUDCLNT_UNSUPPORTED_FORMAT),
              "unsupported mix format (0x88890008)");
    EXPECT_EQ(hresult_text_with("", static_cast<HResult>(0x0000ABCDu)), "0x0000ABCD");
    EXPECT_EQ(hresult_hex(static_cast<HResult>(0xFFFFFFFFu)), "0xFFFFFFFF");
}

struct SimFixture : ::testing::Test {
    std::shared_ptr<sim::SimAudioSystem> system = std::make_shared<sim::SimAudioSystem>();
    std::shared_ptr<sim::SimAudioSystem> before = sim::install_audio_system(system);
    // The test's thread joins COM as the capture thread does.
    SimFixture() {
        process_setup_sim::reset();
        EXPECT_EQ(com_initialize_multithreaded(), HR_OK);
    }
    ~SimFixture() override {
        com_uninitialize();
        process_setup_sim::reset();
        sim::install_audio_system(before);
    }

    void add(std::u16string id, WaveFormat f, std::vector<sim::ChannelSignal> s = {}) {
        system->add_device(sim::SimAudioDevice{id, f, std::move(s), sim::Playing::sound});
        system->set_default(id);
    }

    struct Open {
        std::unique_ptr<AudioClient> client;
        std::unique_ptr<AudioCaptureClient> capture;
    };
    Open open() {
        auto e = create_audio_device_enumerator();
        EXPECT_TRUE(e && *e);
        auto d = (*e)->default_render_endpoint();
        EXPECT_TRUE(d && *d);
        auto c = (*d)->activate_audio_client();
        EXPECT_TRUE(c && *c);
        auto f = (*c)->mix_format();
        EXPECT_TRUE(f && *f);
        EXPECT_EQ((*c)->initialize(AUDIO_SHAREMODE_SHARED, AUDIO_STREAMFLAGS_LOOPBACK, 2'000'000, 0, **f), HR_OK);
        auto cap = (*c)->capture_client();
        EXPECT_TRUE(cap && *cap);
        EXPECT_EQ((*c)->start(), HR_OK);
        return Open{std::move(*c), std::move(*cap)};
    }
};

// Runs `body` on a thread of its own, which starts outside any apartment.
template <class F>
void on_new_thread(F&& body) {
    std::thread(std::forward<F>(body)).join();
}

// CoCreateInstance of the enumerator needs an apartment the calling thread reaches.
TEST_F(SimFixture, TheEnumeratorIsRefusedOnAThreadOutsideCom) {
    add(u"speakers", sim::wave_format_float(48000, 2));
    auto made = [] {
        auto e = create_audio_device_enumerator();
        return e ? HR_OK : e.error();
    };
    on_new_thread([&] {
        EXPECT_EQ(made(), HR_NOT_INITIALIZED);
        EXPECT_EQ(hresult_text(made()), "CoInitialize has not been called. (0x800401F0)");
        // Joined twice, it stays in the apartment until the second CoUninitialize.
        EXPECT_EQ(com_initialize_multithreaded(), HR_OK);
        EXPECT_EQ(com_initialize_multithreaded(), HR_FALSE);
        EXPECT_EQ(made(), HR_OK);
        com_uninitialize();
        EXPECT_EQ(made(), HR_OK);
        com_uninitialize();
        EXPECT_EQ(made(), HR_NOT_INITIALIZED);
    });
    on_new_thread([&] {
        // A thread in a single-threaded apartment cannot join the other one, but has COM.
        EXPECT_EQ(initialize_single_threaded_apartment(), HR_OK);
        EXPECT_EQ(com_initialize_multithreaded(), HR_CHANGED_MODE);
        EXPECT_EQ(made(), HR_OK);
    });
    // The process's multithreaded apartment serves every thread that joined none.
    ASSERT_EQ(increment_mta_usage(), HR_OK);
    on_new_thread([&] { EXPECT_EQ(made(), HR_OK); });
    // The failed joins were not counted as CoInitializeEx successes.
    EXPECT_EQ(system->com_initialized(), 3);
}

TEST_F(SimFixture, NoDefaultDeviceIsElementNotFound) {
    auto e = create_audio_device_enumerator();
    ASSERT_TRUE(e);
    auto d = (*e)->default_render_endpoint();
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error(), HR_NOT_FOUND);
}

TEST_F(SimFixture, PacketsOfTenMillisecondsCarryTheSignalInTheMixFormat) {
    add(u"dev", sim::wave_format_extensible(48000, 2, 16, 0x3, false), {{0.0, 0.5}, {0.0, -0.25}});
    const auto opening = std::chrono::steady_clock::now();
    Open o = open();
    EXPECT_EQ(system->open_streams(), 1);
    // The first packet is due 10 ms after the start.
    std::uint32_t size = 0;
    const auto until = opening + 5s;
    while (std::chrono::steady_clock::now() < until) {
        auto s = o.capture->next_packet_size();
        ASSERT_TRUE(s);
        if ((size = *s) != 0) break;
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(size, 480u);
    auto p = o.capture->get_buffer();
    const auto read_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(p);
    ASSERT_EQ(p->frames, 480u);
    // Read within the stream's 200 ms nothing was lost (a thread held up longer than that by a
    // loaded machine rightly finds the discontinuity flag).
    if (read_at - opening < 190ms) {
        EXPECT_EQ(p->flags, 0u);
    } else {
        EXPECT_EQ(p->flags & ~AUDIO_BUFFERFLAGS_DATA_DISCONTINUITY, 0u);
    }
    std::int16_t first[2];
    std::memcpy(first, p->data, 4);
    EXPECT_EQ(first[0], 16384);
    EXPECT_EQ(first[1], -8192);
    EXPECT_EQ(o.capture->release_buffer(480), HR_OK);
    o.client.reset();
    EXPECT_EQ(system->open_streams(), 0);
    EXPECT_EQ(system->peak_open_streams(), 1);
}

TEST_F(SimFixture, AnUndrainedStreamLosesItsOldestFramesAndSaysSo) {
    add(u"dev", sim::wave_format_float(48000, 2));
    Open o = open();
    std::this_thread::sleep_for(300ms);
    const auto drain_start = std::chrono::steady_clock::now();
    auto p = o.capture->get_buffer();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->flags & AUDIO_BUFFERFLAGS_DATA_DISCONTINUITY, AUDIO_BUFFERFLAGS_DATA_DISCONTINUITY);
    ASSERT_EQ(o.capture->release_buffer(p->frames), HR_OK);
    // About 200 ms stay to be drained, not 300.
    std::uint32_t frames = 0;
    bool first = true;
    while (o.capture->next_packet_size().value_or(0) > 0) {
        const auto asked_at = std::chrono::steady_clock::now();
        auto q = o.capture->get_buffer();
        ASSERT_TRUE(q);
        // The flag is told once. Only a stall of this thread longer than a packet (10 ms)
        // could overrun the stream again before the next read, so the check holds when the
        // read came promptly, as it does on a machine that is not overloaded.
        if (first && asked_at - drain_start < 5ms) {
            EXPECT_EQ(q->flags, 0u);
        }
        first = false;
        frames += q->frames;
        ASSERT_EQ(o.capture->release_buffer(q->frames), HR_OK);
    }
    const auto drain_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - drain_start);
    EXPECT_LE(frames + p->frames, 48u * (210 + std::uint32_t(drain_ms.count())));
}

TEST_F(SimFixture, SilentAndIdleDevices) {
    add(u"dev", sim::wave_format_float(44100, 2), {{440, 0.5}, {440, 0.5}});
    system->set_playing(u"dev", sim::Playing::silent);
    Open o = open();
    std::this_thread::sleep_for(20ms);
    auto p = o.capture->get_buffer();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->frames, 441u);
    EXPECT_EQ(p->flags & AUDIO_BUFFERFLAGS_SILENT, AUDIO_BUFFERFLAGS_SILENT);
    ASSERT_EQ(o.capture->release_buffer(p->frames), HR_OK);
    system->set_playing(u"dev", sim::Playing::idle);
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(o.capture->next_packet_size().value_or(99), 0u);
}

TEST_F(SimFixture, RemovalInvalidatesTheStreamAndInjectedFailuresComeOnce) {
    add(u"dev", sim::wave_format_float(48000, 2));
    Open o = open();
    system->remove_device(u"dev");
    auto size = o.capture->next_packet_size();
    ASSERT_FALSE(size);
    EXPECT_EQ(size.error(), HR_AUDCLNT_DEVICE_INVALIDATED);

    add(u"other", sim::wave_format_float(48000, 2));
    system->fail_calls(AudioCall::create_enumerator, HR_OUT_OF_MEMORY);
    auto failed = create_audio_device_enumerator();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), HR_OUT_OF_MEMORY);
    const int activations = system->calls(AudioCall::activate);
    system->yield_no_object(AudioCall::activate);
    auto e = create_audio_device_enumerator();
    ASSERT_TRUE(e);
    auto d = (*e)->default_render_endpoint();
    ASSERT_TRUE(d);
    auto none = (*d)->activate_audio_client();
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, nullptr);
    auto some = (*d)->activate_audio_client();
    ASSERT_TRUE(some);
    EXPECT_NE(*some, nullptr);
    EXPECT_EQ(system->calls(AudioCall::activate), activations + 2);
}

}  // namespace
}  // namespace sv::platform
