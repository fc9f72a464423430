/*
 * Plays the part of Windows render endpoints recorded in loopback, with packets computed from
 * configured sine waves instead of taken from sound hardware. An enumerator hands out the default
 * device, which hands out an audio client, which after initialize hands out a capture client;
 * start then lets the steady clock make frames, and next_packet_size, get_buffer and
 * release_buffer carry them off in packets of ten milliseconds. The handles share one state object
 * and its mutex with the SimAudioSystem that a test configures. Their calls are counted and can be
 * made to fail by injection, which comes before the other checks.
 */
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <numbers>
#include <utility>

#include "sv-platform/audio_endpoint.hpp"
#include "sv-platform/audio_endpoint_sim.hpp"
#include "sv-platform/process_setup.hpp"
#include "sv-platform/process_setup_sim.hpp"

namespace sv::platform {
namespace sim {

using Clock = std::chrono::steady_clock;

// Handles keep the id together with the instance they were made for. Removing a device with
// instance 1 and adding its id again yields, say, instance 2, and the old handles then find
// nothing.
struct DeviceEntry {
    SimAudioDevice device;
    std::uint64_t instance = 0;  // a device added anew is another device, even under the same id
};

struct Failure {
    HResult hr = HR_FAIL;
    int count = 0;  // < 0: always
    bool no_object = false;
};

// Held by shared pointer from the SimAudioSystem and from the handles, so a handle may outlive the
// system that made it. The lock covers all fields, and the member functions below do not take it:
// callers must hold it already, and must not lock twice, since std::mutex is not recursive.
struct SimAudioState {
    mutable std::mutex lock;
    std::map<std::u16string, DeviceEntry> devices;
    std::optional<std::u16string> default_id;
    std::uint64_t next_instance = 1;
    std::map<AudioCall, Failure> failures;
    std::map<AudioCall, int> calls;
    int open_streams = 0;
    int peak_open_streams = 0;
    int com_initialized = 0;
    int com_uninitialized = 0;
    int peak_com_threads = 0;

