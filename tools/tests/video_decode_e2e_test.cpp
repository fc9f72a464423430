// End to end with real pictures: the host server on a free loopback port, fed by the real
// synthetic source and the real synthetic video backend (Kvazaar on this machine), wired the
// way the program wires them: the frame slot hands each captured frame to the handle's
// submit_captured_frame and the encoded-frame slot each encoded frame to its
// submit_encoded_frame, both through weak references to the handle. Only what is not video
// is faked (input, downloads, a registry that knows the client already).
//
// The test client pairs, asks for a small stream, decodes the HEVC it receives and says
// which rendered frame every decoded picture is (from the moving bar and the counter digits),
// then compares it with the picture the source rendered for that counter.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>

#include "sv-capture/backend.hpp"
#include "sv-capture/capture_start.hpp"
#include "sv-capture/synthetic.hpp"
#include "sv-host-testing/fakes.hpp"
#include "sv-host/handle.hpp"
#include "sv-media/encoder.hpp"
#include "sv-media-testing/hevc_decoder.hpp"
#include "sv-testclient/client.hpp"
#include "video_decode_support.hpp"

namespace sv::testclient {
namespace {

using namespace std::chrono_literals;
using sv::media::testing::DecodedPicture;
using sv::media::testing::HevcDecoder;
using sv::media::testing::PlanePsnr;

// The stream asked for: small, so that encoding and decoding stay quick under the sanitizers,
// and at the lowest bitrate ceiling, so that the bitrate never changes (a change would make
// Kvazaar start over with a keyframe of its own).
constexpr std::uint16_t WIDTH = 320;
constexpr std::uint16_t HEIGHT = 180;
constexpr std::uint8_t FPS = 30;
constexpr std::uint32_t CEILING_KBPS = 1000;

// Every decoded picture must come this close to the picture rendered for its counter. The
// stream reaches about 45 dB in luma and 55 dB in chroma; the picture of the next counter
// lies near 20 dB away, and colour edges shifted by one chroma sample well below 40 dB.
constexpr double MIN_LUMA_DB = 38.0;
constexpr double MIN_CHROMA_DB = 40.0;

std::uint64_t host_clock_ns() { return host::host_clock_now().as_nanos(); }

// ---------------------------------------------------------------- the PC side that is not video

// ---------------------------------------------------------------- checking the stream

// The x at which the bar stands for counter n is 7n mod w; this is the n mod w it gives back.
std::uint64_t counter_residue(std::uint32_t bar_x, std::uint32_t w) {
    for (std::uint64_t k = 0; k < w; ++k)
        if ((7 * k) % w == bar_x) return k;
    return w;  // no counter puts the bar there
}

struct FrameCheck {
    std::uint32_t frame_number = 0;
    bool keyframe = false;
    std::uint64_t counter = 0;
    bool digits_read = false;
    PlanePsnr psnr;
};

// Takes the received frames in order, decodes each and checks it against the pattern.
class StreamChecker {
public:
    void add(const ReceivedFrame& f) {
        SCOPED_TRACE(::testing::Message() << "frame " << f.frame_number);
        if (last_number_) {
            EXPECT_EQ(f.frame_number, *last_number_ + 1) << "frames arrive whole and in order";
        }
        last_number_ = f.frame_number;
        EXPECT_TRUE(f.well_formed);
        if (last_timestamp_) {
            EXPECT_GT(f.timestamp_us, *last_timestamp_);
        }
        last_timestamp_ = f.timestamp_us;
        ASSERT_FALSE(f.nal_units.empty());
        const std::uint8_t first_type = sv::media::nal_unit_type(f.nal_units.front());
        if (f.keyframe) {
            ASSERT_EQ(f.parameter_sets.size(), 3u) << "a keyframe carries VPS, SPS and PPS";
            EXPECT_EQ(sv::media::nal_unit_type(f.parameter_sets[0]), sv::media::NAL_VPS);
            EXPECT_EQ(sv::media::nal_unit_type(f.parameter_sets[1]), sv::media::NAL_SPS);
            EXPECT_EQ(sv::media::nal_unit_type(f.parameter_sets[2]), sv::media::NAL_PPS);
            EXPECT_TRUE(sv::media::is_random_access_type(first_type)) << int(first_type);
        } else {
            EXPECT_TRUE(f.parameter_sets.empty());
            EXPECT_FALSE(sv::media::is_random_access_type(first_type)) << int(first_type);
        }

        std::vector<DecodedPicture> pictures;
        ASSERT_TRUE(decoder_.decode_frame(decode::as_encoded(f), pictures)) << "the decoder refused the frame";
        ASSERT_EQ(pictures.size(), 1u) << "one picture per frame";
        const DecodedPicture& picture = pictures[0];
        ASSERT_EQ(picture.width, WIDTH);
        ASSERT_EQ(picture.height, HEIGHT);
        ASSERT_EQ(picture.chroma, sv::media::ChromaFormat::Yuv420);
        EXPECT_EQ(picture.keyframe, f.keyframe) << "an intra picture exactly where the frame says keyframe";

        const auto bar = decode::find_bar(picture);
        ASSERT_TRUE(bar) << "no moving bar in the picture";
        const std::uint64_t residue = counter_residue(*bar, WIDTH);
        ASSERT_LT(residue, WIDTH);
        FrameCheck check;
        check.frame_number = f.frame_number;
        check.keyframe = f.keyframe;
        if (const auto shown = decode::read_counter(picture, bar)) {
            check.digits_read = true;
            check.counter = *shown;
            EXPECT_EQ(*shown % WIDTH, residue) << "digits and bar tell the same frame (bar at " << *bar << ")";
        } else {
            // The bar hides part of the digits: the first counter from the last one on that
            // puts the bar where it is (the source renders 30 frames a second, far fewer than
            // a whole lap of the bar between two frames).
            const std::uint64_t from = last_counter_.value_or(0);
            check.counter = from + (residue + WIDTH - from % WIDTH) % WIDTH;
        }
        if (last_counter_) {
            EXPECT_GE(check.counter, *last_counter_) << "no older picture after a newer one";
        }
        last_counter_ = check.counter;

        check.psnr = sv::media::testing::compare(picture, decode::rendered_picture(WIDTH, HEIGHT, check.counter));
        EXPECT_GE(check.psnr.y, MIN_LUMA_DB) << "counter " << check.counter;
        EXPECT_GE(check.psnr.u, MIN_CHROMA_DB) << "counter " << check.counter;
        EXPECT_GE(check.psnr.v, MIN_CHROMA_DB) << "counter " << check.counter;
        checks_.push_back(check);
    }

