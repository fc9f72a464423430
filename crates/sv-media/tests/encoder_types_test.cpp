/*
 * Pins the small value types that the encoders and their callers share: error codes with their
 * texts, results that hold a value or an error, the packed encoder description, backend names and
 * numbers, and the two forms of encoder input. No encoder is opened. Much of it is tables of exact
 * numbers and strings, so renumbering an enum or rewording a text fails here and has to be a
 * deliberate change.
 */
#include "sv-media/encoder.hpp"
#include "sv-media/media_error.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace sv::media;

TEST(MediaError, EveryCodeHasItsFixedText) {
    // Only the unhandled format carries a number into its text. The second one is the largest
    // 32-bit unsigned value, which would print as -1 if it passed through a signed type.
    const std::vector<std::pair<MediaError, std::string>> table = {
        {MediaError{MediaErrorCode::NoDecoder}, "nessun decodificatore HEVC utilizzabile"},
        {MediaError{MediaErrorCode::NoEncoder}, "nessun codificatore HEVC utilizzabile"},
        {MediaError{MediaErrorCode::DecodeFailed}, "errore di decodifica"},
        {MediaError{MediaErrorCode::UnhandledFormat, 77}, "formato d'immagine non gestito (77)"},
        {MediaError{MediaErrorCode::UnhandledFormat, 4294967295u}, "formato d'immagine non gestito (4294967295)"},
        {MediaError{MediaErrorCode::Mismatch}, "immagine diversa dalla configurazione del codificatore"},
        {MediaError{MediaErrorCode::Unsupported}, "non supportato"},
        {MediaError{MediaErrorCode::CodecMissing}, "codec non presente in libavcodec"},
        {MediaError{MediaErrorCode::OutOfMemory}, "memoria esaurita"},
        {MediaError{MediaErrorCode::CodecFailure}, "errore di libavcodec"},
    };
    for (const auto& [error, text] : table) EXPECT_EQ(error.text(), text) << int(error.value());
    // The nine codes are numbered 0 to 8 without gaps, and value() gives back the enum's own
    // number.
    for (int code = 0; code <= 8; ++code) {
        EXPECT_EQ(MediaError{static_cast<MediaErrorCode>(code)}.value(), code);
    }
}

TEST(MediaResult, CarriesAValueOrAnError) {
    MediaResult<int> good = 5;
    ASSERT_TRUE(good.has_value());
    EXPECT_EQ(*good, 5);
    MediaResult<int> bad = sv::unexpected(MediaError{MediaErrorCode::OutOfMemory});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().code, MediaErrorCode::OutOfMemory);

    // With no value to carry, a default-constructed result means success; a failure has to be
    // given explicitly.
    MediaResult<void> done;
    EXPECT_TRUE(done);
    MediaResult<void> failed = sv::unexpected(MediaError{MediaErrorCode::Mismatch});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "immagine diversa dalla configurazione del codificatore");
}

// The bytes are the two flags, the input layout and the backend, in that order, with the first in
// the lowest place of the number. Qsv with Vuyx gives 1 + 256 + 131072 + 16777216 = 16908545.
TEST(EncoderInfo, PacksItsBytesLittleEndian) {
    const EncoderInfo kvazaar{false, false, InputLayout::Nv12, EncoderBackend::Kvazaar};
    EXPECT_EQ(kvazaar.bytes(), (std::array<std::uint8_t, 4>{0, 0, 0, 5}));
    EXPECT_EQ(kvazaar.to_u32(), 5u * 16777216u);

    const EncoderInfo qsv444{true, true, InputLayout::Vuyx, EncoderBackend::Qsv};
    EXPECT_EQ(qsv444.bytes(), (std::array<std::uint8_t, 4>{1, 1, 2, 1}));
    EXPECT_EQ(qsv444.to_u32(), 1u + 256u + 2u * 65536u + 16777216u);

    const EncoderInfo nvenc_texture{false, true, InputLayout::Texture, EncoderBackend::Nvenc};
    // Nvenc is backend 0, so the top byte adds nothing and the sum is 256 + 196608 = 196864.
    EXPECT_EQ(nvenc_texture.to_u32(), 256u + 3u * 65536u);
}

