// Display changes on Windows: WM_DISPLAYCHANGE to a hidden top-level window on a thread of its
// own. The system broadcasts it to top-level windows only, so the window has no parent (a
// message-only window, HWND_MESSAGE, would never hear it); it is never shown.
#include "sv-platform/display_changes.hpp"

#include <windows.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "sv-platform/thread_name.hpp"

namespace sv::platform {

namespace {

constexpr const wchar_t* WATCH_CLASS = L"SorvalaHostDisplayWatch";

struct WatchState {
    std::function<void()> changed;
    std::mutex mutex;
    std::condition_variable ready;
    bool answered = false;  // the thread made its window, or could not
    HWND window = nullptr;
    DWORD thread_id = 0;
    DWORD error = 0;
};

LRESULT CALLBACK watch_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
        const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    switch (message) {
        case WM_DISPLAYCHANGE:
            if (auto* state = reinterpret_cast<WatchState*>(GetWindowLongPtrW(window, GWLP_USERDATA))) {
                try {
                    state->changed();
                } catch (...) {
                    // Nothing of ours may unwind through the system's frames.
                }
            }
            return 0;
        case WM_CLOSE:
            DestroyWindow(window);
            return 0;
        case WM_DESTROY:
            PostQuitMessage(0);
            return 0;
        default:
            return DefWindowProcW(window, message, wparam, lparam);
    }
}

// The class, once per process; a second registration finds it there.
DWORD register_watch_class(HINSTANCE instance) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = watch_procedure;
    wc.hInstance = instance;
    wc.lpszClassName = WATCH_CLASS;
    if (RegisterClassExW(&wc) != 0) return 0;
    const DWORD error = GetLastError();
    return error == ERROR_CLASS_ALREADY_EXISTS ? 0 : error;
}

void run_watch(WatchState& state) {
    set_current_thread_name("sv-screen-watch");
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    DWORD error = register_watch_class(instance);
    HWND window = nullptr;
    if (error == 0) {
        // No parent and no WS_VISIBLE: top-level, so that the broadcast reaches it, and hidden.
        window = CreateWindowExW(WS_EX_TOOLWINDOW, WATCH_CLASS, L"Sorvala display watch", WS_POPUP, 0, 0, 0, 0, nullptr,
                                 nullptr, instance, &state);
        if (window == nullptr) error = GetLastError() != 0 ? GetLastError() : ERROR_INVALID_WINDOW_HANDLE;
    }
    {
        std::lock_guard lock(state.mutex);
        state.window = window;
        state.thread_id = GetCurrentThreadId();
        state.error = error;
        state.answered = true;
    }
    state.ready.notify_all();
    if (window == nullptr) return;
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

class Win32Watch final : public DisplayChangeWatch {
public:
    Win32Watch(std::unique_ptr<WatchState> state, std::thread thread)
        : state_(std::move(state)), thread_(std::move(thread)) {}
    ~Win32Watch() override {
        // The window closes on its thread, whose loop then ends; a call under way ends first. A
        // queue too full to take the close still takes the loop's end.
        if (!PostMessageW(state_->window, WM_CLOSE, 0, 0)) PostThreadMessageW(state_->thread_id, WM_QUIT, 0, 0);
        thread_.join();
    }
    Win32Watch(const Win32Watch&) = delete;
    Win32Watch& operator=(const Win32Watch&) = delete;

private:
    std::unique_ptr<WatchState> state_;
    std::thread thread_;
};

}  // namespace

sv::expected<std::unique_ptr<DisplayChangeWatch>, std::error_code> watch_display_changes(
    std::function<void()> changed) {
    if (!changed) return sv::unexpected(std::make_error_code(std::errc::invalid_argument));
    auto state = std::make_unique<WatchState>();
    state->changed = std::move(changed);
    std::thread thread;
    try {
        thread = std::thread([raw = state.get()] {
            try {
                run_watch(*raw);
            } catch (...) {
                // A thread's entry lets nothing escape; the watch's owner was answered already.
            }
        });
    } catch (const std::system_error& e) {
        return sv::unexpected(e.code());
    }
    {
        std::unique_lock lock(state->mutex);
        state->ready.wait(lock, [&] { return state->answered; });
    }
    if (state->window == nullptr) {
        thread.join();
        return sv::unexpected(std::error_code(static_cast<int>(state->error), std::system_category()));
    }
    return std::unique_ptr<DisplayChangeWatch>(std::make_unique<Win32Watch>(std::move(state), std::move(thread)));
}

}  // namespace sv::platform