    const std::vector<FrameCheck>& checks() const { return checks_; }
    bool decoder_ok() const { return decoder_.ok(); }

    std::string summary() const {
        if (checks_.empty()) return "no frames";
        double min_y = 100, min_u = 100, min_v = 100, sum_y = 0;
        for (const auto& c : checks_) {
            min_y = std::min(min_y, c.psnr.y);
            min_u = std::min(min_u, c.psnr.u);
            min_v = std::min(min_v, c.psnr.v);
            sum_y += c.psnr.y;
        }
        char text[160];
        std::snprintf(text, sizeof text, "%zu frames, PSNR Y min %.2f mean %.2f dB, U min %.2f dB, V min %.2f dB",
                      checks_.size(), min_y, sum_y / static_cast<double>(checks_.size()), min_u, min_v);
        return text;
    }

private:
    HevcDecoder decoder_;
    std::optional<std::uint32_t> last_number_;
    std::optional<std::uint64_t> last_timestamp_;
    std::optional<std::uint64_t> last_counter_;
    std::vector<FrameCheck> checks_;
};

// ---------------------------------------------------------------- the fixture

class VideoDecodeE2E : public ::testing::Test {
protected:
    void SetUp() override {
        auto id = ClientIdentity::generate();
        ASSERT_TRUE(id);
        client_key = id->public_key;
        identity = std::move(id);

        auto probe = sv::media::probe_encoder_formats(sv::media::WINDOWS_BACKENDS, /*allow_software=*/true);
        ASSERT_TRUE(probe) << probe.error().text();

        host::HostConfig config;
        config.is_local = host::is_local_network_address;
        auto pair = crypto::generate_key_pair();
        ASSERT_FALSE(pair.failed);
        config.identity = host::HostIdentity{pair.secret, pair.public_key};
        config.capability_flags = host::CAPABILITY_INPUT | host::CAPABILITY_CLIENT_FLAG;

        host::HostInterfaces io;
        io.capture = capture::capture_starter_over(capture::synthetic_source_new(frame_slot, &host_clock_ns));
        io.video =
            std::make_unique<capture::SyntheticVideoBackend>(std::move(*probe), encoded_slot, stats, &host_clock_ns);
        io.input = std::make_unique<host::testing::IgnoredInput>();
        io.paired = std::make_unique<host::testing::KnownDevices>(client_key, "Decoder");
        io.downloads = std::make_unique<host::testing::RefusedDownloads>();
        io.keys = std::make_unique<host::SystemKeyProvider>();
        auto result =
            host::start_host_server(host::new_host_server(std::move(config), std::move(io)), 0, host::host_clock_now);
        ASSERT_TRUE(result) << result.error().text;
        started = std::move(*result);

        const std::weak_ptr<host::HostHandle> server = started.handle;
        ASSERT_TRUE(frame_slot->set([server](capture::CaptureFrame frame) {
            if (auto handle = server.lock()) {
                const std::uint64_t captured_at = frame.timestamp_ns();
                handle->submit_captured_frame(std::move(frame), captured_at);
            }
        }));
        ASSERT_TRUE(encoded_slot->set([server](capture::EncodedFrameDelivery delivery) {
            if (auto handle = server.lock())
                handle->submit_encoded_frame(delivery.generation, std::move(delivery.frame));
        }));
    }

