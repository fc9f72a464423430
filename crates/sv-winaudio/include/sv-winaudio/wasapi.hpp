// The PC's audio output captured in shared-mode loopback on the default render device, on
// one thread "sv-winaudio" that runs while the client wants audio: each packet is mixed to
// stereo f32, resampled to 48000 Hz and pushed into the audio sink. The thread follows the
// default device (a change reopens on the new one within about a second) and retries once a
// second after any failure, recording it in the status, which also tells the host's log of
// each stream it opens and each failure once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "sv-audio/lib.hpp"
#include "sv-platform/audio_endpoint.hpp"
#include "sv-winaudio/format.hpp"

namespace sv::winaudio {

inline constexpr std::string_view ERROR_PREFIX = "WASAPI loopback: ";
inline constexpr std::string_view UNSUPPORTED_FORMAT_MESSAGE = "unsupported mix format";
inline constexpr std::int64_t BUFFER_DURATION_100NS = 2'000'000;  // 200 ms

// The accepted form of an endpoint's mix format, or none when the host cannot read it.
std::optional<MixFormat> classify_mix_format(const platform::WaveFormat& format);

// "{rate} Hz {channels} ch {sample format}", with " → 48000 Hz" when the rate differs.
std::string stream_description(const MixFormat& format);

// Where the capture's news goes: one line for the host's log, on the capture's thread.
using AudioReport = std::function<void(const std::string& line)>;

// The lines the report is given: "Audio: capturing {}" with the stream's description when a
// stream opens, "Audio: {}" with the last_error text when a pass fails.
inline constexpr std::string_view REPORT_PREFIX = "Audio: ";
inline constexpr std::string_view REPORT_STREAM = "capturing ";
// A failure is told once, not at each retry of the second that follows; a failure told
// before is told again only after a stream has run this long since (so a device that works
// for a while and then fails again is in the log again, and one that fails as soon as it
// opens does not fill it).
inline constexpr auto REPORT_AGAIN_AFTER = std::chrono::minutes(1);
// At most this many distinct failures are remembered as told; the oldest is forgotten first.
inline constexpr std::size_t REPORT_REMEMBERED_FAILURES = 16;

// What the capture last did, shared by LoopbackCapture and its thread.
struct AudioStatus {
    AudioStatus() = default;
    explicit AudioStatus(AudioReport to_report) : report(std::move(to_report)) {}

    mutable std::mutex lock;
    std::optional<std::string> status_text;  // the stream opened last; kept when it ends
    std::optional<std::string> last_error;   // "WASAPI loopback: {}"
    bool enabled = false;                    // the last value given to set_enabled

    // Set before the first set_enabled and not changed after; called without the lock.
    AudioReport report;
    // What was told (under the lock): the last line, the failures told since the last stream
    // that ran REPORT_AGAIN_AFTER, oldest first, and when the stream now open was opened.
    std::optional<std::string> last_told;
    std::deque<std::string> failures_told;
    std::optional<std::chrono::steady_clock::time_point> stream_opened_at;

    struct Snapshot {
        std::optional<std::string> status_text;
        std::optional<std::string> last_error;
        bool enabled = false;
    };
    Snapshot snapshot() const {
        std::lock_guard guard(lock);
        return Snapshot{status_text, last_error, enabled};
    }
};

// A stream opened with this description at `now`: status_text set, last_error cleared, and
// the report told unless its last line said the same.
void record_stream_opened(AudioStatus& status, const std::string& description,
                          std::chrono::steady_clock::time_point now);
// A pass failed with this text ("WASAPI loopback: {}"): last_error set, and the report told
// when that failure was not told before (see REPORT_AGAIN_AFTER).
void record_failure(AudioStatus& status, const std::string& error, std::chrono::steady_clock::time_point now);

// Between LoopbackCapture and its one thread.
struct LoopbackControl {
    std::atomic<bool> wanted{false};           // capture is switched on
    std::atomic<std::uint64_t> generation{0};  // each switch-on; a running pass ends when it moves
    bool thread_alive = false;                 // under AudioStatus::lock
};

// How long the capture loop waits when no packet is there, and after a failed pass; tests
// leave them as they are.
inline constexpr auto POLL_INTERVAL = std::chrono::milliseconds(10);
inline constexpr auto RETRY_WAIT = std::chrono::seconds(1);
inline constexpr auto ENDPOINT_CHECK_INTERVAL = std::chrono::seconds(1);

class LoopbackCapture {
public:
    LoopbackCapture(audio::AudioSink sink, std::shared_ptr<AudioStatus> status, audio::ThreadLauncher launcher = {});
    LoopbackCapture(const LoopbackCapture&) = delete;
    LoopbackCapture& operator=(const LoopbackCapture&) = delete;
    // Switches capture off; the thread ends on its own within a poll.
    ~LoopbackCapture();

    // Records the wish. On: starts the thread when none is alive, else the live thread
    // begins a fresh pass. Off: the thread ends within about 10 ms. Never waits for the
    // thread, so it may be called holding the lock the sink takes. A thread that cannot
    // start is recorded in last_error.
    void set_enabled(bool enabled);

    const std::shared_ptr<AudioStatus>& status() const noexcept { return status_; }
    bool thread_alive() const;

private:
    audio::AudioSink sink_;
    std::shared_ptr<AudioStatus> status_;
    std::shared_ptr<LoopbackControl> control_;
    audio::ThreadLauncher launcher_;
};

void loopback_set_enabled(LoopbackCapture& capture, bool enabled);

// The thread body: capture passes while capture is wanted. Ends once it is not.
void run_loopback_capture(audio::AudioSink sink, std::shared_ptr<AudioStatus> status,
                          std::shared_ptr<LoopbackControl> control);

}  // namespace sv::winaudio
