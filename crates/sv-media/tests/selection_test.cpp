// Selection and probing over this machine's real encoders: the hardware names fail as they do
// here, Kvazaar opens, and libx265 stands in for a hardware 4:4:4 encoder where a test says so.
#include "sv-media/encoder.hpp"
#include "sv-media/testing.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace sv::media;
using sv::media::testing::EncoderNameOverride;
using Info = std::array<std::uint8_t, 4>;

// Held as a vector because the request takes its backends as one, and so that the list a probe
// hands back can be compared with it whole.
const std::vector<EncoderBackend> WINDOWS(WINDOWS_BACKENDS.begin(), WINDOWS_BACKENDS.end());

// A small request that differs between tests only in its backends, their order and the 4:4:4 wish.
// Fields not set here keep the defaults of EncoderRequest.
EncoderRequest request_over(std::vector<EncoderBackend> backends, bool want_444) {
    EncoderRequest r;
    r.backends = std::move(backends);
    r.width = 64;
    r.height = 48;
    r.fps = 30;
    r.kbps = 2000;
    r.want_444 = want_444;
    return r;
}

TEST(SelectVideoEncoder, EmptyListOpensNothing) {
    // With nothing to try, no attempt leaves an error behind, so NoEncoder has to be the result
    // selection starts from, whether or not 4:4:4 is wanted.
    for (bool want_444 : {false, true}) {
        auto e = select_video_encoder(request_over({}, want_444));
        ASSERT_FALSE(e);
        EXPECT_EQ(e.error().code, MediaErrorCode::NoEncoder);
        // The text is pinned word for word, so rewording the message means changing this line too.
        EXPECT_EQ(e.error().text(), "nessun codificatore HEVC utilizzabile");
    }
}

TEST(SelectVideoEncoder, FallsThroughTheHardwareNamesToKvazaar) {
    for (bool want_444 : {false, true}) {
        auto e = select_video_encoder(request_over(WINDOWS, want_444));
        ASSERT_TRUE(e) << e.error().text();
        // Both rounds must give the same four bytes: a 4:4:4 wish that nothing meets ends in the
        // same Kvazaar 4:2:0 stream as a plain request.
        EXPECT_EQ((*e)->info().bytes(), (Info{0, 0, 0, 5})) << want_444;
    }
    // The sole backend fails the 4:4:4 pass, so it must be tried again for 4:2:0 and not be struck
    // off after one failure.
    auto only = select_video_encoder(request_over({EncoderBackend::Kvazaar}, true));
    ASSERT_TRUE(only);
    EXPECT_EQ((*only)->info().bytes(), (Info{0, 0, 0, 5}));
}

TEST(SelectVideoEncoder, HardwareOnlyListReportsNoEncoder) {
    // Missing names (6) and failed opens (5 or 8) are all reported as 1.
    for (const auto& list : {std::vector<EncoderBackend>{EncoderBackend::Nvenc, EncoderBackend::Amf},
                             std::vector<EncoderBackend>{EncoderBackend::MediaFoundation},
                             std::vector<EncoderBackend>{EncoderBackend::Qsv, EncoderBackend::VideoToolbox}}) {
        auto e = select_video_encoder(request_over(list, false));
        ASSERT_FALSE(e);
        EXPECT_EQ(e.error().code, MediaErrorCode::NoEncoder);
    }
}

TEST(SelectVideoEncoder, ABadSizeOnTheLastBackendIsReportedAsItIs) {
    auto r = request_over({EncoderBackend::Nvenc, EncoderBackend::Kvazaar}, false);
    // Only the width is spoiled. Nvenc fails first for its own reason, then Kvazaar refuses the
    // size, and that later error replaces the earlier one.
    r.width = 15;
    auto e = select_video_encoder(r);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().code, MediaErrorCode::Mismatch);

    // The last error decides: a bad size before a missing encoder is reported as 1.
    r.backends = {EncoderBackend::Kvazaar, EncoderBackend::Amf};
    // The request still has width 15, so only the new order of backends changes the error.
    auto last_missing = select_video_encoder(r);
    ASSERT_FALSE(last_missing);
    EXPECT_EQ(last_missing.error().code, MediaErrorCode::NoEncoder);
}

