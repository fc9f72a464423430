// The Kvazaar encoder for real: open and refusals, the first IDR with parameter sets, reopen on
// a bitrate change and on a forced keyframe, and the decoded pictures against the input.
#include "sv-media/kvazaar_encoder.hpp"
#include "sv-media/kvazaar_glue.hpp"
#include "sv-media-testing/hevc_decoder.hpp"
#include "sv-media-testing/test_pictures.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <thread>
#include <vector>

namespace {

using namespace sv::media;
using sv::media::testing::HevcDecoder;
using sv::media::testing::moving_picture;
using Bytes = std::vector<std::uint8_t>;
using Options = std::vector<std::pair<std::string, std::string>>;

// Builds a request that names Kvazaar as the only backend, so no other encoder can step in when
// Kvazaar refuses. The bitrate comes before the frame rate: request_of(64, 64, 3000, 500) asks for
// 3000 kbit/s at 500 pictures a second.
EncoderRequest request_of(std::uint32_t w, std::uint32_t h, std::uint32_t kbps = 3000, std::uint32_t fps = 30) {
    EncoderRequest r;
    r.backends = {EncoderBackend::Kvazaar};
    r.width = w;
    r.height = h;
    r.fps = fps;
    r.kbps = kbps;
    return r;
}

// A failed open is recorded with its error text and returned as null. ADD_FAILURE does not stop
// the caller, so each test asserts on the pointer before using it.
std::unique_ptr<KvazaarEncoder> open_or_fail(const EncoderRequest& r) {
    auto e = kvazaar_encoder_new(r);
    if (!e) {
        ADD_FAILURE() << "kvazaar did not open: " << e.error().text();
        return nullptr;
    }
    return std::move(*e);
}

// Unit types in the frame's payload only, in stream order; the parameter sets travel beside it and
// are read by ps_types_of. A payload that does not split cleanly into units fails the test here,
// whatever types came out.
std::vector<std::uint8_t> types_of(const EncodedFrame& f) {
    std::vector<std::uint8_t> types;
    bool ok = false;
    for (const auto& u : sv::media::testing::payload_units(f.payload, &ok)) types.push_back(nal_unit_type(u));
    EXPECT_TRUE(ok);
    return types;
}

std::vector<std::uint8_t> ps_types_of(const EncodedFrame& f) {
    std::vector<std::uint8_t> types;
    for (const auto& ps : f.parameter_sets) types.push_back(nal_unit_type(ps));
    return types;
}

// --- pure pieces -------------------------------------------------------------------------

TEST(KvazaarRules, ThreadsLeaveOneProcessorFree) {
    // One less than the processor count, kept between 1 and 8: 4 gives 3, 9 gives 8, and 32 still
    // gives 8. The row for 0 matters because std::thread::hardware_concurrency may return 0 when
    // the count is unknown.
    const std::pair<unsigned, std::uint32_t> table[] = {{0, 1}, {1, 1}, {2, 1}, {4, 3}, {9, 8}, {32, 8}};
    for (const auto& [processors, threads] : table) EXPECT_EQ(kvazaar_threads_for(processors), threads) << processors;
}

TEST(KvazaarRules, ParametersAreClampedForTheAdapter) {
    // The fields are width, height, fps, kbps, threads and tile rows. 500 fps comes down to 240,
    // 3000 kbit/s turns into 3,000,000 bit/s, 100 threads come down to 64 and 0 tile rows go up to
    // 1.
    KvazaarSettings s{640, 360, 500, 3000, 100, 0};
    auto p = kvazaar_params_for(s);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->fps, 240);
    EXPECT_EQ(p->bitrate, 3000000);
    EXPECT_EQ(p->qp, 30);
    EXPECT_EQ(p->threads, 64);
    EXPECT_EQ(p->tile_rows, 1);

    // The other end of both ranges: a rate of 0 is raised to 1, and 9 tile rows are cut to 8.
    s.fps = 0;
    s.tile_rows = 9;
    p = kvazaar_params_for(s);
    EXPECT_EQ(p->fps, 1);
    EXPECT_EQ(p->tile_rows, 8);

