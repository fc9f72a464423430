// The PC's audio output captured in shared-mode loopback on the default render device, on
// one thread "sv-winaudio" that runs while the client wants audio: each packet is mixed to
// stereo f32, resampled to 48000 Hz and pushed into the audio sink. The thread follows the
// default device (a change reopens on the new one within about a second) and retries once a
// second after any failure, recording it in the status.
#pragma once

#include <atomic>
#include <cstdint>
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

// What the capture last did, shared by LoopbackCapture and its thread.
struct AudioStatus {
    mutable std::mutex lock;
    std::optional<std::string> status_text;  // the stream opened last; kept when it ends
    std::optional<std::string> last_error;   // "WASAPI loopback: {}"
    bool enabled = false;                    // the last value given to set_enabled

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
