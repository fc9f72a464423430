/*
 * Chooses the video encoder for a request and probes which chroma formats a machine can encode.
 * Selection tries the backends in the caller's order, first for 4:4:4 if wanted and then for
 * 4:2:0, and keeps the first that opens with a fitting format. Probing runs that same selection on
 * a small test request, once per format, and merges the results with the reasons gathered in one
 * shared outcome record. Opening happens outside a single-threaded apartment, which may move the
 * work to another thread while the caller waits.
 */
#include "sv-media/encoder.hpp"

#include "sv-media/encoder_probe.hpp"
#include "sv-media/ffmpeg_encoder.hpp"
#include "sv-media/ffmpeg_glue.hpp"
#include "sv-media/kvazaar_encoder.hpp"

namespace sv::media {

std::string_view backend_display_name(EncoderBackend backend) {
    switch (backend) {
        case EncoderBackend::Nvenc:
            return "Nvenc";
        case EncoderBackend::Qsv:
            return "Qsv";
        case EncoderBackend::Amf:
            return "Amf";
        case EncoderBackend::MediaFoundation:
            return "MediaFoundation";
        case EncoderBackend::VideoToolbox:
            return "VideoToolbox";
        case EncoderBackend::Kvazaar:
            return "Kvazaar";
    }
    return "";
}

std::string_view backend_encoder_name(EncoderBackend backend) {
    switch (backend) {
        case EncoderBackend::Nvenc:
            return "hevc_nvenc";
        case EncoderBackend::Qsv:
            return "hevc_qsv";
        case EncoderBackend::Amf:
            return "hevc_amf";
        case EncoderBackend::MediaFoundation:
            return "hevc_mf";
        case EncoderBackend::VideoToolbox:
            return "hevc_videotoolbox";
        case EncoderBackend::Kvazaar:
            return "kvazaar";
    }
    return "";
}

// Kvazaar has to stay the highest enumerator, since its value is the upper bound here.
std::optional<EncoderBackend> backend_from_u8(std::uint8_t value) {
    if (value > static_cast<std::uint8_t>(EncoderBackend::Kvazaar)) return std::nullopt;
    return static_cast<EncoderBackend>(value);
}

MediaResult<VideoEncoderPtr> select_video_encoder(const EncoderRequest& request) {
    return select_video_encoder(request, nullptr);
}

// With backends Nvenc, Kvazaar and 4:4:4 wanted, the attempts are Nvenc in 4:4:4, then Nvenc and
// Kvazaar in 4:2:0. A null outcomes pointer means nothing is recorded and no library log is
// captured.
MediaResult<VideoEncoderPtr> select_video_encoder(const EncoderRequest& request, ProbeOutcomes* outcomes) {
    const bool passes_444[2] = {true, false};
    // Holds the error of the latest attempt; it is what an empty backend list reports.
    MediaError last{MediaErrorCode::NoEncoder};
    MediaResult<VideoEncoderPtr> chosen = sv::unexpected(last);
    bool found = false;

    run_outside_single_threaded_apartment([&] {
        for (const bool pass_444 : passes_444) {
            if (pass_444 && !request.want_444) continue;
            for (const EncoderBackend backend : request.backends) {
                // Kvazaar takes 4:2:0 pictures only, so it waits for the second pass.
                if (pass_444 && backend == EncoderBackend::Kvazaar) continue;

                EncoderRequest one = request;
                // Each attempt names a single backend, so a failure can be put down to that one
                // and the order stays under this loop's control.
                one.backends = {backend};
                one.want_444 = pass_444;

                // An encoder that did not answer once in this process is not asked again.
                if (auto hung = backend_hung_reason(backend)) {
                    last = MediaError{MediaErrorCode::NoEncoder};
                    if (outcomes != nullptr) outcomes->hung(backend, std::move(*hung));
                    continue;
                }
                // A probe keeps what FFmpeg says of an encoder that does not open.
                std::optional<LibraryLogCapture> capture;
                if (outcomes != nullptr) capture.emplace();
                MediaResult<VideoEncoderPtr> opened = sv::unexpected(last);
                // Marks this backend as the one being opened for whoever watches this thread,
                // until the iteration ends; closing a rejected encoder is therefore covered too.
                const OpeningBackend opening(backend);
                if (backend == EncoderBackend::Kvazaar) {
                    auto k = kvazaar_encoder_new(one);
                    opened = k ? MediaResult<VideoEncoderPtr>(std::move(*k)) : sv::unexpected(k.error());
                } else {
                    auto f = ffmpeg_encoder_try_open(one);
                    opened = f ? MediaResult<VideoEncoderPtr>(std::move(*f)) : sv::unexpected(f.error());
                }
                if (!opened) {
                    last = opened.error();
                    // The capture exists whenever outcomes is set, so testing the pointer first
                    // also guards the dereference. A silent failure in the 4:4:4 pass is not
                    // recorded unless the encoder is missing from FFmpeg, because the 4:2:0 pass
                    // may still open it.
                    if (outcomes != nullptr &&
                        probe_failure_tells_absence(backend, pass_444, capture->first_message())) {
                        outcomes->failed(backend, probe_failure_reason(backend, capture->first_message(), last));
                    }
                    continue;
                }
                VideoEncoderPtr encoder = std::move(*opened);
                // Recorded even if the encoder is rejected just below for falling back to 4:2:0:
                // the backend itself works.
                if (outcomes != nullptr) outcomes->opened(backend);

                // In the 4:4:4 pass an encoder that fell back to 4:2:0 is closed before the next
                // backend is tried: at most one encoder is open at a time.
                if (pass_444 && !encoder->info().yuv444) {
                    encoder.reset();
                    last = MediaError{MediaErrorCode::Unsupported};
                    continue;
                }
                // What a working encoder said goes to the log as ever.
                if (capture) capture->release();
                chosen = std::move(encoder);
                found = true;
                // Leaves only the lambda, ending both loops; the result travels out through the
                // captured variables.
                return;
            }
        }
    });
    if (found) return chosen;

    // Codes that describe one backend's failure become NoEncoder for the whole selection, while
    // others, such as OutOfMemory, reach the caller unchanged.
    switch (last.code) {
        case MediaErrorCode::Unsupported:
        case MediaErrorCode::CodecMissing:
        case MediaErrorCode::CodecFailure:
            return sv::unexpected(MediaError{MediaErrorCode::NoEncoder});
        default:
            return sv::unexpected(last);
    }
}

MediaResult<EncoderInfo> try_open_encoder(std::span<const EncoderBackend> backends, bool allow_software,
                                          bool want_444) {
    return try_open_encoder(backends, allow_software, want_444, nullptr);
}

MediaResult<EncoderInfo> try_open_encoder(std::span<const EncoderBackend> backends, bool allow_software, bool want_444,
                                          ProbeOutcomes* outcomes) {
    EncoderRequest request;
    request.backends.assign(backends.begin(), backends.end());
    request.width = 256;
    request.height = 256;
    request.fps = 30;
    request.kbps = 2000;
    request.want_444 = want_444;
    request.allow_software = allow_software;
    MediaResult<EncoderInfo> info = sv::unexpected(MediaError{MediaErrorCode::NoEncoder});
    // Opened and closed on the same thread, outside a single-threaded apartment.
    run_outside_single_threaded_apartment([&] {
        auto encoder = select_video_encoder(request, outcomes);
        if (!encoder) {
            info = sv::unexpected(encoder.error());
            return;
        }
        // The info is copied out because the encoder does not outlive the lambda.
        info = (*encoder)->info();  // the encoder closes as it goes out of scope
    });
    return info;
}

MediaResult<EncoderProbe> probe_encoder_formats(std::span<const EncoderBackend> backends, bool allow_software) {
    EncoderProbe probe;
    probe.backends.assign(backends.begin(), backends.end());
    probe.allow_software = allow_software;

    // With want_444 the selection falls back to its 4:2:0 pass, so an open alone does not mean
    // 4:4:4: only an encoder that reports 4:4:4 puts it in the list clients choose from.
    ProbeOutcomes outcomes;
    MediaResult<EncoderInfo> with_444 = sv::unexpected(MediaError{MediaErrorCode::NoEncoder});
    MediaResult<EncoderInfo> with_420 = with_444;
    // Both probes share one hop to the apartment thread; the nested calls find themselves already
    // there and run directly.
    run_outside_single_threaded_apartment([&] {
        with_444 = try_open_encoder(backends, allow_software, true, &outcomes);
        // Runs even when 4:4:4 opened, since each format records its own backend and the two may
        // differ.
        with_420 = try_open_encoder(backends, allow_software, false, &outcomes);
    });
    probe.unavailable = outcomes.unavailable_lines(backends);
    if (with_444 && with_444->yuv444) {
        probe.formats.push_back(ChromaFormat::Yuv444);
        probe.backend_444 = with_444->backend;
    }

    // 4:2:0 is the required format: without it the probe fails, even if 4:4:4 was found. With
    // both, 4:4:4 comes first in the list.
    if (!with_420) return sv::unexpected(with_420.error());
    probe.formats.push_back(ChromaFormat::Yuv420);
    probe.backend_420 = with_420->backend;
    return probe;
}

}  // namespace sv::media