    // Kvazaar holds the bitrate in a signed 32-bit field: 4,000,000 kbit/s would wrap.
    s.kbps = 4000000;
    // 4,000,000 x 1000 is 4,000,000,000, beyond the signed maximum of 2,147,483,647, so the result
    // stops at that maximum.
    EXPECT_EQ(kvazaar_params_for(s)->bitrate, 2147483647);
    // The largest input: times 1000 it is about 4.29 x 10^12, which fits in no 32-bit type, and it
    // must still end at the same limit.
    s.kbps = UINT32_MAX;
    EXPECT_EQ(kvazaar_params_for(s)->bitrate, 2147483647);

    // 2^31 is one more than a signed 32-bit field holds. A size is refused and not clamped, since
    // a clamped width would describe a different picture.
    s.width = 1u << 31;
    EXPECT_FALSE(kvazaar_params_for(s).has_value());
}

TEST(KvazaarRules, OptionsInOrder) {
    // The whole list is compared, so order counts as well as content. In Kvazaar a preset sets
    // many options at once and later ones override it, so "preset" has to stand before the options
    // that adjust it. With a bitrate set there is no "qp" entry, and a single tile row adds no
    // "tiles".
    KvazaarParams p{1280, 720, 30, 4000000, 30, 3, 1};
    EXPECT_EQ(kvz_glue_options(p), (Options{{"enable-logging", "0"},
                                            {"preset", "ultrafast"},
                                            {"input-res", "1280x720"},
                                            {"input-fps", "30"},
                                            {"gop", "0"},
                                            {"bipred", "0"},
                                            {"ref", "1"},
                                            {"open-gop", "0"},
                                            {"period", "0"},
                                            {"vps-period", "0"},
                                            {"owf", "0"},
                                            {"wpp", "1"},
                                            {"threads", "3"},
                                            {"bitrate", "4000000"},
                                            {"rc-algorithm", "lambda"},
                                            {"range", "tv"},
                                            {"colorprim", "bt709"},
                                            {"transfer", "bt709"},
                                            {"colormatrix", "bt709"},
                                            {"hash", "none"},
                                            {"aud", "0"},
                                            {"psnr", "0"},
                                            {"info", "0"},
                                            {"cpuid", "1"}}));

    // Fixed qp without a bitrate; tiles from two rows; threads 0 below 1.
    KvazaarParams q{64, 64, 30, 0, 0, -2, 2};
    const Options o = kvz_glue_options(q);
    // Looks at the first entry of that name only, and a missing name counts as a mismatch.
    const auto has = [&o](const std::string& name, const std::string& value) {
        for (const auto& kv : o) {
            if (kv.first == name) return kv.second == value;
        }
        return false;
    };
    // Tells an absent option from one with another value, which has() cannot do: both give false
    // there.
    const auto named = [&o](const std::string& name) {
        for (const auto& kv : o) {
            if (kv.first == name) return true;
        }
        return false;
    };
    // The qp in q is 0, which counts as unset and falls back to 30; the 22 set further down goes
    // through as it is.
    EXPECT_TRUE(has("qp", "30"));
    EXPECT_FALSE(named("bitrate"));
    EXPECT_FALSE(named("rc-algorithm"));
    EXPECT_TRUE(has("tiles", "1x2"));
    EXPECT_TRUE(has("threads", "0"));
    q.qp = 22;
    EXPECT_TRUE([&] {
        for (const auto& kv : kvz_glue_options(q)) {
            if (kv.first == "qp") return kv.second == "22";
        }
        return false;
    }());

    // A bitrate beyond Kvazaar's field never reaches its parser.
    KvazaarParams big{64, 64, 30, 4000000000LL, 30, 1, 1};
    // These parameters are built by hand and skip kvazaar_params_for, so the glue has to apply the
    // limit itself: 4,000,000,000 goes out as 2147483647.
    EXPECT_TRUE([&] {
        for (const auto& kv : kvz_glue_options(big)) {
            if (kv.first == "bitrate") return kv.second == "2147483647";
        }
        return false;
    }());
}

