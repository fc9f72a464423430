// FFmpeg's own warnings and errors in the host's log: one line each with the level and the
// object that spoke, information left out, pieces of one message joined, a bound on how many
// lines go out, and a sink that never holds up the thread FFmpeg speaks on.
#include "sv-media/ffmpeg_glue.hpp"

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace sv::media;
using namespace std::chrono_literals;

// Routes FFmpeg's log into a list and replaces the clock with one that moves only when a test
// calls advance(). The sink and the clock hold shared pointers and not the fixture, so a call that
// comes late from another thread still finds live objects.
class LibraryLog : public ::testing::Test {
protected:
    void SetUp() override {
        hevc_glue_route_library_log(
            [lines = lines_, mutex = mutex_](const std::string& line) {
                std::lock_guard lock(*mutex);
                lines->push_back(line);
            },
            [now = now_] { return *now; });
    }
    // The route is global to the process, so it has to be taken down or later tests would log into
    // this one's list.
    void TearDown() override { hevc_glue_quiet_library_log(); }

    // What reached the sink, once everything taken so far has.
    std::vector<std::string> lines() {
        // Lines reach the sink after av_log has returned, so reading the list without this wait
        // would race with delivery. The mutex alone protects the list but does not wait for it to
        // fill.
        EXPECT_TRUE(hevc_glue_library_log_settled(10s));
        std::lock_guard lock(*mutex_);
        return *lines_;
    }
    // Lets a test cross the limiter's intervals without sleeping.
    void advance(std::chrono::steady_clock::duration d) { *now_ += d; }

    std::shared_ptr<std::vector<std::string>> lines_ = std::make_shared<std::vector<std::string>>();
    std::shared_ptr<std::mutex> mutex_ = std::make_shared<std::mutex>();
    std::shared_ptr<std::chrono::steady_clock::time_point> now_ =
        std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::time_point{} + 1h);
};

TEST_F(LibraryLog, WarningsAndErrorsBecomeLinesNamingTheirObject) {
    // Needs an FFmpeg built with libx265. The context is allocated but never opened; it only gives
    // the messages an object with a name.
    const AVCodec* codec = avcodec_find_encoder_by_name("libx265");
    ASSERT_NE(codec, nullptr);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    ASSERT_NE(ctx, nullptr);
    av_log(ctx, AV_LOG_ERROR, "Invalid input pixel format: %s\n", "vuyx");
    av_log(ctx, AV_LOG_WARNING, "driver %d.%d is older than needed\n", 470, 5);
    // Information and anything below it gives no line. Of the eight calls here two are dropped and
    // two are joined, which leaves five lines.
    av_log(ctx, AV_LOG_INFO, "just saying\n");
    av_log(ctx, AV_LOG_VERBOSE, "avg bitrate change\n");
    av_log(nullptr, AV_LOG_FATAL, "no object\n");
    // One message in pieces, as FFmpeg writes some of them.
    av_log(ctx, AV_LOG_ERROR, "first part, ");
    av_log(ctx, AV_LOG_ERROR, "second part\n");
    av_log(ctx, AV_LOG_ERROR, "tab\tand line\r\n");
    // Freed before the lines are read, so the object's name must have been taken during av_log and
    // not when the sink runs.
    avcodec_free_context(&ctx);
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "FFmpeg error (libx265): Invalid input pixel format: vuyx",
                           "FFmpeg warning (libx265): driver 470.5 is older than needed",
                           "FFmpeg error: no object",
                           "FFmpeg error (libx265): first part, second part",
                           "FFmpeg error (libx265): tab and line",
                       }));
}