    // Counts the call and answers the failure injected into it: an error code, "no object"
    // (HR_OK with no_object), or none.
    struct Outcome {
        HResult hr = HR_OK;
        bool no_object = false;
    };
    // Counts the call even when it is made to fail. With a count of 2 the first two calls fail,
    // the entry is then erased and the third goes through; a count of -1 is not decremented and
    // fails until it is replaced or cleared.
    Outcome take_call(AudioCall call) {
        ++calls[call];
        auto it = failures.find(call);
        if (it == failures.end() || it->second.count == 0) return {};
        // Copied before the erase below, which destroys the entry. A no_object outcome carries
        // HR_OK, so callers that test hr alone carry on as if nothing had been injected.
        Outcome out{it->second.no_object ? HR_OK : it->second.hr, it->second.no_object};
        if (it->second.count > 0 && --it->second.count == 0) failures.erase(it);
        return out;
    }
    const DeviceEntry* device(const std::u16string& id, std::uint64_t instance) const {
        auto it = devices.find(id);
        if (it == devices.end() || it->second.instance != instance) return nullptr;
        return &it->second;
    }
};

namespace {

// A channel without a configured signal is silent, and a frequency of 0 gives a constant level of
// the amplitude rather than the zero a sine would give.
double signal_at(const SimAudioDevice& d, std::size_t channel, std::uint64_t frame, std::uint32_t rate) {
    if (channel >= d.signals.size()) return 0.0;
    const ChannelSignal& s = d.signals[channel];
    if (s.frequency == 0.0) return s.amplitude;
    // The frame number wraps every 1000 seconds to keep the sine's argument small and precise. The
    // wave joins up there when the frequency is a whole number of millihertz: at 440 Hz, 1000
    // seconds hold exactly 440000 cycles.
    return s.amplitude *
           std::sin(2.0 * std::numbers::pi * s.frequency * double(frame % (std::uint64_t(rate) * 1000)) / rate);
}

// Writes the low bytes, lowest first, and drops the rest. Two's complement makes this right for
// negative samples too: -1 arrives as 0xFFFFFFFF and three bytes of it, FF FF FF, are -1 in 24
// bits.
void put_le(std::uint8_t* p, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// One sample in the container the format names.
void write_sample(std::uint8_t* p, const WaveFormat& f, double v) {
    // Amplitudes above 1 are cut off here; unclamped they would wrap round in the integer formats.
    v = std::clamp(v, -1.0, 1.0);
    const bool is_float = f.format_tag == WAVE_TAG_IEEE_FLOAT ||
                          (f.format_tag == WAVE_TAG_EXTENSIBLE && f.sub_format == SUBTYPE_IEEE_FLOAT);
    if (is_float && f.bits_per_sample == 32) {
        const float x = static_cast<float>(v);
        std::uint32_t u;
        std::memcpy(&u, &x, 4);
        put_le(p, u, 4);
        return;
    }
    if (is_float && f.bits_per_sample == 64) {
        const double x = v;
        std::memcpy(p, &x, 8);
        return;
    }
    switch (f.bits_per_sample) {
        case 8:
            // Eight-bit PCM is unsigned with its zero at 128, so -1, 0 and 1 become 1, 128 and
            // 255.
            p[0] = static_cast<std::uint8_t>(std::lround(v * 127.0) + 128);
            break;
        case 16:
            put_le(p, static_cast<std::uint32_t>(std::lround(v * 32767.0)), 2);
            break;
        case 24:
            put_le(p, static_cast<std::uint32_t>(std::lround(v * 8388607.0)), 3);
            break;
        case 32:
            put_le(p, static_cast<std::uint32_t>(std::llround(v * 2147483647.0)), 4);
            break;
        default:
            std::memset(p, 0, f.bits_per_sample / 8);
            break;
    }
}

class SimMixFormat final : public MixFormatBlock {
public:
    explicit SimMixFormat(WaveFormat f) : fields_(f) {}
    const WaveFormat& fields() const override { return fields_; }

private:
    WaveFormat fields_;
};

// One initialized stream's position: frames counted from Start by the clock.
struct Stream {
    bool started = false;
    Clock::time_point started_at{};
    std::uint64_t consumed = 0;    // frames handed out and released, or dropped
    std::uint32_t handed_out = 0;  // frames of the packet held by GetBuffer
    // Set when frames were dropped, and cleared by the next packet, which reports it.
    bool discontinuity = false;
    // CapturedPacket points into this vector, so its bytes last until the next get_buffer that
    // fills a packet.
    std::vector<std::uint8_t> buffer;  // the bytes of the packet handed out
};

// Shared by an audio client and its capture clients, which therefore read one position and can
// outlive the client. The state's lock guards it.
struct ClientCore {
    std::shared_ptr<SimAudioState> state;
    std::u16string device_id;
    std::uint64_t instance = 0;
    WaveFormat format;
    bool initialized = false;
    Stream stream;

    // Ten milliseconds: 480 frames at 48000 Hz, 441 at 44100. The minimum of 1 matters below 100
    // Hz, where 0 would be taken for nothing waiting.
    std::uint32_t packet_frames() const { return std::max<std::uint32_t>(format.samples_per_sec / 100, 1); }
    std::uint64_t buffer_frames() const { return std::uint64_t(format.samples_per_sec) / 5; }

    // Frames the clock has made since Start (0 while not started).
    std::uint64_t produced(Clock::time_point now) const {
        if (!stream.started) return 0;
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - stream.started_at).count();
        // Multiplying first keeps fractions of a second: 25 ms at 44100 Hz is 25000000 * 44100 /
        // 1000000000 = 1102.5, cut to 1102 frames.
        return static_cast<std::uint64_t>(ns) * format.samples_per_sec / 1'000'000'000ull;
    }
    // Brings the stream up to now: an idle device plays nothing, so its frames pass unseen;
    // more than a buffer's worth waiting loses the oldest.
    void catch_up(const DeviceEntry& d, Clock::time_point now) {
        const std::uint64_t made = produced(now);
        if (d.device.playing == Playing::idle) {
            // Skipping idle time raises no discontinuity flag and leaves no backlog for when
            // playing resumes. With a packet out the position stays, because release_buffer will
            // still add that packet's frames to it.
            if (stream.handed_out == 0) stream.consumed = made;
            return;
        }
        // At 48000 Hz with nothing consumed, 12000 frames made exceed the 9600 the buffer holds,
        // so the position moves to 2400 and the oldest 2400 are lost. Nothing is dropped under a
        // packet that is still held.
        if (made > stream.consumed + buffer_frames() && stream.handed_out == 0) {
            stream.consumed = made - buffer_frames();
            stream.discontinuity = true;
        }
    }
    std::uint32_t waiting(Clock::time_point now) const {
        const std::uint64_t made = produced(now);
        // Whole packets only: after 479 frames the answer is 0, after 480 or 1000 it is 480. A
        // caller that is behind has to keep asking until it gets 0.
        return made >= stream.consumed + packet_frames() ? packet_frames() : 0;
    }
};

// Makes its samples at the moment a packet is asked for; nothing is generated in the background.
class SimCaptureClient final : public AudioCaptureClient {
public:
    explicit SimCaptureClient(std::shared_ptr<ClientCore> core) : core_(std::move(core)) {}