TEST(KvazaarRules, ErrorFoldingAndVersion) {
    // A caller's mistake folds to Mismatch, while a refused option and a failed open both mean
    // that no encoder is to be had. A code outside the known set, such as -42, folds to
    // Unsupported like an encode failure.
    EXPECT_EQ(media_error_from_kvazaar(KVZ_GLUE_BAD_ARGUMENT).code, MediaErrorCode::Mismatch);
    EXPECT_EQ(media_error_from_kvazaar(KVZ_GLUE_OPTION_REFUSED).code, MediaErrorCode::NoEncoder);
    EXPECT_EQ(media_error_from_kvazaar(KVZ_GLUE_OPEN_FAILED).code, MediaErrorCode::NoEncoder);
    EXPECT_EQ(media_error_from_kvazaar(KVZ_GLUE_NO_MEMORY).code, MediaErrorCode::OutOfMemory);
    EXPECT_EQ(media_error_from_kvazaar(KVZ_GLUE_ENCODE_FAILED).code, MediaErrorCode::Unsupported);
    EXPECT_EQ(media_error_from_kvazaar(-42).code, MediaErrorCode::Unsupported);
    // Compared as an exact string, so a library update that changes the reported version has to
    // change this line too.
    EXPECT_STREQ(kvz_glue_version(), "2.3.2");
}

// --- opening -----------------------------------------------------------------------------

TEST(KvazaarOpen, RefusesSizesItCannotEncode) {
    struct Case {
        std::uint32_t w, h;
    };
    // Odd sizes fail on either side, as 63 and 47 do. Being even is not enough: 14 is refused for
    // its smallness, while 18 x 22 opens in a later test. Zero is refused and not raised to a
    // minimum, unlike a frame rate or bitrate of zero.
    for (const Case c : {Case{15, 64}, Case{14, 64}, Case{64, 47}, Case{63, 64}, Case{64, 0}, Case{0, 0}}) {
        auto e = kvazaar_encoder_new(request_of(c.w, c.h));
        ASSERT_FALSE(e) << c.w << "x" << c.h;
        EXPECT_EQ(e.error().code, MediaErrorCode::Mismatch) << c.w << "x" << c.h;
    }
    // A width too large for a signed 32-bit field must give the same Mismatch as the small sizes,
    // with no wrapped value reaching the library.
    auto big = kvazaar_encoder_new(request_of(1u << 31, 64));
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().code, MediaErrorCode::Mismatch);

    // The glue called directly with a frame rate of 0. kvazaar_params_for would have raised it to
    // 1, but the glue itself refuses it and leaves the handle null, so there is nothing to close.
    KvazaarHandle* h = nullptr;
    EXPECT_EQ(kvz_glue_open(KvazaarParams{64, 64, 0, 1000, 30, 1, 1}, &h), KVZ_GLUE_BAD_ARGUMENT);
    EXPECT_EQ(h, nullptr);
}

TEST(KvazaarOpen, TextureInputIsNotSupported) {
    // The size is one that opens in other tests, so the texture flag alone causes the refusal.
    auto r = request_of(64, 64);
    r.texture_input = true;
    auto e = kvazaar_encoder_new(r);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().code, MediaErrorCode::Unsupported);
}

TEST(KvazaarOpen, FrameRateAndBitrateOfZeroBecomeOneAndHighRatesOpenClamped) {
    auto zero = open_or_fail(request_of(64, 64, 0, 0));
    ASSERT_TRUE(zero);
    // The settings kept by the encoder already hold the raised values, not the zeros that were
    // asked for.
    EXPECT_EQ(zero->open_settings().fps, 1u);
    EXPECT_EQ(zero->open_settings().kbps, 1u);
    EXPECT_EQ(zero->open_settings().tile_rows, 1u);
    // Worked out with the same call the encoder is held to, so the test passes on machines with
    // any number of processors.
    EXPECT_EQ(zero->open_settings().threads, kvazaar_threads_for(std::thread::hardware_concurrency()));
    zero.reset();

    auto fast = open_or_fail(request_of(64, 64, 3000, 500));
    ASSERT_TRUE(fast);
    // The open succeeds at 500 pictures a second because the conversion to Kvazaar's parameters
    // limits the rate to 240. The check runs the conversion again on the stored settings, so it
    // holds whether they keep 500 or 240.
    EXPECT_EQ(kvazaar_params_for(fast->open_settings())->fps, 240);
}

