// What encoder opens need of the thread they run on, and what probes make of the encoders that
// do not open.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sv-media/encoder.hpp"

namespace sv::media {

// Runs `body` on this thread when it is not in a single-threaded COM apartment, else on the
// encoders' apartment thread, which this one waits for. FFmpeg's Media Foundation encoder joins
// the multithreaded apartment at its open and is refused on a thread that is in a
// single-threaded one ("COM must not be in STA mode", mf_utils.c init_com_mf: CoInitializeEx),
// and it leaves the apartment again at its close (ff_free_mf, uninit_com_mf: CoUninitialize),
// which must happen on the thread that opened it for the two to balance: encoder opens go
// through here, and an encoder opened on the apartment thread is closed there too. An
// exception of `body` comes back out.
void run_outside_single_threaded_apartment(const std::function<void()>& body);

// Runs `body` on the encoders' apartment thread, one process-wide thread outside any
// single-threaded apartment that lives as long as the process (here when no thread can be had).
void run_on_encoder_apartment_thread(const std::function<void()>& body);
// Whether this is the encoders' apartment thread.
bool on_encoder_apartment_thread();

// Backends whose encoder did not answer a call within the watch's bound in this process: each
// is left out of every later plan and selection, with the reason its line gives ("did not
// answer within 5 s"). A driver that hangs an encoder once most likely hangs it again. Kvazaar,
// which waits on no driver, is never left out.
void note_backend_hung(EncoderBackend backend, std::string reason);
std::optional<std::string> backend_hung_reason(EncoderBackend backend);

// The thread's encoder opens tell the watch over the thread which backend they open: the watch
// hands its slot in here (null: none), and while an OpeningBackend lives the slot holds its
// backend (-1 otherwise), so that an open that does not return is put down to its backend.
// Gives back the slot it replaces.
std::atomic<int>* watch_opens_into(std::atomic<int>* slot);
class OpeningBackend {
public:
    explicit OpeningBackend(EncoderBackend backend);
    ~OpeningBackend();
    OpeningBackend(const OpeningBackend&) = delete;
    OpeningBackend& operator=(const OpeningBackend&) = delete;

private:
    std::atomic<int>* slot_;
    int previous_ = -1;
};

// Why NVENC refused to open in words for its line: the GPU's encode sessions are all taken
// (nvEncOpenEncodeSessionEx answers NV_ENC_ERR_OUT_OF_MEMORY, nvenc.c nvenc_open_session and
// nvenc_print_error: "OpenEncodeSessionEx failed: out of memory (10): ...").
inline constexpr const char* NVENC_NO_SESSION_TEXT = "no free NVENC session (the GPU's limit of encode sessions)";
// What FFmpeg's NVENC interface needs of the driver: API 12.1 (the NVENC headers the Windows
// FFmpeg is built with) needs 531.61 on Windows (nvenc.c, nvenc_print_driver_requirement).
inline constexpr const char* NVENC_DRIVER_TEXT = "NVENC needs NVIDIA driver 531.61 or newer";

// Why a backend did not open, for its line: what FFmpeg said there, else that this FFmpeg has
// no encoder of its name, else the error's text. For NVENC a refused session reads
// NVENC_NO_SESSION_TEXT, and any other reason is followed by the driver it needs
// (" (NVENC needs NVIDIA driver 531.61 or newer)").
std::string probe_failure_reason(EncoderBackend backend, const std::string& ffmpeg_said, const MediaError& error);

// Whether a failed open tells that the backend is not there. In the 4:4:4 pass a refusal that
// FFmpeg says nothing of, by an encoder this FFmpeg has (or Kvazaar), is the format's alone:
// the encoder may well open for 4:2:0, which the probe does not try once another opened.
bool probe_failure_tells_absence(EncoderBackend backend, bool yuv444_pass, const std::string& ffmpeg_said);

// What a probe learnt of each backend it tried: whether it opened (in any format), and what
// FFmpeg said (or the error) when it did not.
class ProbeOutcomes {
public:
    void opened(EncoderBackend backend, bool with_textures = false);
    // The first reason given for a backend is kept.
    void failed(EncoderBackend backend, std::string reason);
    // Why the backend did not take the capture device's textures; the first reason is kept.
    void textures_failed(EncoderBackend backend, std::string reason);
    // The backend did not answer (or did not earlier in the process): its line gives this
    // reason whatever else it did.
    void hung(EncoderBackend backend, std::string reason);

    // One line per backend of `order` that hung, or failed and never opened, in that order:
    // "hevc_nvenc not available: Cannot load nvcuda.dll"; and one per backend that opened only
    // with memory pictures after its textures were refused for a reason, so that a read-back
    // every frame is not taken for the texture path (NVENC on the integrated GPU of a laptop
    // with two): "hevc_nvenc (D3D11) not available: OpenEncodeSessionEx failed: ...".
    std::vector<std::string> unavailable_lines(std::span<const EncoderBackend> order) const;

private:
    struct Entry {
        EncoderBackend backend = EncoderBackend::Kvazaar;
        bool opened = false;
        bool opened_with_textures = false;
        std::optional<std::string> reason;
        std::optional<std::string> texture_reason;
        std::optional<std::string> hung_reason;
    };
    Entry& entry(EncoderBackend backend);
    std::vector<Entry> entries_;
};

}  // namespace sv::media
