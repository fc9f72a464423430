// End to end over loopback UDP: the synthetic source renders the test pattern on its own
// thread, the synthetic video backend's real encoder worker feeds a deterministic test
// encoder, the host server runs on its real sockets, and the test client receives through a
// relay that drops a fixed share of the video datagrams. Every frame the client completes
// must be byte for byte the frame the encoder made.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "sv-host-testing/fakes.hpp"
#include "sv-host-testing/synthetic_host.hpp"
#include "sv-host-testing/test_peer.hpp"
#include "sv-capture/backend.hpp"
#include "sv-capture/synthetic.hpp"
#include "sv-host/handle.hpp"
#include "sv-testclient/client.hpp"
#include "sv-testclient/lossy_relay.hpp"

namespace sv::host::testing {
namespace {

using namespace std::chrono_literals;
namespace tc = sv::testclient;
namespace media = sv::media;

// What the test encoders made, by pts, and how many of them are open.
struct EncoderRecord {
    std::mutex mutex;
    std::map<std::int64_t, media::EncodedFrame> frames;
    std::atomic<int> alive{0};
};

// An encoder whose output follows from the picture and its pts: a keyframe of about 30 kB
// with parameter sets, delta frames of 3 to 9 kB, each NAL unit filled from a generator
// seeded by the luma plane and the pts.
class PatternEncoder final : public media::VideoEncoder {
public:
    explicit PatternEncoder(std::shared_ptr<EncoderRecord> record) : record_(std::move(record)) { ++record_->alive; }
    ~PatternEncoder() override { --record_->alive; }