    void TearDown() override {
        client.reset();
        if (started.handle) {
            started.handle->stop().store(true);
            for (auto& t : started.threads) t.join();
        }
        // The last reference goes: the server with its source, backend and encoder handle.
        started.handle.reset();
        // The source's and the encoder's threads are detached, as in the program; they let go
        // of the slots once they have ended.
        const auto deadline = Clock::now() + 3s;
        while ((frame_slot.use_count() > 1 || encoded_slot.use_count() > 1) && Clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        EXPECT_EQ(frame_slot.use_count(), 1) << "the synthetic source's thread did not end";
        EXPECT_EQ(encoded_slot.use_count(), 1) << "the encoder's thread did not end";
    }

    // Lets the known client in and asks for the small stream.
    void connect_and_stream() {
        ClientConfig config;
        config.device_name = "Decoder";
        std::string error;
        client = TestClient::open(SocketAddress::loopback_v4(started.port), std::move(*identity), config, &error);
        ASSERT_TRUE(client) << error;
        const HandshakeResult hs = client->handshake(3s);
        ASSERT_EQ(hs.state, ClientState::approved) << hs.failure;
        EXPECT_TRUE(hs.already_paired);

        StreamOptions options;
        options.screen_width = WIDTH;
        options.screen_height = HEIGHT;
        options.max_bitrate_kbps = CEILING_KBPS;
        options.tail = proto::StreamRequestTail{};
        options.tail->client_limit = proto::ClientLimit{WIDTH, HEIGHT, FPS};
        ASSERT_TRUE(client->request_stream(options));
        ASSERT_TRUE(client->wait_for<proto::StreamFormat>(3s)) << logs();
    }

    // Frames until `count` have come or `limit` has passed, in arrival order.
    std::vector<ReceivedFrame> frames(std::size_t count, std::chrono::milliseconds limit) {
        std::vector<ReceivedFrame> out;
        const auto deadline = Clock::now() + limit;
        while (out.size() < count && Clock::now() < deadline) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            for (auto& f : client->wait_frames(count - out.size(), std::max(left, 1ms))) out.push_back(std::move(f));
        }
        return out;
    }

