// The CPU encode sink: which picture form each encoder layout gets (checked against the
// conversions themselves), refusals, reuse of the converted planes, and the builder's encoder
// request and backend list, over fakes and over the real Kvazaar encoder.
#include "sv-capture/sinks.hpp"

#include <gtest/gtest.h>

#include <set>

#include "pipeline_test_support.hpp"
#include "sv-capture/yuv.hpp"

namespace sv::capture {
namespace {

using namespace test;

// Real conversion times are never negative, so a duration still equal to this after a push shows
// that the sink did not write its output argument.
constexpr std::chrono::nanoseconds UNSET{-12345};

// The fake encoder and the test share the log, so calls can be read back after a push. The encoder
// pointer does not own anything: the sink holds the encoder, and the pointer is good only while
// the sink lives.
struct SinkWithLog {
    std::shared_ptr<EncoderLog> log = std::make_shared<EncoderLog>();
    FakeEncoder* encoder = nullptr;
    std::unique_ptr<CpuEncodeSink> sink;

    explicit SinkWithLog(EncoderInfo info) {
        auto e = std::make_unique<FakeEncoder>(info, log);
        // The raw pointer has to be taken before the move on the next line, which leaves e null.
        encoder = e.get();
        sink = std::make_unique<CpuEncodeSink>(std::move(e));
    }
};

TEST(CpuEncodeSink, EachMemoryLayoutGetsItsConversion) {
    struct Case {
        InputLayout layout;
        bool nv12;
    };
    // Vuyx is a packed layout, yet it is expected to arrive through the same planar 4:4:4 call as
    // Planar444. Only Nv12 takes the two-plane path.
    const Case cases[] = {{InputLayout::Nv12, true}, {InputLayout::Planar444, false}, {InputLayout::Vuyx, false}};
    // Odd sizes: the NV12 chroma covers the half-filled last column and row.
    const std::uint32_t w = 37, h = 21;
    const CaptureFrame frame = pattern_frame(w, h, 5, 1000);
    const auto& pixels = *frame.cpu()->pixels;
    // The expected planes come from calling the conversions directly, so this checks which
    // conversion the sink picks and not the colour arithmetic. At 37x21, 4:2:0 needs 19x11 chroma
    // samples, both halves rounded up.
    const auto nv12 = bgra_to_nv12(pixels, w, h, 4 * w);
    const auto i444 = bgra_to_i444(pixels, w, h, 4 * w);

    for (const Case& c : cases) {
        SinkWithLog s({!c.nv12, false, c.layout, B::Nvenc});
        std::chrono::nanoseconds conversion = UNSET;
        auto r = s.sink->push(frame, 777, true, conversion);
        ASSERT_TRUE(r) << static_cast<int>(c.layout);
        ASSERT_EQ(r->size(), 1u);
        EXPECT_EQ((*r)[0].pts, 777);
        EXPECT_GE(conversion.count(), 0) << "written and never negative";

        ASSERT_EQ(s.log->calls.size(), 1u);
        const test::EncodeCall& call = s.log->calls[0];
        EXPECT_EQ(call.nv12, c.nv12);
        EXPECT_EQ(call.pts, 777);
        EXPECT_TRUE(call.force_keyframe);
        // u_or_uv holds interleaved chroma for NV12 and U alone for 4:4:4, so v is compared only
        // in the second case.
        if (c.nv12) {
            EXPECT_EQ(call.y, nv12.y_plane);
            EXPECT_EQ(call.u_or_uv, nv12.uv_plane);
        } else {
            EXPECT_EQ(call.y, i444.y);
            EXPECT_EQ(call.u_or_uv, i444.u);
            EXPECT_EQ(call.v, i444.v);
        }
    }
}

TEST(CpuEncodeSink, WarmPlanesAreReusedFromFrameToFrame) {
    for (const InputLayout layout : {InputLayout::Nv12, InputLayout::Planar444}) {
        // One sink serves all four pushes, since the converted planes can only be reused within
        // the same sink. The frame size stays at 64x32 so that nothing calls for a new allocation.
        SinkWithLog s({layout != InputLayout::Nv12, false, layout, B::Kvazaar});
        std::chrono::nanoseconds conversion{};
        for (std::uint64_t i = 0; i < 4; ++i)
            ASSERT_TRUE(s.sink->push(pattern_frame(64, 32, i, i), 1, false, conversion));
        ASSERT_EQ(s.log->calls.size(), 4u);
        for (std::size_t i = 1; i < 4; ++i) {
            // y_data is the address the encoder was handed, while y is the content logged for that
            // call. Equal addresses with different contents mean the buffer was refilled in place.
            EXPECT_EQ(s.log->calls[i].y_data, s.log->calls[0].y_data)
                << "frame " << i << " converted into fresh storage";
            // Guards the address check above: a sink that skipped the conversion and resent the
            // old planes would also keep its address.
            EXPECT_NE(s.log->calls[i].y, s.log->calls[i - 1].y) << "the moving pattern changes the picture";
        }
    }
}

TEST(CpuEncodeSink, RefusesWhatItCannotConvertWithCode4) {
    const CaptureFrame good = pattern_frame(16, 8, 0, 0);
    // 511 bytes, one short of the 512 that 16x8 pixels at four bytes each take, so a size check
    // that is off by one lets it through and fails here.
    auto short_pixels = std::make_shared<PixelBuffer>(16 * 8 * 4 - 1);
    const CaptureFrame truncated(CpuFrame{short_pixels, 0, 16, 8, 0});
    const CaptureFrame no_pixels(CpuFrame{nullptr, 0, 16, 8, 0});
    const CaptureFrame texture(TextureFrame{nullptr, 16, 8, 16, 8, 0});

    struct Case {
        const char* name;
        InputLayout layout;
        const CaptureFrame* frame;
    };
    // The first case pairs a valid frame with a texture layout, so only the layout can cause the
    // refusal. The other four pair a usable memory layout with a bad frame. The cases point at the
    // frames above and do not copy them.
    const Case cases[] = {{"texture-layout encoder", InputLayout::Texture, &good},
                          {"pixels shorter than the size", InputLayout::Nv12, &truncated},
                          {"4:4:4 from short pixels", InputLayout::Planar444, &truncated},
                          {"no pixel buffer", InputLayout::Nv12, &no_pixels},
                          {"a texture frame", InputLayout::Nv12, &texture}};
    for (const Case& c : cases) {
        SinkWithLog s({false, false, c.layout, B::Nvenc});
        std::chrono::nanoseconds conversion = UNSET;
        auto r = s.sink->push(*c.frame, 1, false, conversion);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().code, MediaErrorCode::Mismatch) << c.name;
        EXPECT_EQ(r.error().text(), "immagine diversa dalla configurazione del codificatore");
        EXPECT_EQ(conversion, UNSET) << c.name << ": no conversion time without a conversion";
        EXPECT_TRUE(s.log->calls.empty()) << c.name << ": nothing reaches the encoder";
    }
}

TEST(CpuEncodeSink, EncoderResultsPassThroughAndTheSinkStaysUsable) {
    SinkWithLog s({false, true, InputLayout::Nv12, B::Qsv});
    // The bytes follow the order of the initializer above: 4:4:4 off, the second flag on, then the
    // layout and the backend.
    EXPECT_EQ(s.sink->info().bytes(), (Info{0, 1, 0, 1}));
    s.encoder->fail_encode = MediaError{MediaErrorCode::CodecFailure};
    std::chrono::nanoseconds conversion = UNSET;
    auto failed = s.sink->push(pattern_frame(16, 16, 0, 0), 5, false, conversion);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, MediaErrorCode::CodecFailure);
    // Conversion runs before encoding, so its time is reported even when the encoder then fails. A
    // refused frame, by contrast, leaves the value untouched.
    EXPECT_NE(conversion, UNSET) << "the conversion itself succeeded";