    ComResult<std::uint32_t> next_packet_size() override {
        SimAudioState& s = *core_->state;
        std::lock_guard lock(s.lock);
        if (auto o = s.take_call(AudioCall::next_packet_size); o.hr != HR_OK) return sv::unexpected(o.hr);
        const DeviceEntry* d = s.device(core_->device_id, core_->instance);
        if (!d) return sv::unexpected(HR_AUDCLNT_DEVICE_INVALIDATED);
        const auto now = Clock::now();
        core_->catch_up(*d, now);
        // With a packet held, catch_up leaves the position behind, and waiting could report frames
        // of a device that plays nothing.
        if (d->device.playing == Playing::idle) return 0u;
        return core_->waiting(now);
    }

    ComResult<CapturedPacket> get_buffer() override {
        SimAudioState& s = *core_->state;
        std::lock_guard lock(s.lock);
        if (auto o = s.take_call(AudioCall::get_buffer); o.hr != HR_OK) return sv::unexpected(o.hr);
        const DeviceEntry* d = s.device(core_->device_id, core_->instance);
        if (!d) return sv::unexpected(HR_AUDCLNT_DEVICE_INVALIDATED);
        Stream& st = core_->stream;
        // Another packet would overwrite the bytes the caller is still reading.
        if (st.handed_out != 0) return sv::unexpected(HR_AUDCLNT_OUT_OF_ORDER);
        const auto now = Clock::now();
        core_->catch_up(*d, now);
        const std::uint32_t frames = d->device.playing == Playing::idle ? 0 : core_->waiting(now);
        // An empty packet is a success and leaves handed_out at 0, so it needs no release.
        if (frames == 0) return CapturedPacket{nullptr, 0, 0};  // AUDCLNT_S_BUFFER_EMPTY
        const WaveFormat& f = core_->format;
        const std::size_t sample_bytes = f.bits_per_sample / 8;
        st.buffer.assign(std::size_t(frames) * f.channels * sample_bytes, 0);
        std::uint32_t flags = st.discontinuity ? AUDIO_BUFFERFLAGS_DATA_DISCONTINUITY : 0;
        st.discontinuity = false;
        if (d->device.playing == Playing::silent) {
            // What lies behind a silent packet is not silence; only the flag says so.
            std::fill(st.buffer.begin(), st.buffer.end(), std::uint8_t(0x5A));
            flags |= AUDIO_BUFFERFLAGS_SILENT;
        } else {
            std::uint8_t* p = st.buffer.data();
            // The signal is read at the stream's absolute frame number, so the wave runs on
            // without a break from packet to packet and jumps ahead where frames were dropped.
            for (std::uint32_t i = 0; i < frames; ++i)
                for (std::uint16_t c = 0; c < f.channels; ++c, p += sample_bytes)
                    write_sample(p, f, signal_at(d->device, c, st.consumed + i, f.samples_per_sec));
        }
        st.handed_out = frames;
        return CapturedPacket{st.buffer.data(), frames, flags};
    }

