// A thin layer over libavcodec/libavutil for the HEVC encoders: one opaque handle, calls with
// plain arguments, every codec-context setting and private option per encoder name in one
// place, the D3D11VA frame pool around the capture device, and FFmpeg's error numbers folded
// into a few result codes. It prints nothing and holds no state beyond the handle.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sv-platform/d3d11_frames.hpp"

namespace sv::media {

// Result codes of every call.
inline constexpr std::int32_t GLUE_OK = 0;
inline constexpr std::int32_t GLUE_AGAIN = 1;    // no output yet, send more input
inline constexpr std::int32_t GLUE_EOF = 2;      // end of a drained stream
inline constexpr std::int32_t GLUE_FAILED = -1;  // any other libavcodec failure
inline constexpr std::int32_t GLUE_NO_MEMORY = -2;
inline constexpr std::int32_t GLUE_NOT_FOUND = -3;     // no encoder of that name
inline constexpr std::int32_t GLUE_UNSUPPORTED = -4;   // format or operation not supported
inline constexpr std::int32_t GLUE_BAD_ARGUMENT = -5;  // bad argument or wrong state

// Pixel layout codes.
inline constexpr std::int32_t LAYOUT_YUV420P = 1;
inline constexpr std::int32_t LAYOUT_NV12 = 2;
inline constexpr std::int32_t LAYOUT_YUV444P = 3;
inline constexpr std::int32_t LAYOUT_BGRA = 4;
inline constexpr std::int32_t LAYOUT_VUYX = 5;
inline constexpr std::int32_t LAYOUT_D3D11 = 6;  // hardware frames of a D3D11VA pool
inline constexpr std::int32_t LAYOUT_NV24 = 7;

struct HevcEncoderParams {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t fps = 0;
    std::int64_t bitrate = 0;  // bits per second
    std::int32_t is_444 = 0;
    std::int32_t layout = 0;
    std::int32_t allow_software = 0;
    sv::platform::D3d11Device* device = nullptr;  // layout 6 only
    // Layout 6 only: the lock of the device's immediate context, for FFmpeg's calls on it.
    sv::platform::ContextLock* context_lock = nullptr;
};

// Opaque; owned by its opener and freed only by hevc_glue_close.
struct HevcEncoderHandle;

// Keeps the codec library's own messages off the console altogether.
void hevc_glue_quiet_library_log();

// Where the codec library's warnings and errors go instead of the console: one line each,
// "FFmpeg error (hevc_nvenc): Invalid input pixel format: vuyx" (the level, the name of the
// object that spoke, the text), so that a driver too old, a session that does not open or a
// refused format is told in the host's log and not only as a generic failure. At most
// LIBRARY_LOG_BURST lines go out at once and one more every LIBRARY_LOG_INTERVAL after that;
// the next line that goes out after some were left out is preceded by "FFmpeg: N more
// messages left out". The sink is called on a thread of its own ("sv-ffmpeg-log"), one line
// at a time in order, so that no FFmpeg call waits for it (the server opens encoders under its
// lock). An empty sink makes the library quiet again. `clock` (steady time) is for tests.
inline constexpr int LIBRARY_LOG_BURST = 20;
inline constexpr std::chrono::seconds LIBRARY_LOG_INTERVAL{5};
using LibraryLogSink = std::function<void(const std::string& line)>;
using LibraryLogClock = std::function<std::chrono::steady_clock::time_point()>;
void hevc_glue_route_library_log(LibraryLogSink sink, LibraryLogClock clock = {});
// Waits until every line taken so far went to the sink; whether that happened within `limit`.
bool hevc_glue_library_log_settled(std::chrono::milliseconds limit);

// While one lives on a thread, what FFmpeg says there at warning and error level is kept in it
// instead of going to the sink. A probe opens encoders that may not be there: hevc_nvenc
// without NVIDIA's driver says "Cannot load nvcuda.dll" at error level at every open (the
// NVENC loader's LOAD_LIBRARY), a failed hevc_qsv open says three things (qsv.c), and that is
// no error of the host's. The probe folds what it kept into one line per missing encoder, and
// hands on what a working encoder said. Scopes nest; the innermost keeps.
class LibraryLogCapture {
public:
    LibraryLogCapture();
    ~LibraryLogCapture();
    LibraryLogCapture(const LibraryLogCapture&) = delete;
    LibraryLogCapture& operator=(const LibraryLogCapture&) = delete;