    // The same sink is pushed again once the injected failure is cleared, which shows that an
    // encoder error leaves no lasting state behind.
    s.encoder->fail_encode.reset();
    EXPECT_TRUE(s.sink->push(pattern_frame(16, 16, 1, 0), 6, false, conversion));

    EXPECT_TRUE(s.sink->set_bitrate(2500));
    s.encoder->fail_bitrate = MediaError{MediaErrorCode::Mismatch};
    auto refused = s.sink->set_bitrate(0);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, MediaErrorCode::Mismatch);
    // The refused 0 is in the log too: the sink forwards bitrates without a range check of its own
    // and leaves the decision to the encoder.
    EXPECT_EQ(s.log->bitrates, (std::vector<std::uint32_t>{2500, 0}));
}

// The list is filtered, not rebuilt: Kvazaar is dropped unless it is the probe's 4:2:0 backend,
// and the others keep their places. {Kvazaar, Qsv} with Qsv found becomes {Qsv}, while {Amf,
// Kvazaar, Nvenc} with Kvazaar found is returned unchanged.
TEST(CpuSinkBackends, KvazaarOnlyWhenItIsTheProbes420Encoder) {
    EXPECT_EQ(cpu_sink_backends(probe_of(HOST_LIST, B::Kvazaar)), HOST_LIST);
    EXPECT_EQ(cpu_sink_backends(probe_of(HOST_LIST, B::Amf)),
              (std::vector<B>{B::Nvenc, B::Qsv, B::Amf, B::MediaFoundation}));
    EXPECT_EQ(cpu_sink_backends(probe_of({B::Kvazaar, B::Qsv}, B::Qsv)), (std::vector<B>{B::Qsv}));
    EXPECT_EQ(cpu_sink_backends(probe_of({B::Amf, B::Kvazaar, B::Nvenc}, B::Kvazaar)),
              (std::vector<B>{B::Amf, B::Kvazaar, B::Nvenc}))
        << "the probe's order is kept";
}

