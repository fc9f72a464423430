// The server's audio stream: the Opus encoder, made with the first block that is sent and
// kept for the server's life, and the packet counter that numbers every AudioPacket of the
// server's life from 1.
#pragma once

#include <cstdint>
#include "sv-platform/expected.hpp"
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "sv-audio/lib.hpp"
#include "sv-proto/wire.hpp"

namespace sv::host {

// Makes the Opus encoder at a bitrate; tests hand in encoders that fail.
using AudioEncoderFactory = std::function<sv::expected<audio::AudioEncoder, int>(std::int32_t bitrate)>;

class AudioStream {
public:
    explicit AudioStream(AudioEncoderFactory factory = {});

    // Encodes the block (creating the encoder first when there is none; a failed creation
    // drops the block and is tried again with the next) and hands each packet, numbered,
    // to `send` as an AudioPacket message. An encoding error drops the block.
    template <class Send>
    void encode_block(std::span<const float> samples, Send&& send) {
        const std::size_t count = encode(samples);
        for (std::size_t i = 0; i < count; ++i) {
            auto& packet = std::get<proto::AudioPacket>(message_);
            packet.audio_seq = ++sequence_;
            packet.opus.assign(packets_[i].begin(), packets_[i].end());
            send(static_cast<const proto::WireMessage&>(message_));
        }
    }

    // The client switched audio off or its session ended: the pending part-frame goes and
    // the codec starts afresh; the encoder and the numbering stay.
    void reset();

    bool has_encoder() const noexcept { return encoder_.has_value(); }
    const audio::AudioEncoder* encoder() const noexcept { return encoder_ ? &*encoder_ : nullptr; }
    audio::AudioEncoder* encoder() noexcept { return encoder_ ? &*encoder_ : nullptr; }
    std::uint32_t sequence() const noexcept { return sequence_; }
    // For tests of the wrap.
    void set_sequence(std::uint32_t sequence) noexcept { sequence_ = sequence; }

private:
    // The packets of the block in packets_[0..n); 0 when the block was dropped.
    std::size_t encode(std::span<const float> samples);

    AudioEncoderFactory factory_;
    std::optional<audio::AudioEncoder> encoder_;
    std::uint32_t sequence_ = 0;
    std::vector<audio::Packet> packets_;
    proto::WireMessage message_{proto::AudioPacket{}};
};

}  // namespace sv::host
