// The capture's start off the server's lock: the choice of display and size, and the starter
// that lists and starts on a thread of its own.
#include "sv-capture/capture_start.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "sv-platform/thread_name.hpp"

namespace sv::capture {
namespace {

using namespace std::chrono_literals;

// ---------------------------------------------------------------- the choice

TEST(CaptureChoice, TheSelectedDisplayOrTheFirstAtTheScaleUnderTheLimit) {
    // The order matters: the first entry is the answer when the plan names no listed display.
    const std::vector<DisplayInfo> displays{{"Main", 7, 2560, 1440}, {"Side", 9, 1280, 1024}};
    StartPlan plan;
    plan.fps = 30;
    plan.show_cursor = true;
    plan.full_chroma = true;
    // With nothing listed there is no choice at all, rather than a request for display 0.
    EXPECT_FALSE(choose_capture({}, plan));

    // The plan names no display and no scale yet, so the first display comes back at its full 2560
    // x 1440, with rate, cursor and chroma copied from the plan.
    auto first = choose_capture(displays, plan);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->display, displays[0]);
    EXPECT_EQ(first->request.display_id, 7u);
    EXPECT_EQ(first->request.width, 2560u);
    EXPECT_EQ(first->request.height, 1440u);
    EXPECT_EQ(first->request.fps, 30u);
    EXPECT_TRUE(first->request.show_cursor);
    EXPECT_TRUE(first->request.full_chroma);

    plan.display_id = 9;
    plan.scale = 0.5;
    auto side = choose_capture(displays, plan);
    ASSERT_TRUE(side);
    EXPECT_EQ(side->display, displays[1]);
    // 1280 x 0.5 = 640 and 1024 x 0.5 = 512.
    EXPECT_EQ(side->request.width, 640u);
    EXPECT_EQ(side->request.height, 512u);

    // A display no longer listed: the first; a limit caps both axes by one factor.
    plan.display_id = 3;
    plan.scale = 1.0;
    // Only the width is limited. 1920 / 2560 = 0.75, and the same factor takes the height from
    // 1440 to 1080.
    plan.limit_width = 1920;
    auto fallback = choose_capture(displays, plan);
    ASSERT_TRUE(fallback);
    EXPECT_EQ(fallback->request.display_id, 7u);
    EXPECT_EQ(fallback->request.width, 1920u);
    EXPECT_EQ(fallback->request.height, 1080u);
}

// ---------------------------------------------------------------- the starter

// A source whose starts wait at a gate the test opens, and that records what is asked of it
// and on which thread.
struct GatedSource final : CaptureSource {
    // Shared by the test and the source, so the test can still read it after the starter has
    // destroyed the source. The mutex guards every field, and changed is notified wherever a test
    // may be waiting for the new value.
    struct Record {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<DisplayInfo> displays{{"Main", 7, 1920, 1080}, {"Side", 9, 1280, 1024}};
        std::string failure;  // non-empty: a start fails with it
        bool throws = false;
        int gates_open = 0;  // the n-th start (1, 2, ...) returns once this reaches n
        int listings = 0;
        std::vector<CaptureRequest> starts;  // every start entered
        int stops = 0;
        std::vector<std::string> threads;  // the thread of every call
        bool destroyed_on_start_thread = false;
        bool destroyed = false;

        // Gates add up and are never closed again, so one may be opened before its start arrives.
        // Each call lets one more start through, counted over the life of the record.
        void open_gate() {
            std::lock_guard lock(mutex);
            ++gates_open;
            changed.notify_all();
        }
        // The predicate runs with the mutex held, so it has to read the fields directly; calling
        // the fixture's stops() inside it would lock the same mutex twice.
        template <class Pred>
        bool wait_for(Pred pred, std::chrono::milliseconds limit = 5s) {
            std::unique_lock lock(mutex);
            return changed.wait_for(lock, limit, pred);
        }
    };