TEST(KvazaarOpen, InfoAndTextureCalls) {
    auto e = open_or_fail(request_of(64, 64));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->info().bytes(), (std::array<std::uint8_t, 4>{0, 0, 0, 5}));
    // Both texture calls must answer with an error on an encoder opened for pictures in memory,
    // and not crash or pretend to succeed.
    auto tex = e->acquire_texture();
    ASSERT_FALSE(tex);
    EXPECT_EQ(tex.error().code, MediaErrorCode::Unsupported);
    auto sub = e->submit_texture(0, false);
    ASSERT_FALSE(sub);
    EXPECT_EQ(sub.error().code, MediaErrorCode::Unsupported);
}

TEST(KvazaarOpen, OpeningWaitsForTheLock) {
    std::atomic<bool> opened{false};
    // Taken before the thread starts, so the opener cannot get in first.
    std::unique_lock held(KVAZAAR_LOCK);
    std::thread opener([&] {
        auto e = kvazaar_encoder_new(request_of(32, 32));
        // Set only once the open has returned, and true only if it succeeded, so the last check
        // proves both that it went on and that it worked.
        opened = e.has_value();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    // An EXPECT and not an ASSERT: returning here would destroy a thread that is still joinable,
    // which ends the whole program.
    EXPECT_FALSE(opened.load());
    // Has to come before the join, or the opener would wait for the lock while this thread waits
    // for the opener.
    held.unlock();
    opener.join();
    EXPECT_TRUE(opened.load());
}

// --- encoding ----------------------------------------------------------------------------

TEST(KvazaarEncode, RefusesPicturesThatDoNotMatch) {
    auto e = open_or_fail(request_of(64, 48));
    ASSERT_TRUE(e);
    const YuvImage good = moving_picture(64, 48, ChromaFormat::Yuv420, 0);
    const auto nv12 = i420_to_nv12(good);
    // For 64 x 48 the Y plane has 3072 bytes and the interleaved UV plane 1536. One byte less in
    // either must be noticed before the encoder reads past the end.
    Bytes uv_short = nv12.uv_plane;
    uv_short.pop_back();
    Bytes y_short = nv12.y_plane;
    y_short.pop_back();
    YuvImage flagged = good;
    flagged.format_flag = 1;
    YuvImage short_v = good;
    short_v.v.pop_back();
    const YuvImage i444 = moving_picture(64, 48, ChromaFormat::Yuv444, 0);
    // Same width and only two rows more, so the height has to be compared as well.
    const YuvImage other = moving_picture(64, 50, ChromaFormat::Yuv420, 0);

    const std::vector<std::pair<const char*, EncoderInput>> cases = {
        {"uv one byte short", EncoderInput::nv12(nv12.y_plane, uv_short)},
        {"y one byte short", EncoderInput::nv12(y_short, nv12.uv_plane)},
        {"second format byte 1", EncoderInput::image(flagged)},
        {"short V plane", EncoderInput::image(short_v)},
        {"4:4:4 image", EncoderInput::image(i444)},
        {"other size", EncoderInput::image(other)},
    };
    for (const auto& [name, input] : cases) {
        auto r = e->encode(input, 0, false);
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error().code, MediaErrorCode::Mismatch) << name;
    }
    // A refused picture must not count, since this number tells whether the next picture is the
    // first after an open.
    EXPECT_EQ(e->frames_since_open(), 0u);
    // Nothing was consumed: the next good picture is still the first, an IDR.
    auto r = e->encode(EncoderInput::nv12(nv12), 0, false);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), 1u);
    EXPECT_TRUE((*r)[0].keyframe);
}