TEST_F(LibraryLog, AFloodIsCutToABurstAndThenOneLineAnInterval) {
    // The clock stands still, so exactly the burst goes out and the last 5 are counted as left
    // out.
    for (int i = 0; i < LIBRARY_LOG_BURST + 5; ++i) av_log(nullptr, AV_LOG_ERROR, "failure %d\n", i);
    auto first = lines();
    ASSERT_EQ(first.size(), static_cast<std::size_t>(LIBRARY_LOG_BURST));
    EXPECT_EQ(first.back(), "FFmpeg error: failure " + std::to_string(LIBRARY_LOG_BURST - 1));

    advance(LIBRARY_LOG_INTERVAL - 1ms);
    // One millisecond short of the interval: this message is dropped too and brings the count to
    // 6.
    av_log(nullptr, AV_LOG_ERROR, "still too soon\n");
    EXPECT_EQ(lines().size(), first.size());

    advance(1ms);
    // The interval is now exactly full, which allows one message. The note about the 6 goes out
    // ahead of it without using up the allowance, so two lines are added, and the message after it
    // is dropped.
    av_log(nullptr, AV_LOG_ERROR, "after the interval\n");
    av_log(nullptr, AV_LOG_ERROR, "one too many\n");
    auto now = lines();
    ASSERT_EQ(now.size(), first.size() + 2);
    EXPECT_EQ(now[first.size()], "FFmpeg: 6 more messages left out");
    EXPECT_EQ(now[first.size() + 1], "FFmpeg error: after the interval");

    // A quiet spell refills the whole burst.
    advance(LIBRARY_LOG_INTERVAL * LIBRARY_LOG_BURST);
    // The one message dropped above is reported first, which is the extra 1 in the expected count.
    for (int i = 0; i < LIBRARY_LOG_BURST; ++i) av_log(nullptr, AV_LOG_WARNING, "again %d\n", i);
    EXPECT_EQ(lines().size(), now.size() + 1 + LIBRARY_LOG_BURST) << "the left-out note and a whole burst";
}

TEST_F(LibraryLog, LinesFromSeveralThreadsStayWhole) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 4; ++i) {
                av_log(nullptr, AV_LOG_ERROR, "thread %d ", t);
                av_log(nullptr, AV_LOG_ERROR, "line %d\n", i);
            }
        });
    }
    for (auto& t : threads) t.join();
    const auto got = lines();
    ASSERT_EQ(got.size(), 16u);
    for (const auto& line : got)
        EXPECT_TRUE(line.starts_with("FFmpeg error: thread ") && line.find(" line ") != std::string::npos) << line;
}

TEST_F(LibraryLog, ASlowSinkDoesNotHoldUpTheThreadThatLogs) {
    // The sink blocks until the test lets it go; FFmpeg's call returns all the same.
    auto gate = std::make_shared<std::mutex>();
    // Locked before the sink is installed, so not even the first line can slip through.
    gate->lock();
    hevc_glue_route_library_log(
        [gate, lines = lines_, mutex = mutex_](const std::string& line) {
            std::lock_guard wait(*gate);
            std::lock_guard lock(*mutex);
            lines->push_back(line);
        },
        [now = now_] { return *now; });
    av_log(nullptr, AV_LOG_ERROR, "first\n");
    av_log(nullptr, AV_LOG_ERROR, "second\n");
    // An EXPECT, so that the unlock below runs even if this fails; otherwise the sink would stay
    // blocked.
    EXPECT_FALSE(hevc_glue_library_log_settled(50ms)) << "the sink is still held";
    // Must come before lines(), which waits for the sink to finish. Both messages then arrive in
    // the order they were logged.
    gate->unlock();
    EXPECT_EQ(lines(), (std::vector<std::string>{"FFmpeg error: first", "FFmpeg error: second"}));
}

TEST_F(LibraryLog, QuietAgainWritesNothing) {
    // Undoes the route from SetUp. An empty sink further down must have the same effect, and
    // waiting for the log to settle must still succeed with nothing routed.
    hevc_glue_quiet_library_log();
    av_log(nullptr, AV_LOG_ERROR, "unseen\n");
    hevc_glue_route_library_log({});
    av_log(nullptr, AV_LOG_ERROR, "unseen too\n");
    EXPECT_TRUE(lines().empty());
}

}  // namespace