TEST(BuildCpuEncodeSink, AsksForAMemoryEncoderOfTheStreamsShape) {
    struct Case {
        std::uint8_t chroma;
        bool want_444;
    };
    // Only chroma 1 asks for 4:4:4. The values 2 and 3 are expected to behave like 0 and give a
    // 4:2:0 request.
    for (const Case c : {Case{0, false}, Case{1, true}, Case{2, false}, Case{3, false}}) {
        std::vector<EncoderRequest> seen;
        auto log = std::make_shared<EncoderLog>();
        // Records each request and succeeds at once, so a single entry in seen also shows that the
        // builder stops at the first encoder that opens. The fake echoes want_444, which lets the
        // sink's info be checked against the request.
        const EncoderSelector select = [&](const EncoderRequest& r) -> MediaResult<VideoEncoderPtr> {
            seen.push_back(r);
            return VideoEncoderPtr(
                std::make_unique<FakeEncoder>(EncoderInfo{r.want_444, false, InputLayout::Planar444, B::Amf}, log));
        };
        EncoderSpawnRequest request;
        request.width = 1280;
        request.height = 720;
        request.fps = 50;
        request.kbps = 6000;
        request.chroma = c.chroma;
        SinkResult built =
            build_cpu_encode_sink(probe_of(HOST_LIST, B::Amf, {ChromaFormat::Yuv420}, false), request, select);
        ASSERT_TRUE(built.has_value()) << built.error().text;
        EXPECT_EQ((*built)->info().yuv444, c.want_444);
        ASSERT_EQ(seen.size(), 1u);
        const EncoderRequest& r = seen[0];
        EXPECT_FALSE(r.texture_input);
        EXPECT_EQ(r.device, nullptr);
        // The probe found Amf in 4:2:0 and nothing in 4:4:4: a 4:4:4 request walks the list.
        EXPECT_EQ(r.backends,
                  c.want_444 ? (std::vector<B>{B::Nvenc, B::Qsv, B::Amf, B::MediaFoundation}) : std::vector<B>{B::Amf});
        // The four numbers all differ, so two fields swapped on the way from the spawn request to
        // the encoder request would show up.
        EXPECT_EQ((std::array<std::uint32_t, 4>{r.width, r.height, r.fps, r.kbps}),
                  (std::array<std::uint32_t, 4>{1280, 720, 50, 6000}));
        EXPECT_EQ(r.want_444, c.want_444) << int{c.chroma};
        EXPECT_FALSE(r.allow_software) << "the probe's flag";
    }
}