// Encodes `count` moving pictures through NV12 or planar input and checks every decoded
// picture against its input plane by plane.
void encode_and_compare(std::uint32_t w, std::uint32_t h, bool nv12_input, int count) {
    // 4000 kbit/s is plenty for pictures this small, so a low score further down points to wrong
    // planes or wrong cropping and not to a tight bitrate.
    auto e = open_or_fail(request_of(w, h, 4000));
    ASSERT_TRUE(e);
    HevcDecoder decoder;
    ASSERT_TRUE(decoder.ok());

    std::vector<YuvImage> inputs;
    std::vector<sv::media::testing::DecodedPicture> decoded;
    for (int i = 0; i < count; ++i) {
        inputs.push_back(moving_picture(w, h, ChromaFormat::Yuv420, static_cast<std::uint32_t>(i)));
        const auto nv12 = i420_to_nv12(inputs.back());
        // Starts at 1000 and steps by 33333, so the second picture has 34333: a picture index
        // returned in place of the pts would show.
        const std::int64_t pts = 1000 + 33333 * i;
        auto r = nv12_input ? e->encode(EncoderInput::nv12(nv12), pts, false)
                            : e->encode(EncoderInput::image(inputs.back()), pts, false);
        ASSERT_TRUE(r) << r.error().text();
        // Holds because the options switch off the picture group and overlapped frames. Each call
        // therefore returns the picture just put in, and the checks below may pair f with i.
        ASSERT_EQ(r->size(), 1u) << "one access unit per picture";
        const EncodedFrame& f = (*r)[0];
        EXPECT_EQ(f.pts, pts);
        if (i == 0) {
            EXPECT_TRUE(f.keyframe);
            // The sets come apart from the payload, whose first unit must already be the random
            // access picture. Later pictures carry sets in neither place.
            EXPECT_EQ(ps_types_of(f), (std::vector<std::uint8_t>{NAL_VPS, NAL_SPS, NAL_PPS}));
            const auto types = types_of(f);
            ASSERT_FALSE(types.empty());
            EXPECT_TRUE(is_random_access_type(types[0]));
        } else {
            EXPECT_FALSE(f.keyframe) << i;
            EXPECT_TRUE(f.parameter_sets.empty()) << i;
            for (auto t : types_of(f)) EXPECT_FALSE(is_random_access_type(t) || is_parameter_set_type(t)) << i;
        }
        ASSERT_TRUE(decoder.decode_frame(f, decoded)) << i;
    }
    // The decoder may hold pictures back, so counts and contents are compared only after the
    // flush. Equal counts make the pairing by index below valid.
    ASSERT_TRUE(decoder.flush(decoded));
    ASSERT_EQ(decoded.size(), inputs.size());
    for (int i = 0; i < count; ++i) {
        const auto p = sv::media::testing::compare(decoded[i], inputs[i]);
        // For 8-bit samples, 32 dB is a mean squared error of about 41, roughly 6 levels per
        // sample. Each plane has its own check so that good luma cannot hide broken chroma.
        EXPECT_GT(p.y, 32.0) << "picture " << i;
        EXPECT_GT(p.u, 32.0) << "picture " << i;
        EXPECT_GT(p.v, 32.0) << "picture " << i;
        // The check can tell the chroma planes apart: U decoded against V is far off.
        EXPECT_LT(sv::media::testing::psnr(decoded[i].u, inputs[i].v), 20.0);
    }
}

TEST(KvazaarEncode, Nv12PicturesDecodeToTheirInput) { encode_and_compare(64, 48, true, 6); }
TEST(KvazaarEncode, PlanarPicturesDecodeToTheirInput) { encode_and_compare(64, 48, false, 6); }
// Kvazaar codes whole 8 x 8 blocks: other sizes are padded in and cropped out again.
TEST(KvazaarEncode, SizesOffTheBlockGridDecodeToTheirInput) {
    // 66 x 38 is coded as 72 x 40, and 18 x 22 as 24 x 24. The two calls also cover both input
    // layouts.
    encode_and_compare(66, 38, true, 4);
    encode_and_compare(18, 22, false, 3);
}

