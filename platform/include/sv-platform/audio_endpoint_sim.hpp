// The simulated audio system behind audio_endpoint.hpp (this build only): output devices with
// ids and mix formats, each playing a set sine per channel (or silence, or nothing at all),
// a default device that can change or vanish, and failures injected call by call.
//
// Time is the monotonic clock: a started stream gains one packet of 10 ms of frames per
// 10 ms elapsed. A stream not drained for more than its 200 ms buffer loses its oldest
// frames, and the next packet carries DATA_DISCONTINUITY. A device removed while streams
// are open makes their calls fail with AUDCLNT_E_DEVICE_INVALIDATED. COM is the process's of
// process_setup_sim.hpp: CoInitializeEx puts the calling thread in the multithreaded apartment,
// and the enumerator is refused on a thread that reaches none.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sv-platform/audio_endpoint.hpp"

namespace sv::platform::sim {

// What one channel plays: a sine of this peak and frequency (0 Hz: a constant level).
struct ChannelSignal {
    double frequency = 0.0;
    double amplitude = 0.0;
};

enum class Playing : std::uint8_t {
    sound,   // the signals
    silent,  // packets flagged SILENT (with stale bytes behind the flag)
    idle,    // no packets at all, as a loopback stream while nothing plays
};

struct SimAudioDevice {
    std::u16string id;
    WaveFormat mix_format;
    std::vector<ChannelSignal> signals;  // per channel; missing channels are silent
    Playing playing = Playing::sound;
};

// The calls a failure can be injected into.
enum class AudioCall : std::uint8_t {
    co_initialize,
    create_enumerator,
    default_endpoint,
    get_id,
    activate,
    mix_format,
    initialize,
    capture_client,
    start,
    stop,
    next_packet_size,
    get_buffer,
    release_buffer,
};

// Mix formats as Windows reports them.
WaveFormat wave_format_pcm(std::uint32_t rate, std::uint16_t channels, std::uint16_t bits);
WaveFormat wave_format_float(std::uint32_t rate, std::uint16_t channels);
WaveFormat wave_format_extensible(std::uint32_t rate, std::uint16_t channels, std::uint16_t bits,
                                  std::uint32_t channel_mask, bool is_float);

struct SimAudioState;

class SimAudioSystem {
public:
    SimAudioSystem();
    ~SimAudioSystem();
    SimAudioSystem(const SimAudioSystem&) = delete;
    SimAudioSystem& operator=(const SimAudioSystem&) = delete;

    // Adds a device, or replaces the one with the same id (its open streams go on with the
    // old format but play the new signals).
    void add_device(SimAudioDevice device);
    // Removes the device: its open streams fail from now on; when it was the default there
    // is no default any more.
    void remove_device(const std::u16string& id);
    // The default render device, or none (GetDefaultAudioEndpoint then fails with
    // 0x80070490).
    void set_default(std::optional<std::u16string> id);
    void set_playing(const std::u16string& id, Playing playing);
    void set_signals(const std::u16string& id, std::vector<ChannelSignal> signals);

    // The next `count` calls of `call` fail with `hr` (count < 0: every call until cleared).
    void fail_calls(AudioCall call, HResult hr, int count = 1);
    // The next `count` calls of an object-making call succeed but hand back no object.
    void yield_no_object(AudioCall call, int count = 1);
    void clear_failures();

    // Audio clients that were initialized and not released yet, now and at most so far.
    int open_streams() const;
    int peak_open_streams() const;
    // Calls of CoInitializeEx that succeeded and of CoUninitialize.
    int com_initialized() const;
    int com_uninitialized() const;
    // Threads inside COM at most at once (initialized and not yet uninitialized).
    int peak_com_threads() const;
    // Calls made of one kind so far.
    int calls(AudioCall call) const;

    std::shared_ptr<SimAudioState> state() const { return state_; }

private:
    std::shared_ptr<SimAudioState> state_;
};

// Makes `system` the process's audio system (none: an empty one without devices) and
// returns the one before. Objects already made keep the system they came from.
std::shared_ptr<SimAudioSystem> install_audio_system(std::shared_ptr<SimAudioSystem> system);

}  // namespace sv::platform::sim
