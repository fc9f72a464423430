/*
 * Turns audio samples into Opus packets with an encoder created on the first encode and then kept;
 * if creation fails, the call yields zero packets and the next one tries again.
 */
#include "sv-host/audio_stream.hpp"

namespace sv::host {

AudioStream::AudioStream(AudioEncoderFactory factory)
    : factory_(factory ? std::move(factory) : AudioEncoderFactory(audio::opus_encoder_new)) {
    std::get<proto::AudioPacket>(message_).opus.reserve(audio::MAX_PACKET_BYTES);
}

std::size_t AudioStream::encode(std::span<const float> samples) {
    if (!encoder_) {
        auto made = factory_(audio::SERVER_BITRATE);
        if (!made) return 0;
        encoder_.emplace(std::move(*made));
    }
    auto count = audio::opus_encoder_encode_into(*encoder_, samples, packets_);
    return count.value_or(0);
}

void AudioStream::reset() {
    // Before the first block there is no encoder and nothing to reset.
    if (encoder_) audio::opus_encoder_reset(*encoder_);
}

}  // namespace sv::host