    // Every log line the host queued so far (read from its event channel).
    const std::vector<std::string>& read_logs() {
        while (auto e = started.events.receive_for(0ms)) {
            if (const auto* line = std::get_if<host::event::Log>(&*e)) log_lines.push_back(line->text);
        }
        return log_lines;
    }
    std::string logs() {
        std::string text;
        for (const auto& line : read_logs()) text += "\n  host: " + line;
        return text;
    }

    std::optional<ClientIdentity> identity;
    crypto::Array32 client_key{};
    std::shared_ptr<capture::FrameSlot> frame_slot = std::make_shared<capture::FrameSlot>();
    std::shared_ptr<capture::EncodedFrameSlot> encoded_slot = std::make_shared<capture::EncodedFrameSlot>();
    std::shared_ptr<capture::PipelineStats> stats = std::make_shared<capture::PipelineStats>();
    host::StartedHost started;
    std::unique_ptr<TestClient> client;
    std::vector<std::string> log_lines;
};

// ---------------------------------------------------------------- the pattern reader itself

// On pictures converted straight from the renderer (no encoder in between), the reader finds
// the bar where the pattern puts it and reads back every counter whose digits it can see.
TEST(PatternReader, FindsTheBarAndReadsTheCounterOfRenderedPictures) {
    std::size_t read = 0;
    for (std::uint64_t counter : {0ull, 7ull, 45ull, 100ull, 123ull, 305ull, 999ull, 4567ull, 98765ull}) {
        SCOPED_TRACE(::testing::Message() << "counter " << counter);
        const sv::media::YuvImage image = decode::rendered_picture(WIDTH, HEIGHT, counter);
        DecodedPicture picture;
        picture.width = image.width;
        picture.height = image.height;
        picture.y = image.y;
        const auto bar = decode::find_bar(picture);
        ASSERT_TRUE(bar);
        EXPECT_EQ(*bar, (7 * counter) % WIDTH);
        EXPECT_EQ(counter_residue(*bar, WIDTH), counter % WIDTH);
        const auto shown = decode::read_counter(picture, bar);
        if (shown) {
            EXPECT_EQ(*shown, counter);
            ++read;
        } else {
            // Only a bar across the digits (columns 6 to 74) may hide them.
            EXPECT_LT(*bar, 75u);
        }
        // Another counter's picture is told apart.
        const auto other = decode::rendered_picture(WIDTH, HEIGHT, counter + 1);
        EXPECT_LT(sv::media::testing::psnr(other.y, image.y), 30.0);
    }
    EXPECT_GE(read, 6u);
}

// ---------------------------------------------------------------- the stream

TEST_F(VideoDecodeE2E, DecodedPicturesAreTheRenderedTestPattern) {
    StreamChecker checker;
    ASSERT_TRUE(checker.decoder_ok()) << "this libavcodec has no HEVC decoder";
    connect_and_stream();

    // One and a half seconds of a 30 fps stream.
    const auto received = frames(45, 8s);
    ASSERT_GE(received.size(), 45u) << "frames that came: " << received.size() << logs();
    EXPECT_TRUE(received.front().keyframe) << "the stream starts with a keyframe";
    for (const auto& f : received) {
        checker.add(f);
        if (::testing::Test::HasFatalFailure()) break;
    }

    const auto& checks = checker.checks();
    ASSERT_EQ(checks.size(), received.size());
    std::size_t digits_read = 0;
    std::size_t new_counters = 0;
    for (std::size_t i = 0; i < checks.size(); ++i) {
        digits_read += checks[i].digits_read ? 1 : 0;
        if (i == 0 || checks[i].counter != checks[i - 1].counter) ++new_counters;
    }
    EXPECT_GE(digits_read * 2, checks.size()) << "the bar hides the digits in a quarter of the frames at most";
    EXPECT_GE(new_counters * 4, checks.size() * 3) << "the stream moves: few pictures repeat the one before";
    EXPECT_EQ(client->video_stats().frames_abandoned, 0u);
    std::printf("decoded stream: %s\n", checker.summary().c_str());
    RecordProperty("decoded", checker.summary());
}

// A keyframe request in the client's report is honoured soon: the host asks the encoder for
// a keyframe, which arrives with its parameter sets and decodes like every other frame.
// Frames are only gathered while the test watches the timing (decoding under the sanitizers
// is slow enough to hide when a frame came); they are all decoded and checked at the end.
TEST_F(VideoDecodeE2E, AKeyframeFollowsTheClientsRequest) {
    StreamChecker checker;
    ASSERT_TRUE(checker.decoder_ok()) << "this libavcodec has no HEVC decoder";
    connect_and_stream();
    const auto streaming_since = Clock::now();

    std::vector<ReceivedFrame> received;
    std::optional<Clock::time_point> last_key_at;
    std::size_t last_key_bytes = 0;
    std::size_t since_key = 0;
    const auto pull = [&](std::chrono::milliseconds wait) {
        for (auto& f : frames(1, wait)) {
            if (f.keyframe) {
                last_key_at = f.completed_at;
                last_key_bytes = f.frame_data.size();
                for (const auto& ps : f.parameter_sets) last_key_bytes += ps.size();
                since_key = 0;
            } else {
                ++since_key;
            }
            received.push_back(std::move(f));
        }
    };
    // At this low bitrate the host steps the resolution down once, about two seconds into the
    // stream, and that step brings a keyframe of its own: ask only once it has been taken.
    const auto settled = [&] {
        if (Clock::now() - streaming_since > 4s) return true;
        for (const auto& line : read_logs())
            if (line.starts_with("Resolution at ")) return true;
        return false;
    };

    for (int request = 0; request < 2; ++request) {
        SCOPED_TRACE(::testing::Message() << "request " << request);
        // Wait for a quiet stretch once the stream has settled: ten frames without a keyframe,
        // and longer since the last keyframe than the host's spacing of requested keyframes
        // (twice the time the last one took at the bitrate, at least 0.3 s), with room to spare.
        const auto quiet_deadline = Clock::now() + 8s;
        for (;;) {
            ASSERT_LT(Clock::now(), quiet_deadline) << "no quiet stretch without keyframes" << logs();
            pull(100ms);
            if (!last_key_at) continue;
            const double spacing_s = std::max(0.3, 2.0 * double(last_key_bytes) * 8 / (CEILING_KBPS * 1000.0));
            const auto spacing = std::chrono::duration<double>(spacing_s + 0.2);
            if (since_key >= 10 && Clock::now() - *last_key_at > spacing && settled()) break;
        }

        const auto asked_at = Clock::now();
        const std::size_t first_after = received.size();
        client->request_keyframe();
        const auto deadline = asked_at + 1500ms;
        while (Clock::now() < deadline && (last_key_at < asked_at || received.size() == first_after)) pull(50ms);
        pull(1ms);
        std::optional<Clock::time_point> keyframe_at;
        for (std::size_t i = first_after; i < received.size() && !keyframe_at; ++i)
            if (received[i].keyframe) keyframe_at = received[i].completed_at;
        ASSERT_TRUE(keyframe_at) << "no keyframe within 1.5 s of the request" << logs();
        EXPECT_LT(*keyframe_at - asked_at, 1s) << "the keyframe comes soon after the request";
        std::printf("keyframe %.0f ms after the request\n",
                    std::chrono::duration<double, std::milli>(*keyframe_at - asked_at).count());
    }
    // A few frames after the last keyframe, decoded against it.
    const std::size_t before = received.size();
    const auto tail_deadline = Clock::now() + 3s;
    while (received.size() < before + 5 && Clock::now() < tail_deadline) pull(100ms);
    EXPECT_GE(received.size(), before + 5);

    for (const auto& f : received) {
        checker.add(f);
        if (::testing::Test::HasFatalFailure()) break;
    }
    EXPECT_EQ(checker.checks().size(), received.size());
    EXPECT_EQ(client->video_stats().frames_abandoned, 0u);
    std::printf("decoded stream: %s\n", checker.summary().c_str());
}

}  // namespace
}  // namespace sv::testclient