TEST(SelectVideoEncoder, A444PassRunsBeforeThe420PassOverTheWholeList) {
    // A named local, so that it lives until the end of the test: both selections below need Amf to
    // mean libx265.
    EncoderNameOverride x265(EncoderBackend::Amf, "libx265");
    // Kvazaar comes first but cannot do 4:4:4: the later Amf wins in 4:4:4.
    auto e =
        select_video_encoder(request_over({EncoderBackend::Kvazaar, EncoderBackend::Nvenc, EncoderBackend::Amf}, true));
    ASSERT_TRUE(e) << e.error().text();
    // The 4:4:4 pass goes Kvazaar (no), Nvenc (no), Amf (opens) and stops there. Trying both
    // formats on each backend in turn would have stopped at Kvazaar with {0, 0, 0, 5}.
    EXPECT_EQ((*e)->info().bytes(), (Info{1, 0, 1, 2}));

    // Without 4:4:4 wanted, libx265 (no NV12) does not open and Kvazaar does.
    auto plain = select_video_encoder(request_over({EncoderBackend::Amf, EncoderBackend::Kvazaar}, false));
    ASSERT_TRUE(plain);
    EXPECT_EQ((*plain)->info().bytes(), (Info{0, 0, 0, 5}));
}

TEST(TryOpenEncoder, GivesTheInfoOfWhatOpened) {
    auto info = try_open_encoder(WINDOWS, true, false);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->bytes(), (Info{0, 0, 0, 5}));
    // A 4:4:4 try falls back to 4:2:0 when nothing does 4:4:4.
    auto fallback = try_open_encoder(WINDOWS, true, true);
    ASSERT_TRUE(fallback);
    // Success alone does not prove 4:4:4; a caller that needs it must look at this field.
    EXPECT_FALSE(fallback->yuv444);
    auto none = try_open_encoder(std::vector<EncoderBackend>{EncoderBackend::Amf}, true, false);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().code, MediaErrorCode::NoEncoder);
}

TEST(ProbeEncoderFormats, NoHardwareMeansKvazaarAnd420Only) {
    auto probe = probe_encoder_formats(WINDOWS, true);
    ASSERT_TRUE(probe) << probe.error().text();
    EXPECT_EQ(probe->formats, (std::vector<ChromaFormat>{ChromaFormat::Yuv420}))
        << "a 4:4:4 try that fell back to 4:2:0 must not advertise 4:4:4";
    EXPECT_EQ(probe->backend_420, EncoderBackend::Kvazaar);
    EXPECT_EQ(probe->backend_444, std::nullopt);
    // The probe carries its own inputs, the backend list and the software flag, unchanged in its
    // result.
    EXPECT_EQ(probe->backends, WINDOWS);
    EXPECT_TRUE(probe->allow_software);
}

TEST(ProbeEncoderFormats, A444EncoderIsListedFirst) {
    EncoderNameOverride x265(EncoderBackend::Nvenc, "libx265");
    // The false comes back as allow_software below, yet it does not keep Kvazaar from being found
    // for 4:2:0.
    auto probe = probe_encoder_formats(WINDOWS, false);
    ASSERT_TRUE(probe) << probe.error().text();
    // Vector equality also checks the order, so 4:4:4 must come before 4:2:0.
    EXPECT_EQ(probe->formats, (std::vector<ChromaFormat>{ChromaFormat::Yuv444, ChromaFormat::Yuv420}));
    EXPECT_EQ(probe->backend_444, EncoderBackend::Nvenc) << "the stream's 4:4:4 encoder starts from it";
    // The two formats may come from different backends: libx265 under the Nvenc name takes no
    // NV12, so 4:2:0 falls through to Kvazaar.
    EXPECT_EQ(probe->backend_420, EncoderBackend::Kvazaar);
    EXPECT_FALSE(probe->allow_software);
}

TEST(ProbeEncoderFormats, NothingOpensMeansTheProbeFails) {
    // Passing true does not add a software encoder by itself: Kvazaar is not in the list, so
    // nothing opens.
    auto probe = probe_encoder_formats(std::vector<EncoderBackend>{EncoderBackend::Nvenc, EncoderBackend::Amf}, true);
    ASSERT_FALSE(probe);
    EXPECT_EQ(probe.error().code, MediaErrorCode::NoEncoder);
    auto empty = probe_encoder_formats({}, true);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().code, MediaErrorCode::NoEncoder);
}

}  // namespace
