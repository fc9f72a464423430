// The VideoEncoder over the Kvazaar software encoder: 4:2:0 memory pictures only, one intra
// picture at the start and predicted pictures after it, parameter sets only at the start. A
// keyframe or a new bitrate is had by opening a fresh encoder.
#pragma once

#include <cstdint>
#include <memory>

#include "sv-media/encoder.hpp"
#include "sv-media/kvazaar_glue.hpp"

namespace sv::media {

struct KvazaarHandleCloser {
    // Closing takes KVAZAAR_LOCK.
    void operator()(KvazaarHandle* handle) const;
};
using KvazaarHandlePtr = std::unique_ptr<KvazaarHandle, KvazaarHandleCloser>;

// The encoder's parameters, in the units of the request.
struct KvazaarSettings {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t fps = 0;
    std::uint32_t kbps = 0;
    std::uint32_t threads = 0;
    std::uint32_t tile_rows = 0;

    friend bool operator==(const KvazaarSettings&, const KvazaarSettings&) = default;
};

// The adapter's codes as encoder errors: -1 -> 4, -2 -> 1, -3 -> 1, -4 -> 7, any other -> 5.
MediaError media_error_from_kvazaar(std::int32_t code);

// Threads for a machine that reports `processors`: one left free, at least 1, at most 8.
std::uint32_t kvazaar_threads_for(unsigned processors);

// The adapter parameters the settings open with: fps 0 -> 1 and at most 240, bitrate
// kbps * 1000 (at most what Kvazaar can hold), qp 30, threads at most 64, tile rows 0 -> 1 and
// at most 8. nullopt when width or height does not fit a signed 32-bit value.
std::optional<KvazaarParams> kvazaar_params_for(const KvazaarSettings& settings);

// Opens one encoder under KVAZAAR_LOCK.
MediaResult<KvazaarHandlePtr> kvazaar_open(const KvazaarSettings& settings);

class KvazaarEncoder final : public VideoEncoder {
public:
    KvazaarEncoder(KvazaarHandlePtr handle, const KvazaarSettings& settings);

    EncoderInfo info() const override { return EncoderInfo{false, false, InputLayout::Nv12, EncoderBackend::Kvazaar}; }
    MediaResult<EncodedFrames> encode(const EncoderInput& input, std::int64_t pts, bool force_keyframe) override;
    MediaResult<TextureSlot> acquire_texture() override {
        return sv::unexpected(MediaError{MediaErrorCode::Unsupported});
    }
    MediaResult<EncodedFrames> submit_texture(std::int64_t, bool) override {
        return sv::unexpected(MediaError{MediaErrorCode::Unsupported});
    }
    MediaResult<void> set_bitrate(std::uint32_t kbps) override;
    void request_keyframe() override { force_key_ = true; }
    MediaResult<EncodedFrames> flush() override;

    // State, for tests and diagnostics.
    const KvazaarSettings& open_settings() const { return open_; }
    const KvazaarSettings& wanted_settings() const { return wanted_; }
    std::uint64_t frames_since_open() const { return frames_since_open_; }
    // How many encoders this object has opened, the first included.
    std::uint64_t opens() const { return opens_; }

private:
    MediaResult<EncodedFrames> finish(std::int32_t code, const std::uint8_t* data, std::size_t size, std::int64_t pts,
                                      bool key);

    KvazaarHandlePtr handle_;
    KvazaarSettings open_;
    KvazaarSettings wanted_;
    std::uint64_t frames_since_open_ = 0;
    bool force_key_ = false;
    bool reconfigure_ = false;
    std::uint64_t opens_ = 1;
};

// Memory input only (texture input: code 5); threads from the processor count, fps and kbps
// of 0 taken as 1, one tile row.
MediaResult<std::unique_ptr<KvazaarEncoder>> kvazaar_encoder_new(const EncoderRequest& request);

}  // namespace sv::media
