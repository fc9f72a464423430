// The vocabulary of the encoding library: the interface every HEVC encoder implements, the
// values that describe an encoder, the open request, the picture handed to an encoder, and the
// rule that picks an encoder from a list of backends.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sv-media/bitstream.hpp"
#include "sv-media/image.hpp"
#include "sv-media/media_error.hpp"
#include "sv-platform/d3d11_frames.hpp"

namespace sv::media {

// An encoder family.
enum class EncoderBackend : std::uint8_t {
    Nvenc = 0,
    Qsv = 1,
    Amf = 2,
    MediaFoundation = 3,
    VideoToolbox = 4,  // another platform's encoder: in the tables, never offered on Windows
    Kvazaar = 5,       // the software encoder, not an FFmpeg encoder
};

// Every backend of the Windows host, in order of preference.
inline constexpr std::array<EncoderBackend, 5> WINDOWS_BACKENDS{EncoderBackend::Nvenc, EncoderBackend::Qsv,
                                                                EncoderBackend::Amf, EncoderBackend::MediaFoundation,
                                                                EncoderBackend::Kvazaar};

// "Nvenc", "Qsv", "Amf", "MediaFoundation", "VideoToolbox", "Kvazaar": the name statistics and
// logs print.
std::string_view backend_display_name(EncoderBackend backend);
// "hevc_nvenc", "hevc_qsv", "hevc_amf", "hevc_mf", "hevc_videotoolbox", "kvazaar": the FFmpeg
// lookup name and the name in labels.
std::string_view backend_encoder_name(EncoderBackend backend);
// The backend of a byte, when the byte names one (0 to 5).
std::optional<EncoderBackend> backend_from_u8(std::uint8_t value);

// The form in which an opened encoder wants its pictures.
enum class InputLayout : std::uint8_t {
    Nv12 = 0,       // a full Y plane and an interleaved U/V plane at half size both ways
    Planar444 = 1,  // three full planes Y, U, V
    Vuyx = 2,       // packed 4:4:4, bytes V, U, Y, 255 per pixel
    Texture = 3,    // a Direct3D 11 texture from the encoder's own frame pool
};

// Four bytes describing an opened encoder.
struct EncoderInfo {
    bool yuv444 = false;                               // byte 0: produces 4:4:4
    bool live_bitrate = false;                         // byte 1: a bitrate change takes effect without a reopen
    InputLayout layout = InputLayout::Nv12;            // byte 2
    EncoderBackend backend = EncoderBackend::Kvazaar;  // byte 3

    std::array<std::uint8_t, 4> bytes() const {
        return {static_cast<std::uint8_t>(yuv444), static_cast<std::uint8_t>(live_bitrate),
                static_cast<std::uint8_t>(layout), static_cast<std::uint8_t>(backend)};
    }
    // byte 0 + byte 1 * 256 + byte 2 * 65536 + byte 3 * 16777216.
    std::uint32_t to_u32() const {
        const auto b = bytes();
        return std::uint32_t{b[0]} | (std::uint32_t{b[1]} << 8) | (std::uint32_t{b[2]} << 16) |
               (std::uint32_t{b[3]} << 24);
    }

    friend bool operator==(const EncoderInfo&, const EncoderInfo&) = default;
};

// What an encoder is opened with.
struct EncoderRequest {
    // True asks for Direct3D 11 texture input (InputLayout::Texture) on `device`.
    bool texture_input = false;
    // The capture device; read only with texture input. Not owned: it outlives the encoder.
    sv::platform::D3d11Device* device = nullptr;
    // The lock of the device's immediate context, which the encoder's D3D11VA context takes
    // around FFmpeg's own calls on it; read only with texture input. Outlives the encoder.
    sv::platform::ContextLock* context_lock = nullptr;
    // In order of preference.
    std::vector<EncoderBackend> backends;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t fps = 0;   // 0 is taken as 1
    std::uint32_t kbps = 0;  // bits per second = kbps * 1000
    bool want_444 = false;   // ask for 4:4:4 first
    // Passed on to the VideoToolbox encoder only; it does not keep Kvazaar out (leave Kvazaar
    // out of `backends` for that).
    bool allow_software = false;
};

// NV12 planes lent by the caller, rows packed: `y` at least width * height bytes, `uv` at least
// ceil(width/2) * ceil(height/2) * 2 bytes (stride 2 * ceil(width/2)).
struct Nv12View {
    std::span<const std::uint8_t> y;
    std::span<const std::uint8_t> uv;
};

// The picture given to `encode`: lent NV12 planes, or a reference to a YuvImage.
class EncoderInput {
public:
    static EncoderInput nv12(std::span<const std::uint8_t> y, std::span<const std::uint8_t> uv) {
        return EncoderInput(Nv12View{y, uv});
    }
    static EncoderInput nv12(const Nv12Planes& planes) { return nv12(planes.y_plane, planes.uv_plane); }
    static EncoderInput image(const YuvImage& image) { return EncoderInput(&image); }

