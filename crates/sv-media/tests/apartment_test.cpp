// Encoder opens and closes happen outside a single-threaded COM apartment, whichever thread
// asks for them: hevc_mf's open is refused in such an apartment, and its close would undo it.
#include "sv-media/encoder_probe.hpp"
#include "sv-media/ffmpeg_encoder.hpp"
#include "sv-media/ffmpeg_glue.hpp"
#include "sv-media-testing/fake_glue.hpp"
#include "sv-platform/process_setup.hpp"
#include "sv-platform/process_setup_sim.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace apartment_test {
namespace {

using namespace sv::media;
namespace sim = sv::platform::process_setup_sim;

// The calling thread in a single-threaded apartment, as the tray's thread is.
struct InSingleThreadedApartment {
    InSingleThreadedApartment() {
        sim::reset();
        EXPECT_EQ(sv::platform::initialize_single_threaded_apartment(), sv::platform::HR_OK);
    }
    ~InSingleThreadedApartment() { sim::reset(); }
};

EncoderRequest mf_request() {
    EncoderRequest r;
    r.backends = {EncoderBackend::MediaFoundation};
    r.width = 64;
    r.height = 32;
    r.fps = 60;
    r.kbps = 3000;
    return r;
}

TEST(EncoderApartment, MediaFoundationOpensAndClosesFromASingleThreadedThread) {
    InSingleThreadedApartment sta;
    ASSERT_TRUE(sv::platform::thread_in_single_threaded_apartment());
    auto glue = std::make_shared<sv::media::testing::ScriptedGlue>(sv::media::testing::mf_like());
    {
        auto encoder = ffmpeg_encoder_try_open(mf_request(), glue);
        ASSERT_TRUE(encoder) << "refused: " << encoder.error().text();
        // A reopen (a bitrate change without live bitrate) on this thread too.
        ASSERT_TRUE((*encoder)->set_bitrate(2000));
        const std::vector<std::uint8_t> y(64 * 32, 16), uv(64 * 16, 128);
        ASSERT_TRUE((*encoder)->encode(EncoderInput::nv12(y, uv), 0, false));
        EXPECT_EQ(glue->record()->opened_names.size(), 2u);
    }
    EXPECT_EQ(glue->record()->open_refusals, 0u);
    EXPECT_EQ(glue->record()->alive, 0);
    EXPECT_EQ(glue->record()->closes_in_sta, 0u) << "no close on the single-threaded thread";
    EXPECT_EQ(glue->record()->com_unbalanced, 0u) << "each handle closed on the thread that opened it";
    EXPECT_TRUE(sv::platform::thread_in_single_threaded_apartment()) << "the caller's apartment is untouched";
}

// hevc_mf joins COM on the thread that opens it and leaves it on the one that closes it
// (mf_utils.c, init_com_mf and uninit_com_mf): an encoder opened for a single-threaded caller
// and let go on another thread is still closed where it was opened, and one opened on a thread
// of its own is closed there, never handed to another.
TEST(EncoderApartment, MediaFoundationIsClosedOnTheThreadThatOpenedIt) {
    auto glue = std::make_shared<sv::media::testing::ScriptedGlue>(sv::media::testing::mf_like());
    {
        InSingleThreadedApartment sta;
        auto encoder = ffmpeg_encoder_try_open(mf_request(), glue);
        ASSERT_TRUE(encoder) << "refused: " << encoder.error().text();
        std::thread([moved = std::move(*encoder)]() mutable { moved.reset(); }).join();
    }
    EXPECT_EQ(glue->record()->alive, 0);
    std::thread([&] {
        auto encoder = ffmpeg_encoder_try_open(mf_request(), glue);
        ASSERT_TRUE(encoder) << "refused: " << encoder.error().text();
        ASSERT_TRUE((*encoder)->set_bitrate(2000));  // a reopen, on this thread too
        const std::vector<std::uint8_t> y(64 * 32, 16), uv(64 * 16, 128);
        ASSERT_TRUE((*encoder)->encode(EncoderInput::nv12(y, uv), 0, false));
    }).join();
    EXPECT_EQ(glue->record()->opened_names.size(), 3u);
    EXPECT_EQ(glue->record()->alive, 0);
    EXPECT_EQ(glue->record()->com_unbalanced, 0u);
}

TEST(EncoderApartment, WorkRunsHereOutsideASingleThreadedApartmentAndOnAThreadOfItsOwnInside) {
    sim::reset();
    const auto here = std::this_thread::get_id();
    std::thread::id ran;
    bool in_sta = true;
    run_outside_single_threaded_apartment([&] {
        ran = std::this_thread::get_id();
        in_sta = sv::platform::thread_in_single_threaded_apartment();
    });
    EXPECT_EQ(ran, here);
    EXPECT_FALSE(in_sta);

    InSingleThreadedApartment sta;
    run_outside_single_threaded_apartment([&] {
        ran = std::this_thread::get_id();
        in_sta = sv::platform::thread_in_single_threaded_apartment();
    });
    EXPECT_NE(ran, here);
    EXPECT_FALSE(in_sta);
    EXPECT_THROW(run_outside_single_threaded_apartment([] { throw std::runtime_error("inside"); }), std::runtime_error);
}

// A 4:4:4 refusal that FFmpeg says nothing of is the format's: the encoder is there (the probe
// stops at the first encoder that opens for 4:2:0, so it may never be asked for 4:2:0 itself).
// What FFmpeg said, any 4:2:0 refusal, and an encoder this FFmpeg lacks tell that it is not.
TEST(ProbeLines, OnlyARefusalThatTellsTheEncoderIsNotThereCounts) {
    using sv::media::EncoderBackend;
    EXPECT_FALSE(probe_failure_tells_absence(EncoderBackend::Kvazaar, true, ""));
    EXPECT_TRUE(probe_failure_tells_absence(EncoderBackend::Kvazaar, false, ""));
    EXPECT_TRUE(probe_failure_tells_absence(EncoderBackend::Nvenc, true, "Cannot load libcuda.so.1"));
    EXPECT_TRUE(probe_failure_tells_absence(EncoderBackend::Nvenc, false, ""));
    // Neither build's FFmpeg has VideoToolbox (Apple's alone).
    EXPECT_TRUE(probe_failure_tells_absence(EncoderBackend::VideoToolbox, true, ""));
    if (sv::media::hevc_glue_has_encoder("hevc_nvenc")) {
        EXPECT_FALSE(probe_failure_tells_absence(EncoderBackend::Nvenc, true, ""));
    }
}

}  // namespace
}  // namespace apartment_test