    media::EncoderInfo info() const override {
        return media::EncoderInfo{false, true, media::InputLayout::Nv12, media::EncoderBackend::Qsv};
    }
    media::MediaResult<media::EncodedFrames> encode(const media::EncoderInput& input, std::int64_t pts,
                                                    bool force_keyframe) override {
        std::uint64_t seed = static_cast<std::uint64_t>(pts) * 0x9E3779B97F4A7C15ull;
        if (const auto* nv12 = input.as_nv12())
            for (std::size_t i = 0; i < nv12->y.size(); i += 97) seed = seed * 31 + nv12->y[i];
        const bool key = force_keyframe || first_;
        first_ = false;
        media::EncodedFrame f;
        f.keyframe = key;
        f.pts = pts;
        if (key) f.parameter_sets = {Bytes(24, 0x40), Bytes(12, 0x42), Bytes(8, 0x44)};
        std::size_t left = key ? 30000 : 3000 + seed % 6000;
        while (left > 8) {
            const std::size_t nal = std::min<std::size_t>(left - 4, 2500);
            proto::put_u32_be(f.payload, static_cast<std::uint32_t>(nal));
            for (std::size_t i = 0; i < nal; ++i) {
                seed = seed * 6364136223846793005ull + 1442695040888963407ull;
                f.payload.push_back(static_cast<std::uint8_t>(seed >> 56));
            }
            left -= nal + 4;
        }
        {
            std::lock_guard lock(record_->mutex);
            record_->frames[pts] = f;
        }
        return media::EncodedFrames{std::move(f)};
    }
    media::MediaResult<media::TextureSlot> acquire_texture() override {
        return sv::unexpected(media::MediaError{media::MediaErrorCode::Unsupported});
    }
    media::MediaResult<media::EncodedFrames> submit_texture(std::int64_t, bool) override {
        return sv::unexpected(media::MediaError{media::MediaErrorCode::Unsupported});
    }
    media::MediaResult<void> set_bitrate(std::uint32_t) override { return {}; }
    void request_keyframe() override { first_ = true; }
    media::MediaResult<media::EncodedFrames> flush() override { return media::EncodedFrames{}; }

private:
    std::shared_ptr<EncoderRecord> record_;
    bool first_ = true;
};

TEST(SyntheticEndToEnd, EveryFrameTheClientCompletesThroughALossyRelayIsByteExact) {
    Probe probe;  // the input, registry and download fakes: called only under the server lock
    auto record = std::make_shared<EncoderRecord>();
    LaunchedThreads threads;

    auto identity = tc::ClientIdentity::generate();
    ASSERT_TRUE(identity);
    probe.paired.emplace(identity->public_key, "Synthetic viewer");

    const capture::EncoderSelector select =
        [record](const media::EncoderRequest&) -> media::MediaResult<media::VideoEncoderPtr> {
        return media::VideoEncoderPtr(std::make_unique<PatternEncoder>(record));
    };
    auto started = start_synthetic_host(probe, threads, media::EncoderBackend::Qsv, select);
    ASSERT_TRUE(started) << started.error().text;

    tc::RelayConfig relay_config;
    relay_config.upstream = tc::SocketAddress::loopback_v4(started->port);
    relay_config.to_client = {0.06, 11, 1100};  // 6 % of the full video datagrams
    std::string error;
    auto relay = tc::LossyRelay::start(relay_config, &error);
    ASSERT_TRUE(relay) << error;

    std::vector<tc::ReceivedFrame> frames;
    tc::ReceiverStats stats;
    {
        tc::ClientConfig client_config;
        client_config.device_name = "Synthetic viewer";
        auto client = tc::TestClient::open(relay->address(), *identity, client_config, &error);
        ASSERT_TRUE(client) << error;
        // Deadlines for what may come late on a loaded machine under the sanitizers.
        const auto hs = client->handshake(15s);
        ASSERT_EQ(hs.state, tc::ClientState::approved) << hs.failure;
        tc::StreamOptions options;
        options.tail = proto::StreamRequestTail{};
        options.tail->client_limit = proto::ClientLimit{320, 180, 30};  // a small, quick picture
        ASSERT_TRUE(client->request_stream(options));
        const auto format = client->wait_for<proto::StreamFormat>(15s);
        ASSERT_TRUE(format);
        EXPECT_EQ(format->width, 1920) << "the display's full size";
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (frames.size() < 60 && std::chrono::steady_clock::now() < deadline) {
            auto more = client->wait_frames(60 - frames.size(), 500ms);
            for (auto& f : more) frames.push_back(std::move(f));
        }
        stats = client->video_stats();
        client->goodbye();
        client->close();
    }
    const auto counters = relay->counters();
    relay->stop();

    started->handle->stop().store(true);
    for (auto& t : started->threads) t.join();
    started->handle.reset();
    // The server went with the handle: the source's worker and the encoder's end by themselves.
    const auto ending = std::chrono::steady_clock::now() + 15s;
    while (record->alive.load() != 0 && std::chrono::steady_clock::now() < ending) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(record->alive.load(), 0);
    threads.join_all();

    ASSERT_GE(frames.size(), 60u) << "frames complete within the deadline";
    EXPECT_TRUE(frames.front().keyframe) << "the stream starts with a keyframe";
    std::lock_guard lock(record->mutex);
    for (const auto& f : frames) {
        auto it = record->frames.find(static_cast<std::int64_t>(f.timestamp_us));
        ASSERT_NE(it, record->frames.end()) << "frame " << f.frame_number << " was not encoded";
        EXPECT_EQ(f.keyframe, it->second.keyframe) << f.frame_number;
        EXPECT_EQ(f.parameter_sets, it->second.parameter_sets) << f.frame_number;
        EXPECT_EQ(f.frame_data, it->second.payload) << f.frame_number;
        EXPECT_TRUE(f.well_formed) << f.frame_number;
    }
    EXPECT_GT(counters.to_client_dropped, 0u);
    EXPECT_GT(stats.fragments_recovered_by_parity + stats.resent_fragments_received, 0u)
        << "losses were mended by parity or by resends";
}

}  // namespace
}  // namespace sv::host::testing
