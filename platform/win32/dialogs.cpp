// The tray's dialogs over the Win32 calls themselves.
#include <windows.h>

#include <commctrl.h>
#include <cderr.h>
#include <commdlg.h>
#include <objbase.h>

#include <utility>
#include <vector>

#include "sv-platform/dialogs.hpp"
#include "callback_edge.hpp"
#include "task_dialog_loader.hpp"

namespace sv::platform {

// The port's sizes and constants are passed to Windows without translation, so these checks stop
// the build if one differs from the SDK's value.
static_assert(sizeof(OPENFILENAMEW) == OPEN_FILE_NAME_SIZE);
static_assert(kOfnAllowMultiSelect == OFN_ALLOWMULTISELECT && kOfnPathMustExist == OFN_PATHMUSTEXIST &&
              kOfnFileMustExist == OFN_FILEMUSTEXIST && kOfnExplorer == OFN_EXPLORER);
static_assert(kFnerrBufferTooSmall == FNERR_BUFFERTOOSMALL);
static_assert(sizeof(TASKDIALOGCONFIG) == TASK_DIALOG_CONFIG_SIZE);
static_assert(kTdfAllowDialogCancellation == TDF_ALLOW_DIALOG_CANCELLATION && kTdnCreated == TDN_CREATED &&
              kTdnDestroyed == TDN_DESTROYED && kTdmClickButton == TDM_CLICK_BUTTON && kWmCommand == WM_COMMAND);
static_assert(kIdCancel == IDCANCEL && kIdYes == IDYES && kIdNo == IDNO);
static_assert(kMbYesNo == MB_YESNO && kMbIconWarning == MB_ICONWARNING && kMbDefButton2 == MB_DEFBUTTON2 &&
              kMbSetForeground == MB_SETFOREGROUND && kMbTopmost == MB_TOPMOST);

namespace {

// The port's callback and its data, behind the reference data Windows hands back.
struct CallbackBridge {
    TaskDialogCallback callback;
    std::intptr_t data;
};

// Windows hands the bridge's address back as the reference data. If the port's callback throws,
// the dialog gets S_OK, which for a button click lets it close, and the exception waits for
// through_system.
HRESULT CALLBACK bridge_callback(HWND dialog, UINT notification, WPARAM wparam, LPARAM lparam, LONG_PTR reference) {
    const auto* bridge = reinterpret_cast<const CallbackBridge*>(reference);
    return callback_edge::guarded(
        [&]() -> HRESULT {
            return bridge->callback(reinterpret_cast<WindowHandle>(dialog), notification, wparam, lparam, bridge->data);
        },
        []() -> HRESULT { return S_OK; });
}

// A hook procedure has no parameter for caller data, so the callback and its context travel in
// thread variables; the hook runs on the thread that shows the box.
thread_local BoxWindowCallback box_window_callback = nullptr;
thread_local void* box_window_context = nullptr;

LRESULT CALLBACK box_hook(int code, WPARAM wparam, LPARAM lparam) {
    if (code == HCBT_ACTIVATE && box_window_callback != nullptr) {
        // Cleared before the call, so only the first activation is reported, even if the callback
        // itself causes another one.
        const BoxWindowCallback told = std::exchange(box_window_callback, nullptr);
        callback_edge::guarded([&] { told(static_cast<WindowHandle>(wparam), box_window_context); }, [] {});
    }
    // The next hook is called for every code, including the activation handled above.
    return CallNextHookEx(nullptr, code, wparam, lparam);
}

}  // namespace

TaskDialogIndirectFn TaskDialogLoader::function() {
    // The lookup runs once even with several threads calling. A failed load also counts as done
    // and is not tried again. The library is not freed here, so the pointer stays usable.
    std::call_once(once_, [this] {
        HMODULE controls = load_(L"comctl32.dll");
        if (controls == nullptr) return;
        function_ = reinterpret_cast<TaskDialogIndirectFn>(
            reinterpret_cast<void*>(GetProcAddress(controls, "TaskDialogIndirect")));
    });
    return function_;
}

// Without TaskDialogIndirect the caller falls back as for any failure.
TaskDialogIndirectFn task_dialog_function() {
    static TaskDialogLoader loader(&LoadLibraryW);
    return loader.function();
}

std::int32_t task_dialog_indirect(const TaskDialogConfig& config, int* button) {
    const TaskDialogIndirectFn show = task_dialog_function();
    if (show == nullptr) return HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);
    std::vector<TASKDIALOG_BUTTON> buttons;
    for (std::uint32_t i = 0; i < config.button_count; ++i)
        buttons.push_back({config.buttons[i].id, reinterpret_cast<PCWSTR>(config.buttons[i].text)});
    // The bridge and the button list live in this frame, which is enough because the call returns
    // only after the dialog has closed.
    CallbackBridge bridge{config.callback, config.callback_data};
    TASKDIALOGCONFIG c{};
    c.cbSize = config.size;
    c.dwFlags = config.flags;
    c.pszWindowTitle = reinterpret_cast<PCWSTR>(config.window_title);
    c.pszMainIcon = MAKEINTRESOURCEW(config.main_icon);
    c.pszMainInstruction = reinterpret_cast<PCWSTR>(config.main_instruction);
    c.pszContent = reinterpret_cast<PCWSTR>(config.content);
    c.cButtons = static_cast<UINT>(buttons.size());
    c.pButtons = buttons.empty() ? nullptr : buttons.data();
    c.nDefaultButton = config.default_button;
    // Without a port callback none is registered, so bridge_callback never meets a null one.
    if (config.callback != nullptr) {
        c.pfCallback = &bridge_callback;
        c.lpCallbackData = reinterpret_cast<LONG_PTR>(&bridge);
    }
    // An exception kept by the bridge is thrown here in place of the dialog's result.
    return callback_edge::through_system([&] { return show(&c, button, nullptr, nullptr); });
}