    explicit GatedSource(std::shared_ptr<Record> r) : r(std::move(r)) {}
    // The thread's name is noted before destroyed is set, both under one lock, so whoever sees
    // destroyed also sees on which thread it happened.
    ~GatedSource() override {
        std::lock_guard lock(r->mutex);
        r->destroyed_on_start_thread = sv::platform::current_thread_name() == "sv-capture-open";
        r->destroyed = true;
        r->changed.notify_all();
    }
    // Has no gate: a start gets its list at once and blocks only in start. The caller receives a
    // copy, so later changes to the record don't reach it.
    std::vector<DisplayInfo> displays() override {
        std::lock_guard lock(r->mutex);
        ++r->listings;
        r->threads.push_back(sv::platform::current_thread_name());
        return r->displays;
    }
    // The request is recorded and announced before the wait, so a test that sees starts grow to n
    // knows the n-th start is under way and held. Waiting releases the mutex, which lets the test
    // open the gate or change failure and throws meanwhile.
    StartResult start(const CaptureRequest& request) override {
        std::unique_lock lock(r->mutex);
        r->starts.push_back(request);
        r->threads.push_back(sv::platform::current_thread_name());
        const int number = static_cast<int>(r->starts.size());
        r->changed.notify_all();
        r->changed.wait(lock, [&] { return r->gates_open >= number; });
        // Checked before failure, so a start with both set throws.
        if (r->throws) throw std::runtime_error("the driver went away");
        if (!r->failure.empty()) return capture_failure(r->failure);
        return {};
    }
    void stop() override {
        std::lock_guard lock(r->mutex);
        ++r->stops;
        r->threads.push_back(sv::platform::current_thread_name());
        r->changed.notify_all();
    }

    std::shared_ptr<Record> r;
};

// The starter is declared last and so is destroyed first, while the record and the changes still
// exist. Its destruction waits for a start under way, so a test has to open the gate of every
// start that was entered or it hangs at its end.
struct StarterTest : ::testing::Test {
    std::shared_ptr<GatedSource::Record> record = std::make_shared<GatedSource::Record>();
    std::shared_ptr<DisplayChanges> changes = std::make_shared<DisplayChanges>();
    std::unique_ptr<CaptureStarter> starter = capture_starter_over(std::make_unique<GatedSource>(record), changes);