TEST(KvazaarEncode, ThreadCountLeavesTheStreamAsItIs) {
    // Kvazaar's threads code a picture's rows of 64 x 64 blocks as a wavefront and hand each
    // other the blocks through its locks and condition variables (in the Windows build, the
    // slim ones its recipe puts in); a reopen stops and starts them. Twelve rows of twenty
    // blocks keep several threads busy at once, and its pictures are large enough that the
    // Windows build's Kvazaar keeps their freed blocks for the next encoder, which then codes
    // from used memory where the first had fresh. Whatever the thread count, the bytes are the
    // same and decode to the pictures.
    constexpr std::uint32_t w = 1280, h = 720;
    constexpr int count = 8;
    std::vector<YuvImage> inputs;
    for (int i = 0; i < count; ++i)
        inputs.push_back(moving_picture(w, h, ChromaFormat::Yuv420, static_cast<std::uint32_t>(i)));
    const auto run = [&](std::uint32_t threads) {
        // Filled in directly and not through a request, so the thread count is the one under test
        // and not one derived from this machine's processors.
        KvazaarSettings s{w, h, 30, 4000, threads, 1};
        auto handle = kvazaar_open(s);
        EXPECT_TRUE(handle) << threads;
        std::vector<EncodedFrame> out;
        // The lambda returns a value, so ASSERT cannot be used in it. A failed open gives back an
        // empty list, which the size checks outside catch.
        if (!handle) return out;
        KvazaarEncoder e(std::move(*handle), s);
        for (int i = 0; i < count; ++i) {
            // The forced keyframe at picture 5 splits the run: pictures 0 to 4 come from the first
            // encoder and 5 to 7 from a second one, which makes the two opens expected below.
            auto r = e.encode(EncoderInput::image(inputs[i]), i, i == 5);
            EXPECT_TRUE(r && r->size() == 1) << threads << " threads, picture " << i;
            if (r && r->size() == 1) out.push_back((*r)[0]);
        }
        EXPECT_EQ(e.opens(), 2u) << threads;
        return out;
    };
    const auto one = run(1);
    ASSERT_EQ(one.size(), std::size_t{count});
    EXPECT_TRUE(one[5].keyframe);
    for (const std::uint32_t threads : {2u, 3u, 8u}) {
        const auto many = run(threads);
        ASSERT_EQ(many.size(), one.size()) << threads;
        for (int i = 0; i < count; ++i) {
            // Byte equality is stricter than equal decoded pictures: it also catches a difference
            // in rate control or block decisions that a quality threshold would let through.
            EXPECT_EQ(many[i].payload, one[i].payload) << threads << " threads, picture " << i;
            EXPECT_EQ(many[i].parameter_sets, one[i].parameter_sets) << threads << " threads, picture " << i;
        }
    }

    // Decoding the single-thread stream is enough, as the others have just been shown equal to it.
    // One decoder reads across the reopen.
    HevcDecoder decoder;
    ASSERT_TRUE(decoder.ok());
    std::vector<sv::media::testing::DecodedPicture> decoded;
    for (const auto& f : one) ASSERT_TRUE(decoder.decode_frame(f, decoded));
    ASSERT_TRUE(decoder.flush(decoded));
    ASSERT_EQ(decoded.size(), inputs.size());
    for (int i = 0; i < count; ++i) EXPECT_GT(sv::media::testing::compare(decoded[i], inputs[i]).y, 32.0) << i;
}