    // The first error-level message (else the first warning), as a line would carry it; empty
    // when nothing was said.
    std::string first_message() const;
    // Everything kept goes to the sink after all, in order, and is forgotten.
    void release();
    void clear() { kept_.clear(); }

    // For the log callback.
    void keep(int level, const char* item, std::string text);

private:
    struct Kept {
        int level;
        std::string item;
        std::string text;
    };
    std::vector<Kept> kept_;
    LibraryLogCapture* outer_;
};

// FFmpeg's return value folded into a result code.
std::int32_t hevc_glue_map_error(int ffmpeg_result);

// On 0 *out holds the new handle; otherwise it is null and nothing stays allocated.
std::int32_t hevc_glue_open(const char* encoder_name, const HevcEncoderParams& params, HevcEncoderHandle** out);
// Frees everything of the handle; null does nothing.
void hevc_glue_close(HevcEncoderHandle* handle);

struct HevcHandleCloser {
    void operator()(HevcEncoderHandle* handle) const { hevc_glue_close(handle); }
};
using HevcHandlePtr = std::unique_ptr<HevcEncoderHandle, HevcHandleCloser>;
// 1 for encoders that take a bitrate change while running (hevc_nvenc, hevc_qsv), else 0.
std::int32_t hevc_glue_live_bitrate(const HevcEncoderHandle* handle);
std::int32_t hevc_glue_set_bitrate(HevcEncoderHandle* handle, std::int64_t bits_per_second);
// Memory pictures: the planes the pixel format needs, with their line sizes.
std::int32_t hevc_glue_send_frame(HevcEncoderHandle* handle, const std::array<const std::uint8_t*, 3>& planes,
                                  const std::array<std::int32_t, 3>& line_sizes, std::int64_t pts, bool key);
// A fresh pool frame: its texture and array slice. The frame stays with the handle until
// hevc_glue_send_hw_frame sends it.
std::int32_t hevc_glue_get_hw_frame(HevcEncoderHandle* handle, sv::platform::D3d11Texture** texture,
                                    std::intptr_t* array_index);
// On GLUE_AGAIN the frame stays with the handle, so that it can be sent again once the
// encoder has given out what it holds; on any other result it is let go.
std::int32_t hevc_glue_send_hw_frame(HevcEncoderHandle* handle, std::int64_t pts, bool key);
// Enters draining: the remaining packets come out, then GLUE_EOF.
std::int32_t hevc_glue_flush(HevcEncoderHandle* handle);
// On 0 the packet's bytes, valid until the next receive or close.
std::int32_t hevc_glue_receive_packet(HevcEncoderHandle* handle, const std::uint8_t** data, std::int32_t* size,
                                      std::int64_t* pts, bool* key);
// The context's extradata; null and 0 when the encoder wrote none.
std::int32_t hevc_glue_extradata(const HevcEncoderHandle* handle, const std::uint8_t** data, std::int32_t* size);

// What the open sets on the codec context, computed from the name and parameters, or read back
// from an open handle's context. For tests and diagnostics.
struct HevcContextSettings {
    int width = 0;
    int height = 0;
    int pix_fmt = -1;
    int time_base_num = 0;
    int time_base_den = 0;
    int framerate_num = 0;
    int framerate_den = 0;
    std::int64_t bit_rate = 0;
    std::int64_t rc_max_rate = 0;
    int rc_buffer_size = 0;
    int max_b_frames = 0;
    int gop_size = 0;
    int keyint_min = 0;
    int refs = 0;
    bool low_delay = false;
    int color_primaries = 0;
    int color_trc = 0;
    int colorspace = 0;
    int color_range = 0;
    bool rext_profile = false;