    StartPlan plan_for(std::uint32_t display) {
        StartPlan plan;
        plan.display_id = display;
        plan.fps = 60;
        return plan;
    }
    // Polls for up to 500 x 10 ms = 5 s and leaves the outcome untaken for the test.
    static bool done_soon(const PendingStart& start) {
        for (int i = 0; i < 500; ++i) {
            if (start.done()) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    int starts_entered() {
        std::lock_guard lock(record->mutex);
        return static_cast<int>(record->starts.size());
    }
    int stops() {
        std::lock_guard lock(record->mutex);
        return record->stops;
    }
};

TEST_F(StarterTest, AStartListsAfreshAndStartsOnItsOwnThreadWhileTheCallerGoesOn) {
    auto first = starter->begin_start(plan_for(9));
    ASSERT_TRUE(record->wait_for([&] { return record->starts.size() == 1; }));
    EXPECT_FALSE(first->done()) << "the start waits at its gate, the caller does not";

    // The displays change before the next start: it lists them again.
    {
        // The first start has listed already and waits at its gate, so its outcome keeps the two
        // old displays; only the second start sees this list.
        std::lock_guard lock(record->mutex);
        record->displays = {{"Main", 7, 2560, 1440}};
    }
    record->open_gate();
    ASSERT_TRUE(done_soon(*first));
    StartOutcome one = first->take();
    EXPECT_TRUE(one.started());
    ASSERT_TRUE(one.choice);
    EXPECT_EQ(one.choice->request.display_id, 9u);
    EXPECT_EQ(one.displays.size(), 2u);

    auto second = starter->begin_start(plan_for(9));
    record->open_gate();
    ASSERT_TRUE(done_soon(*second));
    StartOutcome two = second->take();
    ASSERT_TRUE(two.choice);
    EXPECT_EQ(two.choice->request.display_id, 7u) << "display 9 is gone: the first listed";
    EXPECT_EQ(two.choice->request.width, 2560u);
    EXPECT_EQ(two.displays, (std::vector<DisplayInfo>{{"Main", 7, 2560, 1440}}));

    std::lock_guard lock(record->mutex);
    EXPECT_EQ(record->listings, 2);
    // The name is exactly 15 bytes long, so Linux keeps it whole and the comparison holds there
    // too.
    for (const auto& t : record->threads) EXPECT_EQ(t, "sv-capture-open");
    EXPECT_EQ(record->stops, 0);
}

TEST_F(StarterTest, NoDisplayAFailureAndAThrowAreOutcomes) {
    {
        std::lock_guard lock(record->mutex);
        record->displays.clear();
    }
    // With an empty list the source's start is never entered, so no gate is needed and the next
    // start is still number 1. The outcome has neither choice nor error, which tells it apart from
    // a failure.
    auto none = starter->begin_start(plan_for(7));
    ASSERT_TRUE(done_soon(*none));
    StartOutcome empty = none->take();
    EXPECT_FALSE(empty.choice);
    EXPECT_FALSE(empty.error);
    EXPECT_FALSE(empty.started());

    {
        std::lock_guard lock(record->mutex);
        record->displays = {{"Main", 7, 1920, 1080}};
        record->failure = "access denied";
    }
    record->open_gate();
    auto failed = starter->begin_start(plan_for(7));
    ASSERT_TRUE(done_soon(*failed));
    StartOutcome refused = failed->take();
    ASSERT_TRUE(refused.error);
    EXPECT_EQ(refused.error->text, "access denied");
    EXPECT_TRUE(refused.choice) << "the choice is kept for the capture line";
    EXPECT_FALSE(refused.started());

    {
        std::lock_guard lock(record->mutex);
        record->throws = true;
    }
    // The failed start counted as the first, so this one needs a second gate. failure is still
    // set, but the throw comes first, and the exception's text becomes the error's.
    record->open_gate();
    auto thrown = starter->begin_start(plan_for(7));
    ASSERT_TRUE(done_soon(*thrown));
    StartOutcome broke = thrown->take();
    ASSERT_TRUE(broke.error);
    EXPECT_EQ(broke.error->text, "the driver went away");
}

TEST_F(StarterTest, ADroppedStartsCaptureStopsUnlessALaterStartTookItOver) {
    // The first start is dropped while under way; the second, for the same display, takes over
    // the capture it makes: nothing stops.
    auto first = starter->begin_start(plan_for(7));
    // Makes sure the first start is really under way before it is dropped; dropped earlier, it
    // would never be made and there would be no capture to take over.
    ASSERT_TRUE(record->wait_for([&] { return record->starts.size() == 1; }));
    auto second = starter->begin_start(plan_for(7));
    first.reset();
    record->open_gate();
    record->open_gate();
    ASSERT_TRUE(done_soon(*second));
    EXPECT_TRUE(second->take().started());
    // The starter works through requests in order. Once this one is done, the first start's
    // release has been dealt with, so a stop count of 0 is final and not just early.
    auto probe = starter->begin_start(plan_for(7));  // queued behind the release
    record->open_gate();
    ASSERT_TRUE(done_soon(*probe));
    EXPECT_EQ(stops(), 0);

    // The start in force is dropped once done, untaken: its capture is let go.
    probe.reset();
    EXPECT_TRUE(record->wait_for([&] { return record->stops == 1; }));
}

TEST_F(StarterTest, AStartDroppedBeforeItBeganIsNeverMade) {
    auto first = starter->begin_start(plan_for(7));
    // Holds the starter's thread at the gate, so the next two requests stay queued and the middle
    // one can be dropped before it begins.
    ASSERT_TRUE(record->wait_for([&] { return record->starts.size() == 1; }));
    auto dropped = starter->begin_start(plan_for(9));
    dropped.reset();
    auto last = starter->begin_start(plan_for(9));
    // Two gates suffice only if the dropped start is skipped. Were it made, the last start would
    // be the third, wait for a gate nobody opens, and fail done_soon.
    record->open_gate();
    record->open_gate();
    ASSERT_TRUE(done_soon(*first));
    ASSERT_TRUE(done_soon(*last));
    EXPECT_TRUE(last->take().started());
    std::lock_guard lock(record->mutex);
    ASSERT_EQ(record->starts.size(), 2u);
    EXPECT_EQ(record->starts[1].display_id, 9u);
    // Display 9 was asked for by both the dropped and the last start, so the counts are what prove
    // the skip: two listings and two starts for three requests.
    EXPECT_EQ(record->listings, 2);
}

TEST_F(StarterTest, AStopComesAfterTheStartsAskedBefore) {
    auto first = starter->begin_start(plan_for(7));
    ASSERT_TRUE(record->wait_for([&] { return record->starts.size() == 1; }));
    first.reset();
    // Returns while the start is still held; if it waited, the test would hang here, because the
    // gate is opened afterwards.
    starter->stop();
    EXPECT_EQ(stops(), 0) << "the start under way is not cut short";
    record->open_gate();
    // The dropped start's release and the stop: the capture it made ends.
    EXPECT_TRUE(record->wait_for([&] { return record->stops >= 1; }));
}

TEST_F(StarterTest, TheCountOfDisplayChangesIsTheWatchs) {
    EXPECT_EQ(starter->display_changes(), 0u);
    changes->note();
    changes->note();
    EXPECT_EQ(starter->display_changes(), 2u);
    // A starter made without a DisplayChanges reports 0 and does not share the count of the
    // fixture's.
    EXPECT_EQ(capture_starter_over(std::make_unique<GatedSource>(record))->display_changes(), 0u);
}

TEST_F(StarterTest, DestroyingItWaitsForTheStartUnderWayThenStopsAndEndsTheSourceOnItsThread) {
    auto pending = starter->begin_start(plan_for(7));
    ASSERT_TRUE(record->wait_for([&] { return record->starts.size() == 1; }));
    // Runs on another thread because the reset blocks until the gate opens, and this thread has to
    // open it. The 100 ms timeout below shows that it does wait.
    auto ending = std::async(std::launch::async, [&] { starter.reset(); });
    EXPECT_EQ(ending.wait_for(100ms), std::future_status::timeout);
    record->open_gate();
    ASSERT_EQ(ending.wait_for(5s), std::future_status::ready);
    std::lock_guard lock(record->mutex);
    // The capture just made is stopped exactly once although its PendingStart is still held by the
    // test.
    EXPECT_EQ(record->stops, 1);
    EXPECT_TRUE(record->destroyed);
    EXPECT_TRUE(record->destroyed_on_start_thread);
    // Dropping what is left of it asks nothing more.
    pending.reset();
}

// The third argument replaces how the starter launches its thread; this one counts the attempts
// and throws std::system_error, as std::thread does when the system has no thread to give.
TEST(CaptureStarter, AThreadThatCannotStartIsTheStartsFailure) {
    auto record = std::make_shared<GatedSource::Record>();
    int launches = 0;
    auto starter =
        capture_starter_over(std::make_unique<GatedSource>(record), {}, [&](std::function<void()>) -> std::thread {
            ++launches;
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        });
    starter->stop();  // nothing ever started: no thread asked for
    EXPECT_EQ(launches, 0);
    auto pending = starter->begin_start(StartPlan{});
    // Checked without polling: with no thread to do the work, the failure is there when
    // begin_start returns.
    ASSERT_TRUE(pending->done());
    StartOutcome outcome = pending->take();
    ASSERT_TRUE(outcome.error);
    // rfind with position 0 tests for a prefix; the rest of the text comes from the system's error
    // message and differs between platforms.
    EXPECT_EQ(outcome.error->text.rfind("capture thread: ", 0), 0u) << outcome.error->text;
    EXPECT_EQ(launches, 1);
    pending = starter->begin_start(StartPlan{});
    EXPECT_TRUE(pending->done()) << "the next start tries the thread again";
    EXPECT_EQ(launches, 2);
    // The source was never reached, since listing also belongs to the thread that could not start.
    EXPECT_EQ(record->listings, 0);
}

}  // namespace
}  // namespace sv::capture