bool set_window_topmost(WindowHandle window) {
    return SetWindowPos(reinterpret_cast<HWND>(window), HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE) != FALSE;
}

int message_box(const char16_t* text, const char16_t* caption, std::uint32_t flags, BoxWindowCallback on_window,
                void* context) {
    box_window_callback = on_window;
    box_window_context = context;
    // The hook covers only this thread. If it cannot be set, the box still appears but on_window
    // is not called.
    HHOOK hook = SetWindowsHookExW(WH_CBT, &box_hook, nullptr, GetCurrentThreadId());
    const int pressed =
        MessageBoxW(nullptr, reinterpret_cast<LPCWSTR>(text), reinterpret_cast<LPCWSTR>(caption), flags);
    if (hook != nullptr) UnhookWindowsHookEx(hook);
    // Clears a callback that no activation used up, so a later box on this thread cannot call it
    // with an old context.
    box_window_callback = nullptr;
    box_window_context = nullptr;
    // Comes last because it may throw: by then the hook is removed and the thread variables are
    // empty.
    callback_edge::rethrow_pending();
    return pressed;
}

// The file buffer is both the initial name and the result, and max_file counts characters. False
// means either a cancel or an error; comm_dlg_extended_error gives zero for the cancel.
bool get_open_file_name(OpenFileName& dialog) {
    OPENFILENAMEW ofn{};
    ofn.lStructSize = dialog.size;
    ofn.hwndOwner = reinterpret_cast<HWND>(dialog.owner);
    ofn.lpstrFilter = reinterpret_cast<LPCWSTR>(dialog.filter);
    ofn.lpstrFile = reinterpret_cast<LPWSTR>(dialog.file);
    ofn.nMaxFile = dialog.max_file;
    ofn.lpstrTitle = reinterpret_cast<LPCWSTR>(dialog.title);
    ofn.Flags = dialog.flags;
    return GetOpenFileNameW(&ofn) != FALSE;
}

std::uint32_t comm_dlg_extended_error() { return CommDlgExtendedError(); }

// S_FALSE means the thread was already initialised and still needs its matching co_uninitialize; a
// failure must not be matched by one.
std::int32_t co_initialize_apartment() { return CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED); }

void co_uninitialize() { CoUninitialize(); }

}  // namespace sv::platform
