// The client's end of the audio stream: AudioPackets in arrival order, their sequence
// numbers followed across the 32-bit wrap, their arrival times, and the sound they carry
// decoded with libopus (48000 Hz stereo), lost packets concealed by the decoder.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "sv-proto/bytes.hpp"

struct OpusDecoder;

namespace sv::testclient {

using AudioClock = std::chrono::steady_clock;

struct ReceivedAudioPacket {
    std::uint32_t sequence = 0;
    std::size_t bytes = 0;
    AudioClock::time_point arrived{};
};

struct AudioStats {
    std::uint64_t packets = 0;
    std::uint64_t lost = 0;  // numbers skipped over (not arrived by the time a later one did)
    std::uint64_t late = 0;  // arrived after a later number (duplicates included); not decoded
    std::uint64_t decode_errors = 0;
    std::optional<std::uint32_t> first_sequence;
    std::optional<std::uint32_t> last_sequence;  // the newest in wrap-aware order
};

class AudioReceiver {
public:
    AudioReceiver();
    ~AudioReceiver();
    AudioReceiver(const AudioReceiver&) = delete;
    AudioReceiver& operator=(const AudioReceiver&) = delete;

    void on_packet(std::uint32_t sequence, proto::ByteView opus, AudioClock::time_point arrived);

    // The packets and the decoded samples since the last take, removed.
    std::vector<ReceivedAudioPacket> take_packets();
    std::vector<float> take_samples();
    std::size_t samples_waiting() const noexcept { return samples_.size(); }
    std::size_t packets_waiting() const noexcept { return packets_.size(); }
    const AudioStats& stats() const noexcept { return stats_; }

private:
    OpusDecoder* decoder_ = nullptr;
    AudioStats stats_;
    std::vector<ReceivedAudioPacket> packets_;
    std::vector<float> samples_;
    std::vector<float> frame_;
};

// Whether a is later than b in the 32-bit sequence space (half the space ahead).
constexpr bool sequence_after(std::uint32_t a, std::uint32_t b) noexcept {
    return a != b && static_cast<std::uint32_t>(a - b) < 0x80000000u;
}

}  // namespace sv::testclient
