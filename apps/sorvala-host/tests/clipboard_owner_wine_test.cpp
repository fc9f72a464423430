// The clipboard writer against the real Win32 clipboard, under Wine: whether another program
// that empties the clipboard waits on the writer. Emptying tells the clipboard's owner first, and
// the program waits until the owner's thread takes that message (Wine gives up after 5 s); the
// writer's thread waits for requests and never takes messages. The time another thread takes to
// empty the clipboard after the writer wrote is measured against the same with an owner window
// whose thread does take messages, in the same run.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "clipboard/writer.hpp"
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

// A program that owns the clipboard and takes its messages: a window of its own thread, which
// puts a text on the clipboard and then runs a message loop until told to end.
class PumpingOwner {
public:
    PumpingOwner() {
        thread_ = std::thread([this] {
            const HWND window = ::CreateWindowExW(0, L"STATIC", L"owner that takes messages", 0, 0, 0, 0, 0,
                                                  HWND_MESSAGE, nullptr, nullptr, nullptr);
            bool placed = false;
            if (window != nullptr && ::OpenClipboard(window)) {
                ::EmptyClipboard();
                const wchar_t text[] = L"theirs";
                const HGLOBAL block = ::GlobalAlloc(GMEM_MOVEABLE, sizeof text);
                std::memcpy(::GlobalLock(block), text, sizeof text);
                ::GlobalUnlock(block);
                placed = ::SetClipboardData(CF_UNICODETEXT, block) != nullptr;
                ::CloseClipboard();
            }
            {
                std::lock_guard lock(mutex_);
                thread_id_ = ::GetCurrentThreadId();
                placed_ = placed;
                ready_ = true;
            }
            ready_changed_.notify_all();
            MSG message;
            while (::GetMessageW(&message, nullptr, 0, 0) > 0) ::DispatchMessageW(&message);
            if (window != nullptr) ::DestroyWindow(window);
        });
        std::unique_lock lock(mutex_);
        ready_changed_.wait(lock, [this] { return ready_; });
    }
    ~PumpingOwner() {
        ::PostThreadMessageW(thread_id_, WM_QUIT, 0, 0);
        thread_.join();
    }
    bool placed() const { return placed_; }

private:
    std::mutex mutex_;
    std::condition_variable ready_changed_;
    bool ready_ = false;
    bool placed_ = false;
    DWORD thread_id_ = 0;
    std::thread thread_;
};

TEST(ClipboardOwnerOnWindows, AnotherProgramEmptiesTheClipboardAfterAWriteWithoutWaitingOnTheWriter) {
    Clock::duration with_owner_taking_messages{};
    {
        PumpingOwner owner;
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
