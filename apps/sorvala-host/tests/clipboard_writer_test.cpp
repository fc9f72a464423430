#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <system_error>
#include <thread>

#include "clipboard/access.hpp"
#include "clipboard/monitor.hpp"
#include "clipboard/writer.hpp"
#include "recording_controller.hpp"
#include "sv-platform/clipboard_sim.hpp"

namespace sorvala {
namespace {

namespace sim = sv::platform::clipboard_sim;
namespace xfer = sv::transfer;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using xfer::ClipboardItem;
using xfer::ClipboardText;

sv::host::ByteView view(const std::string& s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

template <typename F>
bool eventually(F done, std::chrono::milliseconds limit = 5s) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return done();
}

// The real writer over the simulated clipboard, on a thread the test joins; with a bound, its
// watch on another.
struct WriterFixture {
    std::shared_ptr<xfer::ClipboardShared> shared;
    std::unique_ptr<ClipboardWriterHandle> handle;
    std::shared_ptr<ClipboardCallWatch> watch;
    std::thread thread;
    std::thread watch_thread;

    explicit WriterFixture(bool sync, std::optional<std::chrono::milliseconds> bound = std::nullopt)
        : shared(std::make_shared<xfer::ClipboardShared>(sync)) {
        sim::reset();
        auto channel = xfer::ClipboardWriterChannel::create();
        handle = std::make_unique<ClipboardWriterHandle>(shared, std::move(channel.sender));
        if (bound) {
            watch = clipboard_writer_watch(shared, *bound);
            watch_thread = std::thread([w = watch] { w->run(); });
        }
        thread = std::thread([r = std::move(channel.receiver), s = shared, w = watch]() mutable {
            run_clipboard_writer(std::move(r), std::move(s), std::move(w));
        });
    }
    ~WriterFixture() {
        sim::hung_owner_answers();  // a writer still waiting goes on
        handle.reset();             // the last sender: the thread ends, and stops its watch
        thread.join();
        if (watch_thread.joinable()) watch_thread.join();
        sim::reset();
    }
};

TEST(ClipboardWriter, SyncOnWritesClientItemsInOrder) {
    WriterFixture f(true);
    f.handle->set_text(view("first"));
    f.handle->set_text(view("second"));
    ASSERT_TRUE(eventually([&] { return f.shared->applied() == 2; }));
    EXPECT_EQ(read_clipboard(), ClipboardItem{ClipboardText{"second"}});
    EXPECT_EQ(f.shared->last_written_hash.load(), xfer::clipboard_item_hash(ClipboardText{"second"}));
    EXPECT_TRUE(f.shared->take_log_lines().empty());
}

// A program that empties the clipboard to copy something of its own first tells the owner, and
// waits until the owner's thread takes that message: the writer's thread never takes messages,
// so its window owns the clipboard only while it writes. The content stays without an owner.
TEST(ClipboardWriter, NoWindowOfTheWriterOwnsTheClipboardBetweenWrites) {
    WriterFixture f(true);
    for (const char* text : {"from the client", "and again"}) {
        SCOPED_TRACE(text);
        const std::uint64_t before = f.shared->applied();
        f.handle->set_text(view(text));
        ASSERT_TRUE(eventually([&] { return f.shared->applied() == before + 1; }));
        EXPECT_EQ(sim::owner(), 0u);
        EXPECT_EQ(read_clipboard(), ClipboardItem{ClipboardText{text}});
        sim::put_as_other_program({{sv::platform::kCfUnicodeText, {'x', 0, 0, 0}}});
        EXPECT_EQ(sim::waits_on_owner(), 0u) << "another program waited on the writer's window";
        EXPECT_EQ(read_clipboard(), ClipboardItem{ClipboardText{"x"}});
    }
    EXPECT_TRUE(f.shared->take_log_lines().empty());
}

TEST(ClipboardWriter, SyncOffWritesOnlyThePastedItem) {
    WriterFixture f(false);
    for (const char* t : {"one", "two", "three"}) f.handle->set_text(view(t));
    EXPECT_EQ(read_clipboard(), std::nullopt);
    auto sender = f.handle->sender();
    EXPECT_TRUE(xfer::paste_pending_clipboard(*f.shared, sender));
    EXPECT_EQ(read_clipboard(), ClipboardItem{ClipboardText{"three"}});
    EXPECT_EQ(f.shared->applied(), 1u);
}

TEST(ClipboardWriter, PasteGoesOnAfterItsWaitWhileAnotherProgramHoldsTheClipboard) {
    // The writer gives up on one request after at least 200 ms; with three earlier requests
    // ahead of the pasted one it is busy for 800 ms or more, far past the paste's 250 ms, so
    // a paste that waited for the writer would take that long even on a loaded machine. The
    // other program holds on well past all four requests, so that a slow machine still sees
    // each give up.
    WriterFixture f(true);
    sim::hold_by_other_program(4000ms);
    for (const char* t : {"earlier 1", "earlier 2", "earlier 3"}) f.handle->set_text(view(t));
    f.shared->sync_on.store(false);
    f.handle->set_text(view("pasted"));
    auto sender = f.handle->sender();
    const auto start = Clock::now();
    EXPECT_FALSE(xfer::paste_pending_clipboard(*f.shared, sender));
    const auto took = Clock::now() - start;
    EXPECT_GE(took, 245ms);
    EXPECT_LT(took, 600ms);
    ASSERT_TRUE(eventually([&] { return f.shared->applied() == 4; }, 15s));
    EXPECT_EQ(f.shared->take_log_lines(), std::vector<std::string>(4, "Clipboard: the clipboard is busy"));
    sim::hold_by_other_program(0ms);  // the next test finds the clipboard free
}

// Another program owns the clipboard and its thread takes no messages: the writer's
// EmptyClipboard waits for it, as on Windows. After the bound the item is logged as failed and
// reported handled, so that a paste waiting for it goes on; later items wait behind the call,
// which lands once the owner answers.
TEST(ClipboardWriter, AnOwnerThatDoesNotAnswerFailsTheItemAfterTheBound) {
    constexpr auto BOUND = 300ms;
    WriterFixture f(true, BOUND);
    sim::put_as_hung_program({{sv::platform::kCfUnicodeText, {'x', 0, 0, 0}}}, false);
    const auto start = Clock::now();
    f.handle->set_text(view("from the client"));
    ASSERT_TRUE(eventually([&] { return f.shared->applied() == 1; }));
    const auto failed_after = Clock::now() - start;
    EXPECT_GE(failed_after, BOUND - 5ms);
    EXPECT_EQ(sim::waits_for_hung_owner(), 1u);
    EXPECT_EQ(f.shared->take_log_lines(),
              std::vector<std::string>{"Clipboard: the clipboard did not answer within 300 ms (another program holds "
                                       "it up); the item from the client was not written"});

    // A second item waits behind the call that hangs, unreported, while the owner hangs.
    f.handle->set_text(view("second"));
    std::this_thread::sleep_for(2 * BOUND);
    EXPECT_EQ(f.shared->applied(), 1u);
    EXPECT_TRUE(f.shared->take_log_lines().empty());

    sim::hung_owner_answers();
    ASSERT_TRUE(eventually([&] { return f.shared->applied() == 2; }));
    EXPECT_EQ(read_clipboard(), ClipboardItem{ClipboardText{"second"}});
    const auto lines = f.shared->take_log_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("Clipboard: the item from the client was written after all, ", 0), 0u) << lines[0];
}

TEST(ClipboardWriter, FloodWhileHeldStaysBoundedAndEndsWithTheNewest) {
    WriterFixture f(true);
    sim::hold_by_other_program(500ms);
    for (int i = 0; i < 40; ++i) f.handle->set_text(view("item " + std::to_string(i)));
    ASSERT_TRUE(eventually([&] { return f.shared->applied() == 40; }));
    EXPECT_EQ(read_clipboard(), ClipboardItem{ClipboardText{"item 39"}});
    const auto failures = f.shared->take_log_lines();
    EXPECT_GE(failures.size(), 1u);
    // At most the request taken first, those that failed while it was held and the eight
    // waiting ones were ever attempted.
    EXPECT_LE(failures.size(), 8u);
}

TEST(ClipboardWriter, ImageNoteReachesTheLog) {
    WriterFixture f(true);
    f.handle->set_image(view("not a png"));
    ASSERT_TRUE(eventually([&] { return f.shared->applied() == 1; }));
    const auto lines = f.shared->take_log_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("Clipboard: ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("PNG only"), std::string::npos) << lines[0];
}

TEST(RecordingClipboardWriter, KeepsTheNewestItemsAndNeverTouchesTheClipboard) {
    sim::reset();
    auto shared = std::make_shared<xfer::ClipboardShared>(true);
    auto recorded = std::make_shared<RecordedClipboard>();
    auto handle = spawn_recording_clipboard_writer(shared, recorded);
    for (int i = 0; i < 12; ++i) handle->set_text(view(std::to_string(i)));
    ASSERT_TRUE(eventually([&] { return shared->applied() == 12; }));
    const auto items = recorded->items();
    ASSERT_EQ(items.size(), 8u);
    EXPECT_EQ(items.front(), ClipboardItem{ClipboardText{"4"}});
    EXPECT_EQ(items.back(), ClipboardItem{ClipboardText{"11"}});
    EXPECT_TRUE(sim::formats().empty());
    auto sender = handle->sender();
    const auto start = Clock::now();
    EXPECT_TRUE(xfer::paste_pending_clipboard(*shared, sender));
    EXPECT_LT(Clock::now() - start, 100ms);
}

// No thread for the writer (the system refused one): nothing fails loudly, the client's
// items are dropped and a paste goes on after its full wait.
TEST(ClipboardWriter, WithoutItsThreadItemsAreDroppedAndPastesWaitTheirLimit) {
    const ClipboardThreadLauncher refuse = [](std::function<void()>) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    };
    const std::vector<std::pair<
        std::string, std::function<std::unique_ptr<ClipboardWriterHandle>(std::shared_ptr<xfer::ClipboardShared>)>>>
        spawns{
            {"the writer", [&](auto shared) { return spawn_clipboard_writer(std::move(shared), refuse); }},
            {"the recording writer",
             [&](auto shared) {
                 return spawn_recording_clipboard_writer(std::move(shared), std::make_shared<RecordedClipboard>(),
                                                         refuse);
             }},
        };
    for (const auto& [name, spawn] : spawns) {
        SCOPED_TRACE(name);
        sim::reset();
        auto shared = std::make_shared<xfer::ClipboardShared>(true);
        auto handle = spawn(shared);
        ASSERT_TRUE(handle);
        handle->set_text(view("dropped"));
        EXPECT_EQ(shared->sequence.load(), 1u);
        auto sender = handle->sender();
        EXPECT_FALSE(sender.send({2, ClipboardText{"refused"}})) << "the receiving end has gone";
        const auto start = Clock::now();
        EXPECT_FALSE(xfer::paste_pending_clipboard(*shared, sender));
        EXPECT_GE(Clock::now() - start, 245ms);
        EXPECT_EQ(shared->applied(), 0u);
        EXPECT_TRUE(sim::formats().empty());
    }
}

// A launcher that starts the bodies runs the real writer and its watch, which both end once
// the last sender is gone.
TEST(ClipboardWriter, ALauncherRunsTheWriterAndItsWatch) {
    sim::reset();
    std::vector<std::thread> threads;
    auto shared = std::make_shared<xfer::ClipboardShared>(true);
    auto handle =
        spawn_clipboard_writer(shared, [&](std::function<void()> body) { threads.emplace_back(std::move(body)); });
    EXPECT_EQ(threads.size(), 2u);
    handle->set_text(view("through the launcher"));
    ASSERT_TRUE(eventually([&] { return shared->applied() == 1; }));
    EXPECT_EQ(read_clipboard(), ClipboardItem{ClipboardText{"through the launcher"}});
    handle.reset();  // the last sender: the bodies return
    for (auto& t : threads) t.join();
    sim::reset();
}

// The system reader over the simulated clipboard: an item left out for its size is one line
// while a device is connected (Sync Clipboard on), nothing otherwise, and is never offered;
// the next item that fits is.
TEST(ClipboardMonitor, AnItemLeftOutForItsSizeIsToldWhileADeviceIsConnected) {
    sim::reset();
    auto changes = std::make_shared<ClipboardChangeChannel>();
    auto controller = std::make_shared<RecordingController>();
    std::atomic<int> reads{0};
    std::thread reader([&] {
        run_clipboard_monitor(
            changes, controller,
            [inner = system_clipboard_reader(), &reads] {
                ClipboardRead found = inner();
                ++reads;
                return found;
            },
            1ms);
    });
    struct Joined {
        std::shared_ptr<ClipboardChangeChannel> changes;
        std::thread& reader;
        ~Joined() {
            changes->close();
            reader.join();
            sim::reset();
        }
    } joined{changes, reader};
    const std::vector<std::uint8_t> big(CLIPBOARD_TEXT_READ_MAX_BYTES + 2, 'a');
    const std::string line =
        "Clipboard: a text of 16.0 MiB in UTF-16 is over the 16 MiB read from the clipboard; not sent";

    // Not connected: read, left out, said nowhere.
    sim::put_as_other_program({{sv::platform::kCfUnicodeText, big}});
    changes->notify();
    ASSERT_TRUE(eventually([&] { return reads.load() == 1; }));
    EXPECT_EQ(controller->line_count(), 0u);
    EXPECT_EQ(controller->item_count(), 0u);

    controller->icon = IconState::Connected;
    const std::size_t offered = controller->item_count();
    sim::put_as_other_program({{sv::platform::kCfUnicodeText, big}});
    changes->notify();
    ASSERT_TRUE(eventually([&] { return controller->line_count() == 1; }));
    EXPECT_EQ(controller->line(0), line);
    EXPECT_EQ(controller->item_count(), offered);
    sim::put_as_other_program({{sv::platform::kCfUnicodeText, {'y', 0, 0, 0}}});
    changes->notify();
    EXPECT_TRUE(eventually([&] { return controller->item_count() == offered + 1; }));
    EXPECT_EQ(controller->line_count(), 1u);
}

// Ten changes 5 ms apart, all within the settle time after the first, cause one read. A
// loaded machine may spread the ten past the settle time, and such a try shows nothing either
// way: it is made again.
TEST(ClipboardMonitor, TenChangesWithinASettleTimeCauseOneRead) {
    bool shown = false;
    for (int attempt = 0; attempt < 5 && !shown; ++attempt) {
        auto changes = std::make_shared<ClipboardChangeChannel>();
        auto controller = std::make_shared<RecordingController>();
        std::atomic<int> reads{0};
        std::thread reader([&] {
            run_clipboard_monitor(changes, controller, [&]() -> std::optional<ClipboardItem> {
                ++reads;
                return ClipboardText{"x"};
            });
        });
        const auto first = Clock::now();
        auto last = first;
        for (int i = 0; i < 10; ++i) {
            if (i > 0) std::this_thread::sleep_for(5ms);
            last = Clock::now();
            changes->notify();
        }
        const bool within = last - first < CLIPBOARD_SETTLE_TIME - 10ms;
        ASSERT_TRUE(eventually([&] { return reads.load() >= 1; }));
        if (within) {
            shown = true;
            std::this_thread::sleep_for(CLIPBOARD_SETTLE_TIME + 100ms);
            EXPECT_EQ(reads.load(), 1);
            EXPECT_EQ(controller->item_count(), 1u);
            // A later change is read again.
            const int before = reads.load();
            changes->notify();
            EXPECT_TRUE(eventually([&] { return reads.load() == before + 1; }));
        }
        // Closing ends the thread.
        changes->close();
        reader.join();
    }
    EXPECT_TRUE(shown) << "the machine never sent ten changes within the settle time";
}

// The PC's text belongs to a program that renders it on request and whose thread takes no
// messages: the reader's GetClipboardData waits for it, as on Windows. After the bound the
// reader's watch logs it; once the owner answers, the text is read and offered, and how late
// it was is logged.
TEST(ClipboardMonitor, AReadThatWaitsForAHungOwnerIsLoggedAfterTheBoundAndOfferedOnceItAnswers) {
    constexpr auto BOUND = 300ms;
    sim::reset();
    const std::vector<std::uint8_t> text{'P', 0, 'C', 0, 0, 0};
    sim::put_as_hung_program({{sv::platform::kCfUnicodeText, text}}, true);
    auto changes = std::make_shared<ClipboardChangeChannel>();
    auto controller = std::make_shared<RecordingController>();
    auto watch = clipboard_reader_watch(controller, BOUND);
    std::thread watch_thread([watch] { watch->run(); });
    std::thread reader([&] {
        run_clipboard_monitor(
            changes, controller, [] { return read_clipboard(); }, 1ms, watch);
    });
    struct Stop {
        std::function<void()> run;
        ~Stop() { run(); }
    } stop{[&] {
        sim::hung_owner_answers();
        changes->close();  // the reader ends, and stops its watch
        reader.join();
        watch_thread.join();
        sim::reset();
    }};
    const auto start = Clock::now();
    changes->notify();
    ASSERT_TRUE(eventually([&] { return controller->line_count() == 1; }));
    EXPECT_GE(Clock::now() - start, BOUND);
    EXPECT_EQ(controller->item_count(), 0u);
    EXPECT_EQ(sim::waits_for_hung_owner(), 1u);
    EXPECT_EQ(controller->line(0),
              "Clipboard: the clipboard did not answer within 300 ms (another program holds "
              "it up); the PC's clipboard was not read");

    sim::hung_owner_answers();
    ASSERT_TRUE(eventually([&] { return controller->item_count() == 1; }));
    {
        std::lock_guard g(controller->lock);
        EXPECT_EQ(controller->items[0], ClipboardItem{ClipboardText{"PC"}});
    }
    EXPECT_EQ(controller->line_count(), 2u);
    EXPECT_EQ(controller->line(1).rfind("Clipboard: the PC's clipboard was read after all, ", 0), 0u)
        << controller->line(1);
}

TEST(ClipboardMonitor, EndsWhenTheControllerIsGone) {
    auto changes = std::make_shared<ClipboardChangeChannel>();
    auto controller = std::make_shared<RecordingController>();
    std::atomic<int> reads{0};
    std::thread reader([&, weak = std::weak_ptr<UiController>(controller)] {
        run_clipboard_monitor(
            changes, weak,
            [&]() -> std::optional<ClipboardItem> {
                ++reads;
                return std::nullopt;
            },
            1ms);
    });
    controller.reset();
    changes->notify();
    reader.join();
    EXPECT_EQ(reads.load(), 0);
}

}  // namespace
}  // namespace sorvala