TEST(EncoderBackend, NamesAndValues) {
    struct Row {
        EncoderBackend backend;
        std::uint8_t value;
        const char* display;
        const char* encoder;
    };
    // The numbers matter beyond this enum: the backend's value is the last byte of EncoderInfo, so
    // a new order would change what packed values mean.
    const Row rows[] = {
        {EncoderBackend::Nvenc, 0, "Nvenc", "hevc_nvenc"},
        {EncoderBackend::Qsv, 1, "Qsv", "hevc_qsv"},
        {EncoderBackend::Amf, 2, "Amf", "hevc_amf"},
        {EncoderBackend::MediaFoundation, 3, "MediaFoundation", "hevc_mf"},
        {EncoderBackend::VideoToolbox, 4, "VideoToolbox", "hevc_videotoolbox"},
        {EncoderBackend::Kvazaar, 5, "Kvazaar", "kvazaar"},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(static_cast<std::uint8_t>(r.backend), r.value);
        EXPECT_EQ(backend_display_name(r.backend), r.display);
        EXPECT_EQ(backend_encoder_name(r.backend), r.encoder);
        EXPECT_EQ(backend_from_u8(r.value), r.backend);
    }
    // 6 is the first number past the last backend and 255 the largest a byte holds; both must give
    // no backend rather than an invalid enum value.
    EXPECT_FALSE(backend_from_u8(6).has_value());
    EXPECT_FALSE(backend_from_u8(255).has_value());
    // The order of the list is checked as well as its members; VideoToolbox is not among them.
    EXPECT_EQ(std::vector<EncoderBackend>(WINDOWS_BACKENDS.begin(), WINDOWS_BACKENDS.end()),
              (std::vector<EncoderBackend>{EncoderBackend::Nvenc, EncoderBackend::Qsv, EncoderBackend::Amf,
                                           EncoderBackend::MediaFoundation, EncoderBackend::Kvazaar}));
}

TEST(ChromaFormat, TextForms) {
    EXPECT_EQ(chroma_format_name(ChromaFormat::Yuv420), "Yuv420");
    EXPECT_EQ(chroma_format_name(ChromaFormat::Yuv444), "Yuv444");
    EXPECT_EQ(static_cast<int>(ChromaFormat::Yuv444), 1);
    // An odd size rounds up, so 1919 gives 960 and the last column keeps a chroma sample; even
    // sizes are simply halved.
    EXPECT_EQ(half_up(1919), 960u);
    EXPECT_EQ(half_up(1080), 540u);
    EXPECT_EQ(half_up(0), 0u);
}

TEST(EncoderInput, HoldsOneOfItsTwoForms) {
    const std::vector<std::uint8_t> y(16, 1);
    const std::vector<std::uint8_t> uv(8, 2);
    const auto nv12 = EncoderInput::nv12(y, uv);
    ASSERT_NE(nv12.as_nv12(), nullptr);
    // The same address as the source: the input only refers to the planes, so y and uv must
    // outlive it.
    EXPECT_EQ(nv12.as_nv12()->y.data(), y.data());
    EXPECT_EQ(nv12.as_nv12()->uv.size(), 8u);
    EXPECT_EQ(nv12.as_image(), nullptr);

    YuvImage image;
    const auto by_ref = EncoderInput::image(image);
    // The image is held by address too, so it must stay alive and in place while the input is in
    // use. Asking for the other form gives null, which is how a caller tells the two apart.
    EXPECT_EQ(by_ref.as_image(), &image);
    EXPECT_EQ(by_ref.as_nv12(), nullptr);
}

}  // namespace