    HResult release_buffer(std::uint32_t frames) override {
        SimAudioState& s = *core_->state;
        std::lock_guard lock(s.lock);
        if (auto o = s.take_call(AudioCall::release_buffer); o.hr != HR_OK) return o.hr;
        if (!s.device(core_->device_id, core_->instance)) return HR_AUDCLNT_DEVICE_INVALIDATED;
        Stream& st = core_->stream;
        // A packet is taken whole or not at all. Of 480 frames, releasing 480 moves the position
        // on, 0 puts the packet back to be read again, and 240 is refused with the packet still
        // held.
        if (frames != st.handed_out && frames != 0) return HR_AUDCLNT_INVALID_SIZE;
        st.consumed += frames;
        st.handed_out = 0;
        return HR_OK;
    }

private:
    std::shared_ptr<ClientCore> core_;
};

class SimAudioClient final : public AudioClient {
public:
    SimAudioClient(std::shared_ptr<SimAudioState> state, std::u16string id, std::uint64_t instance)
        : core_(std::make_shared<ClientCore>()) {
        core_->state = std::move(state);
        core_->device_id = std::move(id);
        core_->instance = instance;
    }
    // Clients that were never initialized were not counted. Capture clients may keep the core
    // alive after this, but the stream no longer counts as open.
    ~SimAudioClient() override {
        std::lock_guard lock(core_->state->lock);
        if (core_->initialized) --core_->state->open_streams;
    }

    ComResult<std::unique_ptr<MixFormatBlock>> mix_format() override {
        SimAudioState& s = *core_->state;
        std::lock_guard lock(s.lock);
        auto o = s.take_call(AudioCall::mix_format);
        if (o.hr != HR_OK) return sv::unexpected(o.hr);
        if (o.no_object) return std::unique_ptr<MixFormatBlock>();
        const DeviceEntry* d = s.device(core_->device_id, core_->instance);
        if (!d) return sv::unexpected(HR_AUDCLNT_DEVICE_INVALIDATED);
        return std::make_unique<SimMixFormat>(d->device.mix_format);
    }

    HResult initialize(std::uint32_t share_mode, std::uint32_t stream_flags, std::int64_t buffer_duration, std::int64_t,
                       const MixFormatBlock& format) override {
        SimAudioState& s = *core_->state;
        std::lock_guard lock(s.lock);
        if (auto o = s.take_call(AudioCall::initialize); o.hr != HR_OK) return o.hr;
        const DeviceEntry* d = s.device(core_->device_id, core_->instance);
        if (!d) return HR_AUDCLNT_DEVICE_INVALIDATED;
        if (core_->initialized) return HR_AUDCLNT_ALREADY_INITIALIZED;
        // A render endpoint is read only in loopback, and shared mode takes only the mix format.
        if (!(stream_flags & AUDIO_STREAMFLAGS_LOOPBACK)) return HR_AUDCLNT_WRONG_ENDPOINT_TYPE;
        const WaveFormat& f = format.fields();
        const WaveFormat& mix = d->device.mix_format;
        if (share_mode != AUDIO_SHAREMODE_SHARED || f.format_tag != mix.format_tag || f.channels != mix.channels ||
            f.samples_per_sec != mix.samples_per_sec || f.bits_per_sample != mix.bits_per_sample)
            return HR_AUDCLNT_UNSUPPORTED_FORMAT;
        if (buffer_duration <= 0) return HR_INVALID_ARG;
        // Copied because add_device may replace the device's mix format while the stream runs.
        core_->format = f;
        core_->initialized = true;
        ++s.open_streams;
        s.peak_open_streams = std::max(s.peak_open_streams, s.open_streams);
        return HR_OK;
    }

