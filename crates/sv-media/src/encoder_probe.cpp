#include "sv-media/encoder_probe.hpp"

#include <array>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "sv-media/ffmpeg_encoder.hpp"
#include "sv-media/ffmpeg_glue.hpp"
#include "sv-media/testing.hpp"
#include "sv-platform/process_setup.hpp"
#include "sv-platform/thread_name.hpp"

namespace sv::media {

namespace {

// One thread for the process, "sv-encoder-com", started at its first use: it runs what callers
// in a single-threaded apartment hand it, one at a time, and waits for more without a timeout.
class ApartmentThread {
public:
    static ApartmentThread& instance() {
        static ApartmentThread* const thread = new ApartmentThread;  // lives as long as the process
        return *thread;
    }

    // False when there is no thread to run it on.
    bool run(const std::function<void()>& body) {
        Job job;
        job.body = &body;
        {
            std::unique_lock lock(mutex_);
            if (!started_) {
                try {
                    std::thread([this] { serve(); }).detach();
                } catch (const std::system_error&) {
                    return false;
                }
                started_ = true;
            }
            jobs_.push_back(&job);
        }
        wake_.notify_all();
        std::unique_lock lock(mutex_);
        done_.wait(lock, [&] { return job.done; });
        if (job.failure) std::rethrow_exception(job.failure);
        return true;
    }

    bool here() const { return t_here; }

private:
    struct Job {
        const std::function<void()>* body = nullptr;
        bool done = false;
        std::exception_ptr failure;
    };

    void serve() {
        t_here = true;
        sv::platform::set_current_thread_name("sv-encoder-com");
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return !jobs_.empty(); });
            Job* job = jobs_.front();
            jobs_.pop_front();
            lock.unlock();
            try {
                (*job->body)();
            } catch (...) {
                job->failure = std::current_exception();
            }
            lock.lock();
            job->done = true;
            done_.notify_all();
        }
    }

    static thread_local bool t_here;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    std::deque<Job*> jobs_;
    bool started_ = false;
};

thread_local bool ApartmentThread::t_here = false;

}  // namespace

void run_on_encoder_apartment_thread(const std::function<void()>& body) {
    ApartmentThread& apartment = ApartmentThread::instance();
    // No thread to be had: here, which may be where Media Foundation refuses to open.
    if (apartment.here() || !apartment.run(body)) body();
}

bool on_encoder_apartment_thread() { return ApartmentThread::instance().here(); }

void run_outside_single_threaded_apartment(const std::function<void()>& body) {
    if (!sv::platform::thread_in_single_threaded_apartment()) {
        body();
        return;
    }
    run_on_encoder_apartment_thread(body);
}

// ---------------------------------------------------------------- backends that hung

namespace {

std::mutex g_hung_mutex;
std::array<std::optional<std::string>, 6> g_hung;

thread_local std::atomic<int>* t_opening_slot = nullptr;

}  // namespace

void note_backend_hung(EncoderBackend backend, std::string reason) {
    // The software encoder waits on no driver: a slow answer of it on a loaded PC is no reason
    // to go without video for the rest of the process, so it stays in the plans.
    if (backend == EncoderBackend::Kvazaar) return;
    const auto index = static_cast<std::size_t>(backend);
    if (index >= g_hung.size()) return;
    std::lock_guard lock(g_hung_mutex);
    if (!g_hung[index]) g_hung[index] = std::move(reason);
}

std::optional<std::string> backend_hung_reason(EncoderBackend backend) {
    const auto index = static_cast<std::size_t>(backend);
    if (index >= g_hung.size()) return std::nullopt;
    std::lock_guard lock(g_hung_mutex);
    return g_hung[index];
}

namespace testing {
void forget_hung_backends() {
    std::lock_guard lock(g_hung_mutex);
    for (auto& reason : g_hung) reason.reset();
}
}  // namespace testing

std::atomic<int>* watch_opens_into(std::atomic<int>* slot) { return std::exchange(t_opening_slot, slot); }

OpeningBackend::OpeningBackend(EncoderBackend backend) : slot_(t_opening_slot) {
    if (slot_ != nullptr) previous_ = slot_->exchange(static_cast<int>(backend), std::memory_order_acq_rel);
}

OpeningBackend::~OpeningBackend() {
    if (slot_ != nullptr) slot_->store(previous_, std::memory_order_release);
}

namespace {

std::string plain_failure_reason(EncoderBackend backend, const std::string& ffmpeg_said, const MediaError& error) {
    if (!ffmpeg_said.empty()) return ffmpeg_said;
    if (backend != EncoderBackend::Kvazaar && !hevc_glue_has_encoder(ffmpeg_encoder_name(backend).c_str()))
        return "not in this FFmpeg build";
    return error.text();
}

}  // namespace

std::string probe_failure_reason(EncoderBackend backend, const std::string& ffmpeg_said, const MediaError& error) {
    std::string reason = plain_failure_reason(backend, ffmpeg_said, error);
    if (backend != EncoderBackend::Nvenc) return reason;
    // On the texture path the refusal comes back as ENOMEM; on the memory path nvenc.c tries
    // each CUDA device and ends with "No capable devices found": its first word is the same.
    if (ffmpeg_said.starts_with("OpenEncodeSessionEx failed: out of memory")) return NVENC_NO_SESSION_TEXT;
    return reason + " (" + NVENC_DRIVER_TEXT + ")";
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

void ProbeOutcomes::hung(EncoderBackend backend, std::string reason) {
    Entry& e = entry(backend);
    if (!e.hung_reason) e.hung_reason = std::move(reason);
}

std::vector<std::string> ProbeOutcomes::unavailable_lines(std::span<const EncoderBackend> order) const {
    std::vector<std::string> lines;
    for (const EncoderBackend backend : order) {
        for (const Entry& e : entries_) {
            if (e.backend != backend) continue;
            const std::string name(backend_encoder_name(backend));
            if (e.hung_reason) {
                lines.push_back(name + " not available: " + *e.hung_reason);
            } else if (!e.opened && e.reason) {
                lines.push_back(name + " not available: " + *e.reason);
            } else if (e.opened && !e.opened_with_textures && e.texture_reason) {
                lines.push_back(name + " (D3D11) not available: " + *e.texture_reason);
            }
        }
    }
    return lines;
}

}  // namespace sv::media
