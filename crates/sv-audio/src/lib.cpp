/*
 * Turns stereo blocks of any length into Opus packets, and generates a paced sine for a sink.
 * Samples gather in the encoder's pending buffer, whole frames leave it through a replaceable
 * encode call, and a part-frame waits for the next block. The codec state has one owner and moves
 * with the AudioEncoder. The tone is a loop on a launcher's thread that reads two atomic flags
 * each round and counts its schedule in fixed steps, so small delays do not add up.
 */
#include "sv-audio/lib.hpp"

#include <opus.h>

#include <algorithm>
#include <cmath>
#include <thread>
#include <utility>

#include "sv-platform/thread_name.hpp"

namespace sv::audio {

namespace {

std::int32_t call_opus_encode_float(OpusEncoder* encoder, const float* samples, int frames, unsigned char* out,
                                    std::int32_t max_bytes) {
    return opus_encode_float(encoder, samples, frames, out, max_bytes);
}

}  // namespace

// A leftover of at most 1919 samples plus a 20 ms block of 1920 fits the 3840 reserved, so such
// blocks cause no reallocation.
AudioEncoder::AudioEncoder(OpusEncoder* encoder) : encoder_(encoder), encode_(call_opus_encode_float) {
    pending_.reserve(2 * FRAME_SAMPLES);
}

// Nulling the source's pointer leaves one owner: the source's destructor then skips
// opus_encoder_destroy instead of freeing the state twice.
AudioEncoder::AudioEncoder(AudioEncoder&& other) noexcept
    : pending_(std::move(other.pending_)),
      encoder_(std::exchange(other.encoder_, nullptr)),
      encode_(std::move(other.encode_)) {}

AudioEncoder& AudioEncoder::operator=(AudioEncoder&& other) noexcept {
    // Without this check a self-move would destroy the state it is about to keep.
    if (this != &other) {
        if (encoder_) opus_encoder_destroy(encoder_);
        pending_ = std::move(other.pending_);
        encoder_ = std::exchange(other.encoder_, nullptr);
        encode_ = std::move(other.encode_);
    }
    return *this;
}

AudioEncoder::~AudioEncoder() {
    if (encoder_) opus_encoder_destroy(encoder_);
}

sv::expected<AudioEncoder, int> opus_encoder_new(std::int32_t bitrate) {
    int error = OPUS_OK;
    OpusEncoder* raw = opus_encoder_create(static_cast<opus_int32>(SAMPLE_RATE), 2, OPUS_APPLICATION_AUDIO, &error);
    if (error != OPUS_OK || raw == nullptr) {
        if (raw) opus_encoder_destroy(raw);
        return sv::unexpected(error != OPUS_OK ? error : OPUS_ALLOC_FAIL);
    }
    AudioEncoder encoder(raw);  // destroys the state on the error path below
    const int set = opus_encoder_ctl(raw, OPUS_SET_BITRATE(static_cast<opus_int32>(bitrate)));
    if (set != OPUS_OK) return sv::unexpected(set);
    return encoder;
}

sv::expected<std::size_t, int> opus_encoder_encode_into(AudioEncoder& encoder, std::span<const float> samples,
                                                        std::vector<Packet>& packets) {
    std::vector<float>& pending = encoder.pending_;
    // `samples` must not be a view of pending() itself: insert may not read from the vector it
    // grows.
    pending.insert(pending.end(), samples.begin(), samples.end());
    std::size_t count = 0;
    std::size_t read = 0;
    int error = 0;
    // With 7000 samples pending, `read` goes 0, 1920, 3840, 5760 and stops, leaving 1240. It
    // advances after an error too, so refused frames are still consumed.
    for (; pending.size() - read >= FRAME_SAMPLES; read += FRAME_SAMPLES) {
        if (error != 0) continue;  // the rest of a refused block's frames go with it
        if (packets.size() <= count) packets.emplace_back();
        Packet& packet = packets[count];
        // assign and the later shrink keep the entry's capacity, so a reused packet needs no new
        // allocation.
        packet.assign(MAX_PACKET_BYTES, 0);
        const std::int32_t r = encoder.encode_(encoder.encoder_, pending.data() + read, int(FRAME_FRAMES),
                                               packet.data(), std::int32_t(MAX_PACKET_BYTES));
        if (r < 0) {
            error = r;
            continue;
        }
        packet.resize(std::min<std::size_t>(std::size_t(r), MAX_PACKET_BYTES));
        ++count;
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(read));
    if (error != 0) return sv::unexpected(error);
    return count;
}

sv::expected<std::vector<Packet>, int> opus_encoder_encode(AudioEncoder& encoder, std::span<const float> samples) {
    std::vector<Packet> packets;
    auto n = opus_encoder_encode_into(encoder, samples, packets);
    if (!n) return sv::unexpected(n.error());
    packets.resize(*n);
    return packets;
}

int opus_encoder_reset(AudioEncoder& encoder) {
    encoder.pending_.clear();
    return opus_encoder_ctl(encoder.encoder_, OPUS_RESET_STATE);
}

std::string opus_error_text(int code) { return opus_strerror(code); }

// ------------------------------------------------------------------------ threads

ThreadLauncher default_thread_launcher() {
    return [](const std::string& name, std::function<void()> body) {
        // Name and body are captured by value because the detached thread can outlive this call.
        std::thread([name, body = std::move(body)] {
            sv::platform::set_current_thread_name(name);
            body();
        }).detach();
    };
}

// ------------------------------------------------------------------------ the test tone

void set_tone_enabled(ToneSwitch& tone, bool enabled) { tone.enabled.store(enabled, std::memory_order_release); }

void run_synthetic_tone(std::shared_ptr<ToneSwitch> tone, AudioSink sink, ToneClock clock) {
    if (!clock.now) clock.now = [] { return std::chrono::steady_clock::now(); };
    if (!clock.sleep_until) clock.sleep_until = [](ToneClock::TimePoint t) { std::this_thread::sleep_until(t); };
    std::array<float, FRAME_SAMPLES> block{};
    float phase = 0.0f;
    ToneClock::TimePoint next = clock.now();
    while (!tone->closing.load(std::memory_order_acquire)) {
        const ToneClock::TimePoint due = next;  // when this block's 20 ms begin
        // The schedule advances while the tone is off as well, so switching it on does not release
        // a backlog of blocks.
        next += TONE_BLOCK;
        if (tone->enabled.load(std::memory_order_acquire) && sink.ready()) {
            for (std::size_t i = 0; i < FRAME_FRAMES; ++i) {
                const float s = std::sin(phase) * TONE_AMPLITUDE;
                block[2 * i] = s;
                block[2 * i + 1] = s;
                // A block covers 440 x 0.02 = 8.8 periods, so the next one must start from this
                // phase; wrapping keeps the float small and its steps precise.
                phase = std::fmod(phase + TONE_PHASE_STEP, TONE_PHASE_WRAP);
            }
            sink.push(std::span<const float>(block));
        }
        const ToneClock::TimePoint now = clock.now();
        // After a stall (a suspended machine, a long wait for the server) the missed blocks
        // are not sent in a burst: the block just sent begins the schedule afresh.
        if (now - due > TONE_MAX_LATENESS) next = now + TONE_BLOCK;
        // When 90 ms behind, `next` is already past, and the loop pushes again without sleeping
        // until it has caught up.
        if (next > now) clock.sleep_until(next);
    }
}

void start_synthetic_tone(std::shared_ptr<ToneSwitch> tone, AudioSink sink, const ThreadLauncher& launcher,
                          ToneClock clock) {
    const ThreadLauncher& start = launcher ? launcher : default_thread_launcher();
    // mutable lets the captures be moved into the loop, so the body is good for one run; the
    // shared_ptr keeps the switch alive for the thread.
    start("sorvala-tone", [tone = std::move(tone), sink = std::move(sink), clock = std::move(clock)]() mutable {
        run_synthetic_tone(std::move(tone), std::move(sink), std::move(clock));
    });
}

}  // namespace sv::audio