    ComResult<std::unique_ptr<AudioCaptureClient>> capture_client() override {
        SimAudioState& s = *core_->state;
        std::lock_guard lock(s.lock);
        auto o = s.take_call(AudioCall::capture_client);
        if (o.hr != HR_OK) return sv::unexpected(o.hr);
        if (!core_->initialized) return sv::unexpected(HR_AUDCLNT_NOT_INITIALIZED);
        if (o.no_object) return std::unique_ptr<AudioCaptureClient>();
        return std::make_unique<SimCaptureClient>(core_);
    }

    HResult start() override {
        SimAudioState& s = *core_->state;
        std::lock_guard lock(s.lock);
        if (auto o = s.take_call(AudioCall::start); o.hr != HR_OK) return o.hr;
        if (!s.device(core_->device_id, core_->instance)) return HR_AUDCLNT_DEVICE_INVALIDATED;
        if (!core_->initialized) return HR_AUDCLNT_NOT_INITIALIZED;
        if (core_->stream.started) return HR_AUDCLNT_NOT_STOPPED;
        core_->stream.started = true;
        core_->stream.started_at = Clock::now();
        // The position must restart with the clock: with the old value kept, a restarted stream
        // would deliver nothing until it had passed that count again.
        core_->stream.consumed = 0;
        return HR_OK;
    }

    HResult stop() override {
        SimAudioState& s = *core_->state;
        std::lock_guard lock(s.lock);
        if (auto o = s.take_call(AudioCall::stop); o.hr != HR_OK) return o.hr;
        if (!s.device(core_->device_id, core_->instance)) return HR_AUDCLNT_DEVICE_INVALIDATED;
        if (!core_->initialized) return HR_AUDCLNT_NOT_INITIALIZED;
        // The clock's count reads 0 from here on, so no new packets appear. Stopping a stopped
        // stream succeeds.
        core_->stream.started = false;
        return HR_OK;
    }

private:
    std::shared_ptr<ClientCore> core_;
};

class SimDevice final : public AudioDevice {
public:
    SimDevice(std::shared_ptr<SimAudioState> state, std::u16string id, std::uint64_t instance)
        : state_(std::move(state)), id_(std::move(id)), instance_(instance) {}

    ComResult<std::u16string> id() override {
        std::lock_guard lock(state_->lock);
        if (auto o = state_->take_call(AudioCall::get_id); o.hr != HR_OK) return sv::unexpected(o.hr);
        return id_;
    }

    ComResult<std::unique_ptr<AudioClient>> activate_audio_client() override {
        std::lock_guard lock(state_->lock);
        auto o = state_->take_call(AudioCall::activate);
        if (o.hr != HR_OK) return sv::unexpected(o.hr);
        if (!state_->device(id_, instance_)) return sv::unexpected(HR_AUDCLNT_DEVICE_INVALIDATED);
        if (o.no_object) return std::unique_ptr<AudioClient>();
        return std::make_unique<SimAudioClient>(state_, id_, instance_);
    }

private:
    std::shared_ptr<SimAudioState> state_;
    std::u16string id_;
    std::uint64_t instance_;
};

class SimEnumerator final : public AudioDeviceEnumerator {
public:
    explicit SimEnumerator(std::shared_ptr<SimAudioState> state) : state_(std::move(state)) {}

