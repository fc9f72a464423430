// What encoder opens need of the thread they run on, and what probes make of the encoders that
// do not open.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sv-media/encoder.hpp"

namespace sv::media {

// Runs `body` on this thread when it is not in a single-threaded COM apartment, else on a
// thread of its own that this one waits for. FFmpeg's Media Foundation encoder joins the
// multithreaded apartment at its open and is refused on a thread that is in a single-threaded
// one ("COM must not be in STA mode", mf_utils.c init_com_mf), and it leaves the apartment
// again at its close (ff_free_mf), which on such a thread would undo the thread's own
// apartment: encoder opens and closes go through here. An exception of `body` comes back out.
void run_outside_single_threaded_apartment(const std::function<void()>& body);

// Why a backend did not open, for its line: what FFmpeg said there, else that this FFmpeg has
// no encoder of its name, else the error's text.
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

    // One line per backend of `order` that failed and never opened, in that order:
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
    };
    Entry& entry(EncoderBackend backend);
    std::vector<Entry> entries_;
};

}  // namespace sv::media
