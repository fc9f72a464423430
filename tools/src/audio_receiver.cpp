/*
 * Records arriving Opus packets, counts losses and decodes them into one growing run of
 * interleaved stereo samples at 48 kHz. A packet is logged first, then checked against the last
 * sequence number, and only a newer one reaches the decoder, after concealment for the gap before
 * it.
 */
#include "sv-testclient/audio_receiver.hpp"

#include <opus.h>

#include <algorithm>
#include <utility>

namespace sv::testclient {

namespace {
constexpr int MAX_FRAME = 5760;  // 120 ms at 48 kHz, the longest Opus frame
constexpr std::uint32_t MAX_CONCEALED = 5;
}  // namespace

AudioReceiver::AudioReceiver() : frame_(2 * MAX_FRAME) {
    int error = OPUS_OK;
    decoder_ = opus_decoder_create(48000, 2, &error);
    // Construction still succeeds without a decoder; packets that are in order then count as
    // decode errors.
    if (error != OPUS_OK) decoder_ = nullptr;
}

AudioReceiver::~AudioReceiver() {
    if (decoder_) opus_decoder_destroy(decoder_);
}

void AudioReceiver::on_packet(std::uint32_t sequence, proto::ByteView opus, AudioClock::time_point arrived) {
    stats_.packets += 1;
    packets_.push_back(ReceivedAudioPacket{sequence, opus.size(), arrived});
    if (!stats_.first_sequence) stats_.first_sequence = sequence;
    std::uint32_t missing = 0;
    if (stats_.last_sequence) {
        // A duplicate or overtaken packet stays in the packet log but is not decoded, since its
        // place in the timeline has passed.
        if (!sequence_after(sequence, *stats_.last_sequence)) {
            stats_.late += 1;
            return;
        }
        // Unsigned subtraction also holds across the wrap. After 10, packet 18 gives 7 lost, of
        // which 5 are concealed, 20 ms each.
        missing = sequence - *stats_.last_sequence - 1;
        stats_.lost += missing;
    }
    stats_.last_sequence = sequence;
    if (!decoder_) {
        stats_.decode_errors += 1;
        return;
    }
    // The decoder fills short gaps with its concealment, so the timeline stays whole.
    for (std::uint32_t i = 0; i < std::min(missing, MAX_CONCEALED); ++i) {
        const int n = opus_decode_float(decoder_, nullptr, 0, frame_.data(), 960, 0);
        if (n > 0) samples_.insert(samples_.end(), frame_.begin(), frame_.begin() + 2 * n);
    }
    const int n =
        opus_decode_float(decoder_, opus.data(), static_cast<opus_int32>(opus.size()), frame_.data(), MAX_FRAME, 0);
    if (n < 0) {
        stats_.decode_errors += 1;
        return;
    }
    samples_.insert(samples_.end(), frame_.begin(), frame_.begin() + 2 * n);
}

std::vector<ReceivedAudioPacket> AudioReceiver::take_packets() { return std::exchange(packets_, {}); }
std::vector<float> AudioReceiver::take_samples() { return std::exchange(samples_, {}); }

}  // namespace sv::testclient
