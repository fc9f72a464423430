/*
 * Records the PC's sound by polling a loopback stream from one background thread. Switching on
 * stores the wish, moves a generation number and starts the thread if none is alive. The thread
 * runs passes, each opening the default device and taking packets through down-mix, resampler and
 * sink. A pass ends without error on a switch or a device change, and with an error when a call
 * fails, which is recorded before a one-second wait. The status mutex guards the texts and the
 * thread-alive flag; the wish and the generation are atomics, so a running pass checks them
 * without locking.
 */
#include "sv-winaudio/wasapi.hpp"

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "sv-platform/expected.hpp"
#include "sv-winaudio/convert.hpp"

namespace sv::winaudio {

using namespace sv::platform;
using Clock = std::chrono::steady_clock;

std::optional<MixFormat> classify_mix_format(const WaveFormat& f) {
    // A rate of 0 would give the resampler a step of 0, so its read position would stop advancing,
    // and 0 channels would make a frame 0 bytes long.
    if (f.samples_per_sec == 0 || f.channels == 0) return std::nullopt;
    auto integer = [](std::uint16_t bits) -> std::optional<SampleFormat> {
        switch (bits) {
            case 16:
                return SampleFormat::s16;
            case 24:
                return SampleFormat::s24;
            case 32:
                return SampleFormat::s32;
            default:
                return std::nullopt;
        }
    };
    std::optional<SampleFormat> sample;
    std::uint32_t mask = 0;
    if (f.format_tag == WAVE_TAG_PCM) {
        sample = integer(f.bits_per_sample);
    } else if (f.format_tag == WAVE_TAG_IEEE_FLOAT) {
        // Any other float width, such as 64 bits, leaves sample empty and so ends in nullopt
        // below.
        if (f.bits_per_sample == 32) sample = SampleFormat::f32;
    } else if (f.format_tag == WAVE_TAG_EXTENSIBLE && f.cb_size >= WAVE_EXTENSIBLE_SIZE) {
        if (f.sub_format == SUBTYPE_PCM)
            sample = integer(f.bits_per_sample);
        else if (f.sub_format == SUBTYPE_IEEE_FLOAT && f.bits_per_sample == 32)
            sample = SampleFormat::f32;
        // The mask is taken as it comes, even if its bit count differs from the channel count; the
        // down-mix compares the two and then falls back to the first two channels.
        mask = f.channel_mask;
    }
    if (!sample) return std::nullopt;
    return MixFormat{f.samples_per_sec, mask, f.channels, *sample};
}

std::string stream_description(const MixFormat& format) {
    std::string text = std::to_string(format.sample_rate) + " Hz " + std::to_string(format.channels) + " ch " +
                       std::string(sample_format_name(format.sample_format));
    // For 44100 Hz stereo float the text is "44100 Hz 2 ch f32 → 48000 Hz". The number is spelled
    // out here, so it has to change together with OUTPUT_RATE.
    if (format.sample_rate != OUTPUT_RATE) text += " \u2192 48000 Hz";
    return text;
}

void record_stream_opened(AudioStatus& status, const std::string& description, Clock::time_point now) {
    std::string line = std::string(REPORT_PREFIX) + std::string(REPORT_STREAM) + description;
    {
        // The lock covers the fields and is released before the report is called: the mutex is not
        // recursive, so a report that takes a snapshot would otherwise deadlock.
        std::lock_guard guard(status.lock);
        status.status_text = description;
        status.last_error.reset();
        status.stream_opened_at = now;
        // The same stream again (a client that switched sound off and on, a retry that
        // succeeded before anything else was told) is no news.
        if (status.last_told == line || !status.report) return;
        status.last_told = line;
    }
    status.report(line);
}

void record_failure(AudioStatus& status, const std::string& error, Clock::time_point now) {
    std::string line = std::string(REPORT_PREFIX) + error;
    {
        std::lock_guard guard(status.lock);
        status.last_error = error;
        // A stream opened at 10 s that fails at 75 s has run 65 s, so its old failures count as
        // news again; one that fails at 40 s keeps them silent.
        if (status.stream_opened_at && now - *status.stream_opened_at >= REPORT_AGAIN_AFTER)
            status.failures_told.clear();
        // Without this, retries that open no stream would measure from the old opening and clear
        // the list once a minute had passed.
        status.stream_opened_at.reset();
        if (!status.report) return;
        // Returning here leaves last_told alone. A device that keeps opening and failing the same
        // way therefore gives three lines, stream, failure, stream, and then goes quiet.
        if (std::find(status.failures_told.begin(), status.failures_told.end(), error) != status.failures_told.end())
            return;
        status.failures_told.push_back(error);
        // The 17th distinct failure pushes out the first, which would then be told again.
        if (status.failures_told.size() > REPORT_REMEMBERED_FAILURES) status.failures_told.pop_front();
        status.last_told = line;
    }
    status.report(line);
}

namespace {

// Why a pass failed: the call's code, and a message of ours where the system has none.
struct PassError {
    HResult hr = HR_FAIL;
    std::string message;
};

std::string error_text(const PassError& e) {
    if (!e.message.empty()) return hresult_text_with(e.message, e.hr);
    return hresult_text(e.hr);
}

// The object a successful call made; a call that succeeds without one fails as E_POINTER.
template <class T>
sv::expected<std::unique_ptr<T>, PassError> object_of(ComResult<std::unique_ptr<T>> r) {
    // Both failures become a PassError, so a caller that has checked the result can dereference
    // the pointer without a second null test.
    if (!r) return sv::unexpected(PassError{r.error(), {}});
    if (!*r) return sv::unexpected(PassError{HR_POINTER, {}});
    return std::move(*r);
}

std::optional<std::u16string> endpoint_id(AudioDevice& device) {
    auto id = device.id();
    if (!id) return std::nullopt;
    return std::move(*id);
}

std::optional<std::u16string> default_endpoint_id(AudioDeviceEnumerator& enumerator) {
    auto device = enumerator.default_render_endpoint();
    if (!device || !*device) return std::nullopt;
    return endpoint_id(**device);
}

// One pass: open the default device's loopback stream and capture until the pass is told
// to end (no error) or the device changes (no error) or a call fails (the error).
sv::expected<void, PassError> capture_pass(const audio::AudioSink& sink, AudioStatus& status,
                                           const std::function<bool()>& ended) {
    // The objects are locals, released in reverse order when the pass returns. That has to happen
    // before the caller leaves COM.
    auto enumerator = object_of(create_audio_device_enumerator());
    if (!enumerator) return sv::unexpected(enumerator.error());
    auto device = object_of((*enumerator)->default_render_endpoint());
    if (!device) return sv::unexpected(device.error());
    const std::optional<std::u16string> id = endpoint_id(**device);
    auto client = object_of((*device)->activate_audio_client());
    if (!client) return sv::unexpected(client.error());

    std::optional<MixFormat> format;
    {
        auto mix = object_of((*client)->mix_format());
        if (!mix) return sv::unexpected(mix.error());
        // The fields are read while the mix format is alive, but the verdict is acted on only
        // after initialize, so when both go wrong the code from initialize is the one reported.
        format = classify_mix_format((*mix)->fields());
        const HResult init =
            (*client)->initialize(AUDIO_SHAREMODE_SHARED, AUDIO_STREAMFLAGS_LOOPBACK, BUFFER_DURATION_100NS, 0, **mix);
        if (hresult_failed(init)) return sv::unexpected(PassError{init, {}});
    }  // the mix format is freed here
    if (!format)
        return sv::unexpected(PassError{HR_AUDCLNT_UNSUPPORTED_FORMAT, std::string(UNSUPPORTED_FORMAT_MESSAGE)});

    auto capture = object_of((*client)->capture_client());
    if (!capture) return sv::unexpected(capture.error());
    StereoResampler resampler = stereo_resampler_new(format->sample_rate);
    // This comes before start, so a stream that fails to start is still noted as opened just now,
    // and its failure falls under the one-minute rule.
    record_stream_opened(status, stream_description(*format), Clock::now());
    if (const HResult started = (*client)->start(); hresult_failed(started))
        return sv::unexpected(PassError{started, {}});

    const std::size_t frame_bytes = std::size_t(format->channels) * sample_format_size(format->sample_format);
    std::vector<float> stereo;
    std::vector<float> block;
    Clock::time_point last_check = Clock::now();
    sv::expected<void, PassError> result;
    for (;;) {
        if (ended()) break;
        if (Clock::now() - last_check >= ENDPOINT_CHECK_INTERVAL) {
            last_check = Clock::now();
            // Empty ids take part in the comparison: when the default device can no longer be
            // found, nullopt differs from the known id, the pass ends, and the next one meets the
            // error while opening.
            if (default_endpoint_id(**enumerator) != id) break;  // the default device changed
        }
        bool failed = false;
        // Drains every queued packet before sleeping, since several may have gathered during one
        // wait.
        for (;;) {
            auto size = (*capture)->next_packet_size();
            if (!size) {
                result = sv::unexpected(PassError{size.error(), {}});
                failed = true;
                break;
            }
            if (*size == 0) break;
            auto packet = (*capture)->get_buffer();
            if (!packet) {
                result = sv::unexpected(PassError{packet.error(), {}});
                failed = true;
                break;
            }
            const std::uint32_t n = packet->frames;
            // Silence still goes through the resampler as n zero frames, so the output keeps its
            // length and the tail of the sound before it is interpolated. The data is not read
            // when the flag is set.
            if ((packet->flags & AUDIO_BUFFERFLAGS_SILENT) || packet->data == nullptr) {
                resample_silence_into(resampler, n, block);
            } else {
                // The samples are copied out here, before release_buffer hands the packet's memory
                // back.
                convert_to_stereo_f32_into(std::span<const std::uint8_t>(packet->data, std::size_t(n) * frame_bytes),
                                           *format, stereo);
                resample_cubic_stereo_into(resampler, stereo, block);
            }
            (void)(*capture)->release_buffer(n);
            // A block is dropped when the sink is not ready, yet the resampler has already moved
            // on, so later sound is not delayed by it.
            if (!block.empty() && sink.ready()) sink.push(std::span<const float>(block));
            if (ended()) break;
        }
        if (failed) break;
        if (!ended()) std::this_thread::sleep_for(POLL_INTERVAL);
    }
    (void)(*client)->stop();
    return result;
}

}  // namespace

void run_loopback_capture(audio::AudioSink sink, std::shared_ptr<AudioStatus> status,
                          std::shared_ptr<LoopbackControl> control) {
    for (;;) {
        // COM is joined for a stretch of passes and left before the thread decides to end,
        // so that no thread of ours holds the apartment once another may start.
        const HResult com = com_initialize_multithreaded();
        for (;;) {
            // A switch-on after this read moves the number, so the pass about to start ends at its
            // next check.
            const std::uint64_t generation = control->generation.load(std::memory_order_acquire);
            if (!control->wanted.load(std::memory_order_acquire)) break;
            // Off and on again within one poll leaves wanted true; the changed generation is what
            // reveals it.
            auto ended = [&] {
                return !control->wanted.load(std::memory_order_acquire) ||
                       control->generation.load(std::memory_order_acquire) != generation;
            };
            auto pass = capture_pass(sink, *status, ended);
            if (pass) continue;  // ended or the default device changed: the next pass at once
            record_failure(*status, std::string(ERROR_PREFIX) + error_text(pass.error()), Clock::now());
            // The second is waited in 10 ms steps, so a switch in either direction cuts it short.
            const auto until = Clock::now() + RETRY_WAIT;
            while (!ended() && Clock::now() < until) std::this_thread::sleep_for(POLL_INTERVAL);
        }
        // COM is left only if joining it succeeded, as each successful join needs exactly one
        // leave.
        if (!hresult_failed(com)) com_uninitialize();
        // set_enabled holds this same lock while it writes the wish and looks at thread_alive. So
        // either this thread sees the new wish and goes on, or the caller sees no live thread and
        // starts one; a switch-on cannot fall between.
        std::lock_guard guard(status->lock);
        if (!control->wanted.load(std::memory_order_acquire)) {
            control->thread_alive = false;
            return;
        }
        // Switched on again while leaving: go on as the one thread.
    }
}

LoopbackCapture::LoopbackCapture(audio::AudioSink sink, std::shared_ptr<AudioStatus> status,
                                 audio::ThreadLauncher launcher)
    : sink_(std::move(sink)),
      status_(status ? std::move(status) : std::make_shared<AudioStatus>()),
      control_(std::make_shared<LoopbackControl>()),
      launcher_(launcher ? std::move(launcher) : audio::default_thread_launcher()) {}

// Does not join: the thread holds its own copies of the sink and the shared state, so it may
// outlive this object.
LoopbackCapture::~LoopbackCapture() { set_enabled(false); }

void LoopbackCapture::set_enabled(bool enabled) {
    std::lock_guard guard(status_->lock);
    status_->enabled = enabled;
    control_->wanted.store(enabled, std::memory_order_release);
    if (!enabled) return;
    // Moves even if capture was already on, which restarts the running pass.
    control_->generation.fetch_add(1, std::memory_order_acq_rel);
    if (control_->thread_alive) return;  // the live thread takes it as a fresh pass
    // Set before launching, as the lock is held throughout. The launcher must therefore run the
    // body on another thread: run inline, it would block on this lock.
    control_->thread_alive = true;
    try {
        launcher_("sv-winaudio", [sink = sink_, status = status_, control = control_] {
            run_loopback_capture(sink, status, control);
        });
    } catch (const std::exception& e) {
        // Lets the next switch-on try to start a thread again.
        control_->thread_alive = false;
        // Not told to the report: this runs on the server's thread, which writes no log line
        // itself, and no capture thread is left to tell it.
        status_->last_error = std::string(ERROR_PREFIX) + "the capture thread could not start: " + e.what();
    }
}

bool LoopbackCapture::thread_alive() const {
    std::lock_guard guard(status_->lock);
    return control_->thread_alive;
}

void loopback_set_enabled(LoopbackCapture& capture, bool enabled) { capture.set_enabled(enabled); }

}  // namespace sv::winaudio