// A stream's encoder starts from what the start-up probe found: the encoders that did not open
// there are tried only when that one no longer opens.
TEST(BuildCpuEncodeSink, TheProbesEncoderGoesFirstAndTheRestOnlyWhenItFails) {
    // Each inner list in tried is one expected call to the selector, in order. In "it fails now",
    // {Qsv} is asked first and does not open. The second call omits Qsv, already tried, and
    // Kvazaar, which is not the probe's 4:2:0 encoder, and MediaFoundation opens at the end of it.
    struct Case {
        const char* name;
        B backend_420;
        std::optional<B> backend_444;
        std::uint8_t chroma;
        std::set<B> opening;  // what opens now
        std::vector<std::vector<B>> tried;
        bool opens;
    } cases[] = {
        {"Kvazaar, as under Wine", B::Kvazaar, std::nullopt, 0, {B::Kvazaar}, {{B::Kvazaar}}, true},
        {"the 4:2:0 encoder", B::Qsv, std::nullopt, 0, {B::Qsv, B::Nvenc}, {{B::Qsv}}, true},
        {"the 4:4:4 encoder", B::Qsv, B::Nvenc, 1, {B::Qsv, B::Nvenc}, {{B::Nvenc}}, true},
        {"it fails now",
         B::Qsv,
         std::nullopt,
         0,
         {B::MediaFoundation},
         {{B::Qsv}, {B::Nvenc, B::Amf, B::MediaFoundation}},
         true},
        {"nothing opens",
         B::Kvazaar,
         std::nullopt,
         0,
         {},
         {{B::Kvazaar}, {B::Nvenc, B::Qsv, B::Amf, B::MediaFoundation}},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::vector<B>> tried;
        auto log = std::make_shared<EncoderLog>();
        const EncoderSelector select = [&](const EncoderRequest& r) -> MediaResult<VideoEncoderPtr> {
            tried.push_back(r.backends);
            EXPECT_EQ(r.want_444, c.chroma == 1);
            // Imitates a real walk: the first backend in the list that is in the opening set wins,
            // so the order of the request decides the result.
            for (const B b : r.backends) {
                if (!c.opening.contains(b)) continue;
                return VideoEncoderPtr(
                    std::make_unique<FakeEncoder>(EncoderInfo{r.want_444, false, InputLayout::Nv12, b}, log));
            }
            // A one-entry list and a longer one fail with different codes, so the final error text
            // tells which of the two attempts it came from.
            return sv::unexpected(
                MediaError{r.backends.size() == 1 ? MediaErrorCode::OutOfMemory : MediaErrorCode::NoEncoder});
        };
        EncoderProbe probe = probe_of(HOST_LIST, c.backend_420, {ChromaFormat::Yuv444, ChromaFormat::Yuv420});
        // The 4:4:4 backend is kept apart from the 4:2:0 one. With Qsv for 4:2:0 and Nvenc for
        // 4:4:4, a chroma 1 request must start at Nvenc.
        probe.backend_444 = c.backend_444;
        EncoderSpawnRequest request;
        request.chroma = c.chroma;
        SinkResult built = build_cpu_encode_sink(probe, request, select);
        EXPECT_EQ(tried, c.tried);
        ASSERT_EQ(built.has_value(), c.opens);
        if (!c.opens) {
            EXPECT_EQ(built.error().text, "nessun codificatore HEVC utilizzabile") << "the last walk's text";
        }
    }
}

TEST(BuildCpuEncodeSink, FailureIsTheMediaErrorTextAlone) {
    const EncoderSelector fails = [](const EncoderRequest&) -> MediaResult<VideoEncoderPtr> {
        return sv::unexpected(MediaError{MediaErrorCode::OutOfMemory});
    };
    // Every attempt fails with the same code here, so the text must match exactly, with no prefix
    // or backend name added by the builder.
    SinkResult built = build_cpu_encode_sink(probe_of(HOST_LIST, B::Kvazaar), EncoderSpawnRequest{}, fails);
    EXPECT_FALSE(built.has_value());
    EXPECT_EQ(built.error().text, "memoria esaurita");
}

TEST(BuildCpuEncodeSinkOnThisMachine, KvazaarEncodesTheFirstFrameAsAKeyframe) {
    EncoderSpawnRequest request;
    request.width = 64;
    request.height = 48;
    request.fps = 30;
    request.kbps = 2000;
    request.chroma = 1;  // 4:4:4 asked: nothing here does it, Kvazaar opens in 4:2:0
    // No selector is passed, so the builder falls back to its default one and real encoders are
    // opened.
    SinkResult built = build_cpu_encode_sink(probe_of(HOST_LIST, B::Kvazaar), request);
    ASSERT_TRUE(built.has_value()) << built.error().text;
    // The leading 0 is the 4:4:4 flag: the sink reports what was opened, not the 4:4:4 that was
    // asked for.
    EXPECT_EQ((*built)->info().bytes(), (Info{0, 0, 0, 5}));

    std::chrono::nanoseconds conversion = UNSET;
    // No keyframe is forced, so the keyframe below comes from the encoder starting its stream.
    auto first = (*built)->push(pattern_frame(64, 48, 0, 0), 100, false, conversion);
    ASSERT_TRUE(first) << first.error().text();
    ASSERT_EQ(first->size(), 1u);
    const EncodedFrame& f = (*first)[0];
    EXPECT_TRUE(f.keyframe);
    EXPECT_EQ(f.pts, 100);
    // An HEVC stream needs its VPS, SPS and PPS before the first picture can be decoded, and the
    // VPS comes first.
    ASSERT_EQ(f.parameter_sets.size(), 3u);
    EXPECT_EQ(sv::media::nal_unit_type(f.parameter_sets[0]), sv::media::NAL_VPS);
    const auto types = test::nal_types_of_payload(f.payload);
    ASSERT_FALSE(types.empty());
    EXPECT_TRUE(sv::media::is_random_access_type(types[0]));
    EXPECT_GE(conversion.count(), 0);
    EXPECT_NE(conversion, UNSET);

    auto second = (*built)->push(pattern_frame(64, 48, 1, 0), 200, false, conversion);
    ASSERT_TRUE(second);
    ASSERT_EQ(second->size(), 1u);
    EXPECT_FALSE((*second)[0].keyframe);
    // Parameter sets come with the keyframe and are not repeated on this following picture, so a
    // consumer has to keep those from the first frame.
    EXPECT_TRUE((*second)[0].parameter_sets.empty());

    // Without Kvazaar in its list, a CPU sink finds nothing on this machine.
    SinkResult hardware = build_cpu_encode_sink(probe_of(HOST_LIST, B::Nvenc), request);
    // With Nvenc as the probe's 4:2:0 backend, Kvazaar is filtered out of the list. The
    // expectation holds only on a host where none of the remaining backends opens.
    EXPECT_FALSE(hardware.has_value());
    EXPECT_EQ(hardware.error().text, "nessun codificatore HEVC utilizzabile");
}

}  // namespace
}  // namespace sv::capture