    ComResult<std::unique_ptr<AudioDevice>> default_render_endpoint() override {
        std::lock_guard lock(state_->lock);
        auto o = state_->take_call(AudioCall::default_endpoint);
        if (o.hr != HR_OK) return sv::unexpected(o.hr);
        if (!state_->default_id) return sv::unexpected(HR_NOT_FOUND);
        auto it = state_->devices.find(*state_->default_id);
        if (it == state_->devices.end()) return sv::unexpected(HR_NOT_FOUND);
        if (o.no_object) return std::unique_ptr<AudioDevice>();
        return std::make_unique<SimDevice>(state_, it->first, it->second.instance);
    }

private:
    std::shared_ptr<SimAudioState> state_;
};

std::mutex installed_lock;
std::shared_ptr<SimAudioSystem>& installed() {
    static std::shared_ptr<SimAudioSystem> system;
    return system;
}

// Creates a default system, without devices, when none is installed. Handles made earlier keep the
// state they were created with, even after another system is installed.
std::shared_ptr<SimAudioState> current_state() {
    std::lock_guard lock(installed_lock);
    if (!installed()) installed() = std::make_shared<SimAudioSystem>();
    return installed()->state();
}

WaveFormat base_format(std::uint16_t tag, std::uint32_t rate, std::uint16_t channels, std::uint16_t bits) {
    WaveFormat f;
    f.format_tag = tag;
    f.channels = channels;
    f.samples_per_sec = rate;
    f.bits_per_sample = bits;
    f.block_align = static_cast<std::uint16_t>(channels * bits / 8);
    f.avg_bytes_per_sec = rate * f.block_align;
    return f;
}

}  // namespace

WaveFormat wave_format_pcm(std::uint32_t rate, std::uint16_t channels, std::uint16_t bits) {
    return base_format(WAVE_TAG_PCM, rate, channels, bits);
}

WaveFormat wave_format_float(std::uint32_t rate, std::uint16_t channels) {
    return base_format(WAVE_TAG_IEEE_FLOAT, rate, channels, 32);
}

WaveFormat wave_format_extensible(std::uint32_t rate, std::uint16_t channels, std::uint16_t bits,
                                  std::uint32_t channel_mask, bool is_float) {
    WaveFormat f = base_format(WAVE_TAG_EXTENSIBLE, rate, channels, bits);
    f.cb_size = WAVE_EXTENSIBLE_SIZE;
    // A 32-bit integer container is declared to hold 24 valid bits; 32-bit float and the other
    // depths use all their bits.
    f.valid_bits_per_sample = bits == 32 && !is_float ? 24 : bits;
    f.channel_mask = channel_mask;
    f.sub_format = is_float ? SUBTYPE_IEEE_FLOAT : SUBTYPE_PCM;
    return f;
}

SimAudioSystem::SimAudioSystem() : state_(std::make_shared<SimAudioState>()) {}
SimAudioSystem::~SimAudioSystem() = default;

// Replacing a device under an existing id keeps its instance, so open handles stay valid and see
// the new settings. To invalidate them, remove the device first.
void SimAudioSystem::add_device(SimAudioDevice device) {
    std::lock_guard lock(state_->lock);
    auto it = state_->devices.find(device.id);
    if (it != state_->devices.end()) {
        it->second.device = std::move(device);
        return;
    }
    std::u16string id = device.id;
    state_->devices.emplace(std::move(id), DeviceEntry{std::move(device), state_->next_instance++});
}

// Streams on the device fail from now on with HR_AUDCLNT_DEVICE_INVALIDATED, but stay counted as
// open until their clients are destroyed.
void SimAudioSystem::remove_device(const std::u16string& id) {
    std::lock_guard lock(state_->lock);
    state_->devices.erase(id);
    if (state_->default_id == id) state_->default_id.reset();
}

void SimAudioSystem::set_default(std::optional<std::u16string> id) {
    std::lock_guard lock(state_->lock);
    state_->default_id = std::move(id);
}

void SimAudioSystem::set_playing(const std::u16string& id, Playing playing) {
    std::lock_guard lock(state_->lock);
    if (auto it = state_->devices.find(id); it != state_->devices.end()) it->second.device.playing = playing;
}

void SimAudioSystem::set_signals(const std::u16string& id, std::vector<ChannelSignal> signals) {
    std::lock_guard lock(state_->lock);
    if (auto it = state_->devices.find(id); it != state_->devices.end()) it->second.device.signals = std::move(signals);
}

// Replaces an earlier injection for the same call. A negative count lasts until clear_failures,
// and 0 injects nothing.
void SimAudioSystem::fail_calls(AudioCall call, HResult hr, int count) {
    std::lock_guard lock(state_->lock);
    state_->failures[call] = Failure{hr, count, false};
}

// Matters to calls that return an object; others run normally but still use up the count.
void SimAudioSystem::yield_no_object(AudioCall call, int count) {
    std::lock_guard lock(state_->lock);
    state_->failures[call] = Failure{HR_OK, count, true};
}

void SimAudioSystem::clear_failures() {
    std::lock_guard lock(state_->lock);
    state_->failures.clear();
}

int SimAudioSystem::open_streams() const {
    std::lock_guard lock(state_->lock);
    return state_->open_streams;
}

int SimAudioSystem::peak_open_streams() const {
    std::lock_guard lock(state_->lock);
    return state_->peak_open_streams;
}

int SimAudioSystem::com_initialized() const {
    std::lock_guard lock(state_->lock);
    return state_->com_initialized;
}

int SimAudioSystem::com_uninitialized() const {
    std::lock_guard lock(state_->lock);
    return state_->com_uninitialized;
}

int SimAudioSystem::peak_com_threads() const {
    std::lock_guard lock(state_->lock);
    return state_->peak_com_threads;
}

int SimAudioSystem::calls(AudioCall call) const {
    std::lock_guard lock(state_->lock);
    auto it = state_->calls.find(call);
    return it == state_->calls.end() ? 0 : it->second;
}

// Returns the system that was installed, so that a caller can put it back. Installing null makes
// the next use create a default one.
std::shared_ptr<SimAudioSystem> install_audio_system(std::shared_ptr<SimAudioSystem> system) {
    std::lock_guard lock(installed_lock);
    return std::exchange(installed(), std::move(system));
}

}  // namespace sim

HResult com_initialize_multithreaded() {
    auto state = sim::current_state();
    std::lock_guard lock(state->lock);
    if (auto o = state->take_call(sim::AudioCall::co_initialize); o.hr != HR_OK) return o.hr;
    // A thread in a single-threaded apartment cannot join the other; one already in this
    // apartment is told so (S_FALSE), and owes a CoUninitialize all the same.
    const HResult joined = process_setup_sim::join_multithreaded_apartment();
    if (hresult_failed(joined)) return joined;
    ++state->com_initialized;
    state->peak_com_threads = std::max(state->peak_com_threads, state->com_initialized - state->com_uninitialized);
    return joined;
}

// Not counted as a call and not open to injection. The count goes to the system installed now, so
// one swapped in since com_initialize_multithreaded records only this half.
void com_uninitialize() {
    auto state = sim::current_state();
    std::lock_guard lock(state->lock);
    process_setup_sim::leave_multithreaded_apartment();
    ++state->com_uninitialized;
}

ComResult<std::unique_ptr<AudioDeviceEnumerator>> create_audio_device_enumerator() {
    auto state = sim::current_state();
    std::lock_guard lock(state->lock);
    auto o = state->take_call(sim::AudioCall::create_enumerator);
    if (o.hr != HR_OK) return sv::unexpected(o.hr);
    // CoCreateInstance needs an apartment: the thread's own, or the process's multithreaded one.
    if (!process_setup_sim::com_reachable()) return sv::unexpected(HR_NOT_INITIALIZED);
    if (o.no_object) return std::unique_ptr<AudioDeviceEnumerator>();
    return std::make_unique<sim::SimEnumerator>(state);
}

}  // namespace sv::platform
