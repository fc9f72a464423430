// The clipboard writer and reader against the real Win32 clipboard, under Wine: whether
// another program that empties the clipboard waits on the writer. Emptying tells the
// clipboard's owner first, and the program waits until the owner's thread takes that message
// (Wine gives up after 5 s); the writer's thread waits for requests and never takes messages.
// The time another thread takes to empty the clipboard after the writer wrote is measured
// against the same with an owner window whose thread does take messages, in the same run. And
// the other way round: an owner whose thread stops taking messages holds up the writer's and
// the reader's calls, and their watches log that after their bound.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "clipboard/access.hpp"
#include "clipboard/monitor.hpp"
#include "clipboard/writer.hpp"
#include "recording_controller.hpp"
#include "sv-transfer/clipboard_shared.hpp"

namespace sorvala {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// OpenClipboard (retried while another thread holds it), EmptyClipboard and CloseClipboard, as
// a program that copies something does; how long that took.
Clock::duration time_to_empty() {
    const auto began = Clock::now();
    while (!::OpenClipboard(nullptr)) {
        if (Clock::now() - began > 30s) {
            ADD_FAILURE() << "the clipboard stayed open";
            return Clock::now() - began;
        }
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(::EmptyClipboard()) << ::GetLastError();
    ::CloseClipboard();
    return Clock::now() - began;
}

std::wstring clipboard_text() {
    std::wstring text;
    if (!::OpenClipboard(nullptr)) return L"<busy>";
    if (const HANDLE data = ::GetClipboardData(CF_UNICODETEXT)) {
        if (const auto* units = static_cast<const wchar_t*>(::GlobalLock(data))) {
            text = units;
            ::GlobalUnlock(data);
        }
    }
    ::CloseClipboard();
    return text;
}

// A program that owns the clipboard through a window of its own thread. One that takes its
// messages puts a text there and runs its message loop until it ends. One that hangs puts a
// text to be rendered on request, then takes no messages until `answer`; from then on it takes
// them until it ends.
class OtherOwner {
public:
    enum class Kind { TakesMessages, Hangs };

    explicit OtherOwner(Kind kind) : answering_(kind == Kind::TakesMessages) {
        thread_ = std::thread([this, kind] {
            const HWND window = ::CreateWindowExW(
                0, L"STATIC", kind == Kind::Hangs ? L"owner that hangs" : L"owner that takes messages", 0, 0, 0, 0, 0,
                HWND_MESSAGE, nullptr, nullptr, nullptr);
            bool placed = false;
            if (window != nullptr && ::OpenClipboard(window)) {
                ::EmptyClipboard();
                if (kind == Kind::Hangs) {
                    ::SetClipboardData(CF_UNICODETEXT, nullptr);  // rendered on request
                    placed = ::GetClipboardOwner() == window;
                } else {
                    const wchar_t text[] = L"theirs";
                    const HGLOBAL block = ::GlobalAlloc(GMEM_MOVEABLE, sizeof text);
                    std::memcpy(::GlobalLock(block), text, sizeof text);
                    ::GlobalUnlock(block);
                    placed = ::SetClipboardData(CF_UNICODETEXT, block) != nullptr;
                }
                ::CloseClipboard();
            }
            std::unique_lock lock(mutex_);
            thread_id_ = ::GetCurrentThreadId();
            placed_ = placed;
            ready_ = true;
            changed_.notify_all();
            changed_.wait(lock, [this] { return answering_; });
            lock.unlock();
            MSG message;
            while (::GetMessageW(&message, nullptr, 0, 0) > 0) ::DispatchMessageW(&message);
            if (window != nullptr) ::DestroyWindow(window);
        });
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return ready_; });
    }
    ~OtherOwner() {
        answer();
        ::PostThreadMessageW(thread_id_, WM_QUIT, 0, 0);
        thread_.join();
    }
    void answer() {
        std::lock_guard lock(mutex_);
        answering_ = true;
        changed_.notify_all();
    }
    bool placed() const { return placed_; }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool ready_ = false;
    bool placed_ = false;
    bool answering_;
    DWORD thread_id_ = 0;
    std::thread thread_;
};

template <typename F>
bool within(Clock::duration limit, F done) {
    const auto until = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() >= until) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

constexpr auto BOUND = 300ms;

// Runs `run` when the test's scope ends, however it ends.
struct AtEnd {
    std::function<void()> run;
    ~AtEnd() { run(); }
};