TEST(KvazaarEncode, BitrateChangeReopensWithTheNextPicture) {
    auto e = open_or_fail(request_of(64, 48, 3000));
    ASSERT_TRUE(e);
    HevcDecoder decoder;
    std::vector<sv::media::testing::DecodedPicture> decoded;
    std::vector<YuvImage> inputs;
    // Encodes the next picture of the sequence and feeds the result to the decoder. The picture
    // number is the count of inputs so far, so inputs and decoded pictures stay in step over the
    // reopen.
    const auto push = [&](std::int64_t pts) {
        inputs.push_back(moving_picture(64, 48, ChromaFormat::Yuv420, static_cast<std::uint32_t>(inputs.size())));
        auto r = e->encode(EncoderInput::image(inputs.back()), pts, false);
        EXPECT_TRUE(r);
        EXPECT_EQ(r->size(), 1u);
        if (r && r->size() == 1) {
            EXPECT_TRUE(decoder.decode_frame((*r)[0], decoded));
        }
        return r && r->size() == 1 ? (*r)[0] : EncodedFrame{};
    };
    push(0);
    push(1);

    // Zero is an error here, although opening with 0 kbit/s raises it to 1. The refused call must
    // leave the stream as it was.
    auto zero = e->set_bitrate(0);
    ASSERT_FALSE(zero);
    EXPECT_EQ(zero.error().code, MediaErrorCode::Mismatch);
    ASSERT_TRUE(e->set_bitrate(3000));  // the current value changes nothing
    EXPECT_FALSE(push(2).keyframe);
    EXPECT_EQ(e->opens(), 1u);

    // The new rate is only noted as wanted; the open encoder keeps 3000 until a picture arrives.
    // The next encode compares the two and reopens.
    ASSERT_TRUE(e->set_bitrate(4000));
    EXPECT_EQ(e->wanted_settings().kbps, 4000u);
    EXPECT_EQ(e->open_settings().kbps, 3000u) << "nothing changes before the next picture";
    EXPECT_EQ(e->opens(), 1u);

    // The reopened encoder starts a stream of its own, so its first picture is an IDR with all
    // three parameter sets, and the count of frames since the open starts again.
    const EncodedFrame after = push(3);
    EXPECT_EQ(e->opens(), 2u);
    EXPECT_EQ(e->open_settings().kbps, 4000u);
    EXPECT_EQ(kvazaar_params_for(e->open_settings())->bitrate, 4000000);
    EXPECT_TRUE(after.keyframe);
    EXPECT_EQ(ps_types_of(after), (std::vector<std::uint8_t>{NAL_VPS, NAL_SPS, NAL_PPS}));
    EXPECT_EQ(e->frames_since_open(), 1u);
    EXPECT_FALSE(push(4).keyframe);

    // All five pictures must come out of one decoder, so the change of encoder neither loses nor
    // repeats a picture.
    ASSERT_TRUE(decoder.flush(decoded));
    ASSERT_EQ(decoded.size(), inputs.size());
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        EXPECT_GT(sv::media::testing::compare(decoded[i], inputs[i]).y, 32.0) << i;
    }
}

TEST(KvazaarEncode, ForcedKeyframeReopensExceptOnTheFirstPicture) {
    auto e = open_or_fail(request_of(64, 48));
    ASSERT_TRUE(e);
    const YuvImage a = moving_picture(64, 48, ChromaFormat::Yuv420, 0);
    const YuvImage b = moving_picture(64, 48, ChromaFormat::Yuv420, 1);

    auto first = e->encode(EncoderInput::image(a), 10, true);
    ASSERT_TRUE(first);
    EXPECT_EQ(e->opens(), 1u) << "the first picture is an IDR picture anyway";
    EXPECT_TRUE((*first)[0].keyframe);

    auto plain = e->encode(EncoderInput::image(b), 20, false);
    ASSERT_TRUE(plain);
    EXPECT_FALSE((*plain)[0].keyframe);

    // Kvazaar is set up with a period of 0, so after the first picture no IDR comes by itself; a
    // forced one is made by opening anew. The pts of 30 must survive that.
    auto forced = e->encode(EncoderInput::image(a), 30, true);
    ASSERT_TRUE(forced);
    EXPECT_EQ(e->opens(), 2u);
    EXPECT_TRUE((*forced)[0].keyframe);
    EXPECT_EQ((*forced)[0].parameter_sets.size(), 3u);
    EXPECT_EQ((*forced)[0].pts, 30);

    // The request is kept until the next encode, which passes false and still gives a keyframe. It
    // is used up by that one picture: the one after is plain and the opens stay at 3.
    e->request_keyframe();
    auto requested = e->encode(EncoderInput::image(b), 40, false);
    ASSERT_TRUE(requested);
    EXPECT_EQ(e->opens(), 3u);
    EXPECT_TRUE((*requested)[0].keyframe);
    EXPECT_EQ((*requested)[0].parameter_sets.size(), 3u);

    auto after = e->encode(EncoderInput::image(a), 50, false);
    ASSERT_TRUE(after);
    EXPECT_FALSE((*after)[0].keyframe);
    EXPECT_EQ(e->opens(), 3u);

    auto flushed = e->flush();
    ASSERT_TRUE(flushed) << flushed.error().text();
    EXPECT_TRUE(flushed->empty()) << "nothing waits inside without overlapped frames";
}