    const Nv12View* as_nv12() const { return std::get_if<Nv12View>(&v_); }
    const YuvImage* as_image() const {
        const auto* p = std::get_if<const YuvImage*>(&v_);
        return p != nullptr ? *p : nullptr;
    }

private:
    explicit EncoderInput(Nv12View view) : v_(view) {}
    explicit EncoderInput(const YuvImage* image) : v_(image) {}
    std::variant<Nv12View, const YuvImage*> v_;
};

// One input texture of a texture-layout encoder: the pool's texture array and the slice to draw
// into. A null texture means the encoder handed none out.
struct TextureSlot {
    sv::platform::D3d11Texture* texture = nullptr;
    std::uint64_t array_index = 0;
};

using EncodedFrames = std::vector<EncodedFrame>;

// One opened HEVC encoder, used by one owner at a time; destroying it closes the encoder.
class VideoEncoder {
public:
    virtual ~VideoEncoder() = default;

    // Refreshed after an internal reopen.
    virtual EncoderInfo info() const = 0;
    // Memory layouts only (a texture-layout encoder answers code 4). The frames that came out,
    // zero or more, in output order.
    virtual MediaResult<EncodedFrames> encode(const EncoderInput& input, std::int64_t pts, bool force_keyframe) = 0;
    // Texture layout only (Kvazaar answers code 5). The caller holds the texture while it draws.
    virtual MediaResult<TextureSlot> acquire_texture() = 0;
    // Encodes the texture of the last acquire_texture.
    virtual MediaResult<EncodedFrames> submit_texture(std::int64_t pts, bool force_keyframe) = 0;
    // 0 is refused with code 4; the current value does nothing.
    virtual MediaResult<void> set_bitrate(std::uint32_t kbps) = 0;
    // The next picture becomes a keyframe with parameter sets.
    virtual void request_keyframe() = 0;
    // Ends the stream and returns what the encoder still holds.
    virtual MediaResult<EncodedFrames> flush() = 0;
};

using VideoEncoderPtr = std::unique_ptr<VideoEncoder>;

// Passes 4:4:4 (with want_444) then 4:2:0 over the request's backends in order; Kvazaar only in
// the 4:2:0 pass; in the 4:4:4 pass an encoder that did not open in 4:4:4 is closed and passed
// over. The first accepted encoder wins. Nothing accepted: the last error (1 when nothing was
// tried), with codes 5, 6 and 8 reported as 1.
MediaResult<VideoEncoderPtr> select_video_encoder(const EncoderRequest& request);
// The same for a probe: what FFmpeg says of a backend that does not open is kept from the log
// and told to `outcomes` (ProbeOutcomes, encoder_probe.hpp) instead.
class ProbeOutcomes;
MediaResult<VideoEncoderPtr> select_video_encoder(const EncoderRequest& request, ProbeOutcomes* outcomes);

// Selection over a memory-input request of 256 x 256 at 30 fps and 2000 kbit/s; gives the
// encoder's info and closes it at once.
MediaResult<EncoderInfo> try_open_encoder(std::span<const EncoderBackend> backends, bool allow_software, bool want_444);
MediaResult<EncoderInfo> try_open_encoder(std::span<const EncoderBackend> backends, bool allow_software, bool want_444,
                                          ProbeOutcomes* outcomes);

struct EncoderProbe {
    std::vector<EncoderBackend> backends;  // the list that was probed
    std::vector<ChromaFormat> formats;     // Yuv444 first when a 4:4:4 encoder opened, then Yuv420
    bool allow_software = false;
    EncoderBackend backend_420 = EncoderBackend::Kvazaar;  // the encoder that opened in 4:2:0
    std::optional<EncoderBackend> backend_444;             // the one that opened in 4:4:4, if any
    // One information line per backend that did not open: "hevc_nvenc not available: ...".
    std::vector<std::string> unavailable;
};

// Which formats open on this PC: Yuv444 when an encoder really opened in 4:4:4, then Yuv420;
// fails with the 4:2:0 test's error when nothing opens in 4:2:0. Runs outside a
// single-threaded apartment; FFmpeg's words on encoders that do not open become `unavailable`.
MediaResult<EncoderProbe> probe_encoder_formats(std::span<const EncoderBackend> backends, bool allow_software);

}  // namespace sv::media