// The writer's EmptyClipboard waits for the hung owner: after the bound the item is logged as
// failed, and once the owner answers it is written after all.
TEST(ClipboardOwnerOnWindows, AHungOwnerHoldsUpTheWriterWhoseWatchLogsItAfterTheBound) {
    OtherOwner owner(OtherOwner::Kind::Hangs);
    ASSERT_TRUE(owner.placed());
    auto shared = std::make_shared<sv::transfer::ClipboardShared>(true);
    auto channel = sv::transfer::ClipboardWriterChannel::create();
    auto writer = std::make_unique<ClipboardWriterHandle>(shared, std::move(channel.sender));
    auto watch = clipboard_writer_watch(shared, BOUND);
    std::thread watch_thread([watch] { watch->run(); });
    std::thread writer_thread([r = std::move(channel.receiver), shared, watch]() mutable {
        run_clipboard_writer(std::move(r), shared, watch);
    });
    AtEnd end{[&] {
        owner.answer();
        writer.reset();  // the last sender: the writer ends, and stops its watch
        writer_thread.join();
        watch_thread.join();
    }};
    std::vector<std::string> lines;
    const auto take = [&] {
        for (auto& line : shared->take_log_lines()) lines.push_back(std::move(line));
        return lines.size();
    };
    const std::string text = "from the client";
    const auto sent = Clock::now();
    writer->set_text({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    ASSERT_TRUE(within(10s, [&] { return take() >= 1; }));
    const auto logged = Clock::now() - sent;
    EXPECT_GE(logged, BOUND);
    EXPECT_LT(logged, 4s) << "Wine gives up on the owner after 5 s; the watch must not wait for that";
    EXPECT_EQ(lines[0],
              "Clipboard: the clipboard did not answer within 300 ms (another program holds it up); the "
              "item from the client was not written");

    owner.answer();
    ASSERT_TRUE(within(10s, [&] { return take() >= 2; }));
    EXPECT_EQ(lines[1].rfind("Clipboard: the item from the client was written after all, ", 0), 0u) << lines[1];
    EXPECT_EQ(clipboard_text(), L"from the client");
}

// The reader's GetClipboardData of the text the hung owner renders on request waits for it:
// after the bound the read is logged, and once the owner answers the reader goes on.
TEST(ClipboardOwnerOnWindows, AHungOwnerHoldsUpTheReaderWhoseWatchLogsItAfterTheBound) {
    OtherOwner owner(OtherOwner::Kind::Hangs);
    ASSERT_TRUE(owner.placed());
    auto changes = std::make_shared<ClipboardChangeChannel>();
    auto controller = std::make_shared<RecordingController>();
    auto watch = clipboard_reader_watch(controller, BOUND);
    std::thread watch_thread([watch] { watch->run(); });
    std::thread reader([&] {
        auto buffer = std::make_shared<ClipboardReadBuffer>();
        run_clipboard_monitor(
            changes, controller, [buffer] { return read_clipboard(*buffer); }, 1ms, watch);
    });
    AtEnd end{[&] {
        owner.answer();
        changes->close();  // the reader ends, and stops its watch
        reader.join();
        watch_thread.join();
    }};
    const auto woken = Clock::now();
    changes->notify();
    ASSERT_TRUE(within(10s, [&] { return controller->line_count() >= 1; }));
    const auto logged = Clock::now() - woken;
    EXPECT_GE(logged, BOUND);
    EXPECT_LT(logged, 4s) << "Wine gives up on the owner after 5 s; the watch must not wait for that";
    EXPECT_EQ(controller->line(0),
              "Clipboard: the clipboard did not answer within 300 ms (another program holds "
              "it up); the PC's clipboard was not read");

    owner.answer();
    ASSERT_TRUE(within(10s, [&] { return controller->line_count() >= 2; }));
    EXPECT_EQ(controller->line(1).rfind("Clipboard: the PC's clipboard was read after all, ", 0), 0u)
        << controller->line(1);
}

TEST(ClipboardOwnerOnWindows, AnotherProgramEmptiesTheClipboardAfterAWriteWithoutWaitingOnTheWriter) {
    Clock::duration with_owner_taking_messages{};
    {
        OtherOwner owner(OtherOwner::Kind::TakesMessages);
        ASSERT_TRUE(owner.placed());
        with_owner_taking_messages = time_to_empty();
    }

    auto shared = std::make_shared<sv::transfer::ClipboardShared>(true);
    auto writer = spawn_clipboard_writer(shared);
    const std::string text = "from the client";
    writer->set_text({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    ASSERT_TRUE(shared->wait_applied(1, 10s));
    EXPECT_TRUE(shared->take_log_lines().empty());
    EXPECT_EQ(clipboard_text(), L"from the client");
    const HWND owner = ::GetClipboardOwner();
    EXPECT_TRUE(owner == nullptr || !::IsWindow(owner)) << "a window of the writer still owns the clipboard";

    const Clock::duration after_the_writer = time_to_empty();
    EXPECT_LT(after_the_writer, with_owner_taking_messages * 4 + 1s)
        << std::chrono::duration_cast<std::chrono::milliseconds>(after_the_writer).count() << " ms against "
        << std::chrono::duration_cast<std::chrono::milliseconds>(with_owner_taking_messages).count() << " ms";
    writer.reset();
}

}  // namespace
}  // namespace sorvala
