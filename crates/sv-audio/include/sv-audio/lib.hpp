// The host's Opus encoder: stereo f32 blocks of any length in, one Opus packet per 20 ms
// frame out; and the synthetic pipeline's 440 Hz test tone with its on/off switch.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include "sv-platform/expected.hpp"
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

struct OpusEncoder;

namespace sv::audio {

inline constexpr std::uint32_t SAMPLE_RATE = 48000;
inline constexpr std::size_t FRAME_FRAMES = 960;                // 20 ms per channel
inline constexpr std::size_t FRAME_SAMPLES = 2 * FRAME_FRAMES;  // interleaved stereo
inline constexpr std::size_t MAX_PACKET_BYTES = 1500;
inline constexpr std::int32_t SERVER_BITRATE = 128000;

using Packet = std::vector<std::uint8_t>;

// The one libopus call an encode makes per frame (opus_encode_float's shape); tests put a
// failing one in its place.
using EncodeCall = std::function<std::int32_t(OpusEncoder* encoder, const float* samples, int frames,
                                              unsigned char* out, std::int32_t max_bytes)>;

class AudioEncoder {
public:
    AudioEncoder(AudioEncoder&& other) noexcept;
    AudioEncoder& operator=(AudioEncoder&& other) noexcept;
    AudioEncoder(const AudioEncoder&) = delete;
    AudioEncoder& operator=(const AudioEncoder&) = delete;
    ~AudioEncoder();

    // Interleaved samples received but not yet encoded; fewer than FRAME_SAMPLES after
    // every encode call.
    std::span<const float> pending() const noexcept { return {pending_.data(), pending_.size()}; }
    OpusEncoder* state() const noexcept { return encoder_; }
    void set_encode_call(EncodeCall call) { encode_ = std::move(call); }

private:
    friend sv::expected<AudioEncoder, int> opus_encoder_new(std::int32_t bitrate);
    friend sv::expected<std::size_t, int> opus_encoder_encode_into(AudioEncoder&, std::span<const float>,
                                                                   std::vector<Packet>&);
    friend int opus_encoder_reset(AudioEncoder&);
    explicit AudioEncoder(OpusEncoder* encoder);

    std::vector<float> pending_;
    OpusEncoder* encoder_ = nullptr;
    EncodeCall encode_;
};

// An encoder for 48000 Hz stereo, application AUDIO, at `bitrate` bit/s and libopus's
// defaults otherwise; or libopus's error code.
sv::expected<AudioEncoder, int> opus_encoder_new(std::int32_t bitrate);

// Appends the samples and encodes every full frame. On success `packets[0..n)` hold the n
// packets in order (the vector's entries are reused from call to call); on a libopus error
// the call's frames are dropped with their packets, so a frame the library refuses cannot
// block the stream, and the error is returned.
sv::expected<std::size_t, int> opus_encoder_encode_into(AudioEncoder& encoder, std::span<const float> samples,
                                                        std::vector<Packet>& packets);
// The same, returning new packets.
sv::expected<std::vector<Packet>, int> opus_encoder_encode(AudioEncoder& encoder, std::span<const float> samples);

// Empties the pending samples and resets the codec state (OPUS_RESET_STATE); libopus's result.
int opus_encoder_reset(AudioEncoder& encoder);

// libopus's text for an error code.
std::string opus_error_text(int code);

// ------------------------------------------------------------------------ the sink

// Where audio producers push blocks of interleaved stereo f32 at 48000 Hz: the program
// builds it over the pipeline's audio slot. A producer pushes only while it is filled.
struct AudioSink {
    std::function<bool()> filled;
    std::function<void(std::span<const float>)> push;

    bool ready() const { return filled && push && filled(); }
};

// Starts `body` on a new detached thread named `name`; throws std::system_error when no
// thread can be started. The default starts a std::thread.
using ThreadLauncher = std::function<void(const std::string& name, std::function<void()> body)>;
ThreadLauncher default_thread_launcher();

// ------------------------------------------------------------------------ the test tone

inline constexpr float TONE_AMPLITUDE = 0.1f;
inline constexpr float TONE_PHASE_STEP = 0.057595868f;  // 2 pi x 440 / 48000
inline constexpr float TONE_PHASE_WRAP = 6.2831855f;
inline constexpr auto TONE_BLOCK = std::chrono::milliseconds(20);
// Further behind its schedule than this, the tone starts its schedule afresh rather than
// bursting to catch up.
inline constexpr auto TONE_MAX_LATENESS = std::chrono::milliseconds(100);

// The tone's switch, shared by the tone's AudioControl and its thread: `enabled` is the
// client's wish, `closing` ends the thread (set when the pipeline goes away).
struct ToneSwitch {
    std::atomic<bool> enabled{false};
    std::atomic<bool> closing{false};
};

// The tone's time: the monotonic clock and a sleep until a point of it; tests replace both.
struct ToneClock {
    using TimePoint = std::chrono::steady_clock::time_point;
    std::function<TimePoint()> now;
    std::function<void(TimePoint)> sleep_until;
};

// Stores the value in the switch (the set_enabled of the synthetic pipeline's audio control).
void set_tone_enabled(ToneSwitch& tone, bool enabled);

// The thread body of "sorvala-tone": every 20 ms, while the switch is on and the sink is
// filled, 960 frames of a 440 Hz sine at peak 0.1 on both channels are pushed; the phase
// carries over from block to block and holds while the switch is off. Returns once
// `closing` is set.
void run_synthetic_tone(std::shared_ptr<ToneSwitch> tone, AudioSink sink, ToneClock clock = {});

// Starts run_synthetic_tone as "sorvala-tone" through the launcher (the default when empty);
// throws what the launcher throws.
void start_synthetic_tone(std::shared_ptr<ToneSwitch> tone, AudioSink sink, const ThreadLauncher& launcher = {},
                          ToneClock clock = {});

}  // namespace sv::audio