TEST(KvazaarEncode, BitrateBeyondKvazaarsFieldStillControlsQuality) {
    // Without the clamp 4,000,000 kbit/s wraps to a negative target inside Kvazaar.
    auto e = open_or_fail(request_of(64, 48, 4000000));
    ASSERT_TRUE(e);
    HevcDecoder decoder;
    std::vector<sv::media::testing::DecodedPicture> decoded;
    const YuvImage a = moving_picture(64, 48, ChromaFormat::Yuv420, 3);
    auto r = e->encode(EncoderInput::image(a), 0, false);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), 1u);
    ASSERT_TRUE(decoder.decode_frame((*r)[0], decoded));
    ASSERT_TRUE(decoder.flush(decoded));
    ASSERT_EQ(decoded.size(), 1u);
    // 40 dB is a mean squared error of about 6.5, a much higher bar than the 32 dB elsewhere. The
    // huge target leaves room for it, while a broken target would cost quality.
    EXPECT_GT(sv::media::testing::compare(decoded[0], a).y, 40.0);
}

TEST(KvazaarEncode, TwoOpenEncodersDoNotDisturbEachOther) {
    // The reopen opens the new encoder before it closes the old one, and a probe may open one
    // while a stream runs: two encoders at once must give what each gives alone.
    const auto run = [](KvazaarEncoder& enc, std::uint32_t base, int count) {
        std::vector<Bytes> out;
        for (int i = 0; i < count; ++i) {
            const YuvImage img = moving_picture(64, 48, ChromaFormat::Yuv420, base + static_cast<std::uint32_t>(i));
            // Picture 3 forces a reopen, so each run covers an open in mid-stream as well as plain
            // encoding.
            auto r = enc.encode(EncoderInput::image(img), i, i == 3);
            EXPECT_TRUE(r);
            if (r) {
                for (const auto& f : *r) out.push_back(f.payload);
            }
        }
        return out;
    };
    std::vector<Bytes> alone;
    {
        // The inner scope closes this encoder before the pair is opened, so the reference really
        // comes from an encoder on its own.
        auto a = open_or_fail(request_of(64, 48, 800));
        ASSERT_TRUE(a);
        alone = run(*a, 0, 6);
    }
    auto a = open_or_fail(request_of(64, 48, 800));
    auto b = open_or_fail(request_of(64, 48, 800));
    ASSERT_TRUE(a && b);
    std::vector<Bytes> together;
    for (int i = 0; i < 6; ++i) {
        const YuvImage img = moving_picture(64, 48, ChromaFormat::Yuv420, static_cast<std::uint32_t>(i));
        // Must repeat the calls of run exactly, pts and forced keyframe included, or the bytes
        // could differ for reasons other than the second encoder.
        auto r = a->encode(EncoderInput::image(img), i, i == 3);
        ASSERT_TRUE(r);
        for (const auto& f : *r) together.push_back(f.payload);
        // Numbered from 100, so b codes other pictures than a: state shared between the two would
        // then show up in a's bytes.
        const YuvImage other = moving_picture(64, 48, ChromaFormat::Yuv420, 100 + static_cast<std::uint32_t>(i));
        ASSERT_TRUE(b->encode(EncoderInput::image(other), i, false));
    }
    EXPECT_EQ(together, alone);

    std::vector<Bytes> threaded_a, threaded_b;
    // Each thread has an encoder to itself, and both reopen at their picture 3, so the opens may
    // meet. Only the number of frames is checked here, not their bytes.
    std::thread ta([&] { threaded_a = run(*a, 0, 4); });
    std::thread tb([&] { threaded_b = run(*b, 50, 4); });
    ta.join();
    tb.join();
    EXPECT_EQ(threaded_a.size(), 4u);
    EXPECT_EQ(threaded_b.size(), 4u);
}

}  // namespace
