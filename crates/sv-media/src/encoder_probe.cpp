#include "sv-media/encoder_probe.hpp"

#include <exception>
#include <system_error>
#include <thread>

#include "sv-media/ffmpeg_encoder.hpp"
#include "sv-media/ffmpeg_glue.hpp"
#include "sv-platform/process_setup.hpp"
#include "sv-platform/thread_name.hpp"

namespace sv::media {

void run_outside_single_threaded_apartment(const std::function<void()>& body) {
    if (!sv::platform::thread_in_single_threaded_apartment()) {
        body();
        return;
    }
    std::exception_ptr failure;
    try {
        // A new thread is in no apartment: FFmpeg's calls join the process's multithreaded one.
        std::thread opener([&] {
            sv::platform::set_current_thread_name("sv-encoder-open");
            try {
                body();
            } catch (...) {
                failure = std::current_exception();
            }
        });
        opener.join();
    } catch (const std::system_error&) {
        // No thread to be had: here, where Media Foundation refuses to open.
        body();
        return;
    }
    if (failure) std::rethrow_exception(failure);
}

std::string probe_failure_reason(EncoderBackend backend, const std::string& ffmpeg_said, const MediaError& error) {
    if (!ffmpeg_said.empty()) return ffmpeg_said;
    if (backend != EncoderBackend::Kvazaar && !hevc_glue_has_encoder(ffmpeg_encoder_name(backend).c_str()))
        return "not in this FFmpeg build";
    return error.text();
}

bool probe_failure_tells_absence(EncoderBackend backend, bool yuv444_pass, const std::string& ffmpeg_said) {
    if (!yuv444_pass || !ffmpeg_said.empty()) return true;
    return backend != EncoderBackend::Kvazaar && !hevc_glue_has_encoder(ffmpeg_encoder_name(backend).c_str());
}

ProbeOutcomes::Entry& ProbeOutcomes::entry(EncoderBackend backend) {
    for (Entry& e : entries_) {
        if (e.backend == backend) return e;
    }
    Entry added;
    added.backend = backend;
    entries_.push_back(std::move(added));
    return entries_.back();
}

void ProbeOutcomes::opened(EncoderBackend backend, bool with_textures) {
    Entry& e = entry(backend);
    e.opened = true;
    if (with_textures) e.opened_with_textures = true;
}

void ProbeOutcomes::failed(EncoderBackend backend, std::string reason) {
    Entry& e = entry(backend);
    if (!e.reason) e.reason = std::move(reason);
}

void ProbeOutcomes::textures_failed(EncoderBackend backend, std::string reason) {
    Entry& e = entry(backend);
    if (!e.texture_reason) e.texture_reason = std::move(reason);
}

std::vector<std::string> ProbeOutcomes::unavailable_lines(std::span<const EncoderBackend> order) const {
    std::vector<std::string> lines;
    for (const EncoderBackend backend : order) {
        for (const Entry& e : entries_) {
            if (e.backend != backend) continue;
            const std::string name(backend_encoder_name(backend));
            if (!e.opened && e.reason) {
                lines.push_back(name + " not available: " + *e.reason);
            } else if (e.opened && !e.opened_with_textures && e.texture_reason) {
                lines.push_back(name + " (D3D11) not available: " + *e.texture_reason);
            }
        }
    }
    return lines;
}

}  // namespace sv::media