    friend bool operator==(const HevcContextSettings&, const HevcContextSettings&) = default;
};
HevcContextSettings hevc_glue_planned_settings(const char* encoder_name, const HevcEncoderParams& params);
HevcContextSettings hevc_glue_settings(const HevcEncoderHandle* handle);
// The private options in the order they are set, values as text.
std::vector<std::pair<std::string, std::string>> hevc_glue_private_options(const char* encoder_name,
                                                                           const HevcEncoderParams& params);
// The live-bitrate flag an encoder of that name gets.
std::int32_t hevc_glue_name_live_bitrate(const char* encoder_name);

// Whether an encoder of that name can register the textures of the frame pool that layout 6
// makes (software format VUYX for 4:4:4, else NV12). hevc_nvenc registers only the formats
// its buffer-format table maps (NV12, P010, the packed RGB formats; no packed 4:4:4 YUV), and
// its open does not check: a VUYX pool opens and then fails every frame.
bool hevc_glue_texture_pool_registers(const char* encoder_name, bool is_444);

// Whether this FFmpeg has an encoder of that name.
bool hevc_glue_has_encoder(const char* encoder_name);

// Whether an encoder of that name writes the colours of the codec context (BT.709, limited
// range) into its SPS's VUI: hevc_nvenc (nvenc.c, the HEVC VUI from avctx), hevc_qsv
// (qsvenc.c, its video signal info), hevc_amf, hevc_videotoolbox and libx265 (libx265.c) do;
// hevc_mf does not (mfenc.c sets none of matrix, range, primaries or transfer on its types),
// nor does any encoder not named here.
bool hevc_glue_names_colour(const char* encoder_name);

// The parameter sets of an HEVC stream (VPS, SPS, PPS; each without start code) with BT.709
// and limited range named in the SPS's VUI, as FFmpeg's hevc_metadata filter writes them
// (colour_primaries, transfer_characteristics, matrix_coefficients 1, video_full_range_flag
// 0). GLUE_OK with `out` filled; GLUE_NOT_FOUND when this FFmpeg has no such filter; another
// code when it cannot read them.
std::int32_t hevc_glue_name_bt709(const std::vector<std::vector<std::uint8_t>>& sets,
                                  std::vector<std::vector<std::uint8_t>>& out);

// ---- the calls on one handle, as the FFmpeg encoder drives them ---------------------------

// One open handle: the calls above that take a handle, in the same order and with the same
// results. The adapter's own opener gives handles over HevcEncoderHandle; tests hand the
// encoder stand-ins that behave as a named encoder's FFmpeg source does.
class HevcGlueHandle {
public:
    virtual ~HevcGlueHandle() = default;
    virtual std::int32_t live_bitrate() const = 0;
    virtual std::int32_t set_bitrate(std::int64_t bits_per_second) = 0;
    virtual std::int32_t send_frame(const std::array<const std::uint8_t*, 3>& planes,
                                    const std::array<std::int32_t, 3>& line_sizes, std::int64_t pts, bool key) = 0;
    virtual std::int32_t get_hw_frame(sv::platform::D3d11Texture** texture, std::intptr_t* array_index) = 0;
    virtual std::int32_t send_hw_frame(std::int64_t pts, bool key) = 0;
    virtual std::int32_t flush() = 0;
    virtual std::int32_t receive_packet(const std::uint8_t** data, std::int32_t* size, std::int64_t* pts,
                                        bool* key) = 0;
    virtual std::int32_t extradata(const std::uint8_t** data, std::int32_t* size) const = 0;
    // The adapter's own handle underneath, for tests and diagnostics; null in a stand-in.
    virtual const HevcEncoderHandle* native() const { return nullptr; }
};
using HevcGlueHandlePtr = std::unique_ptr<HevcGlueHandle>;

// Opens handles: hevc_glue_open's contract (on 0 *out holds the handle, otherwise null).
class HevcGlue {
public:
    virtual ~HevcGlue() = default;
    virtual std::int32_t open(const char* encoder_name, const HevcEncoderParams& params, HevcGlueHandlePtr* out) = 0;
};
using HevcGluePtr = std::shared_ptr<HevcGlue>;

// The adapter layer itself.
const HevcGluePtr& ffmpeg_hevc_glue();

}  // namespace sv::media
