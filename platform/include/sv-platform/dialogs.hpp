// The tray's dialogs, shaped after the calls it makes: the task dialog of a pairing request
// (TaskDialogIndirect with the TASKDIALOGCONFIG fields it fills and its callback,
// SetWindowPos to the top, SetForegroundWindow is the window port's), the warning box it
// falls back to (MessageBoxW, with a CBT hook that tells the caller the box's window), the
// Open dialog (GetOpenFileNameW with the OPENFILENAMEW fields it fills,
// CommDlgExtendedError) and the apartment a dialog thread enters (CoInitializeEx with
// COINIT_APARTMENTTHREADED, CoUninitialize).
//
// Here (the simulation) every dialog is a window of the simulated window port, owned by the
// calling thread, whose modal loop runs until a test answers it or a message posted to it
// ends it (TDM_CLICK_BUTTON for a task dialog, WM_COMMAND with a button id for the box). A
// test can hold a task dialog before it is created, or make it fail. The Open dialog
// writes its selection into the caller's buffer as Windows writes it (one full path, or
// the folder and each name, NUL-separated, closed by an empty string), or refuses it with
// FNERR_BUFFERTOOSMALL when it does not fit; it can be cancelled or fail. Every call is
// recorded. Test controls are in dialogs_sim.hpp.
#pragma once

#include <cstdint>

namespace sv::platform {

using WindowHandle = std::uintptr_t;  // HWND; 0 is none

// TASKDIALOGCONFIG.dwFlags, the icon, the notifications and the message that presses a
// button.
inline constexpr std::uint32_t kTdfAllowDialogCancellation = 0x0008;
inline constexpr std::uint16_t kTdWarningIcon = 0xFFFF;  // MAKEINTRESOURCEW(-1)
inline constexpr std::uint32_t kTdnCreated = 0;
inline constexpr std::uint32_t kTdnDestroyed = 5;
inline constexpr std::uint32_t kTdmClickButton = 0x0466;  // WM_USER + 102
inline constexpr std::uint32_t kWmCommand = 0x0111;
inline constexpr int kIdCancel = 2;
inline constexpr int kIdYes = 6;
inline constexpr int kIdNo = 7;

// MessageBoxW's flags.
inline constexpr std::uint32_t kMbYesNo = 0x00000004;
inline constexpr std::uint32_t kMbIconWarning = 0x00000030;
inline constexpr std::uint32_t kMbDefButton2 = 0x00000100;
inline constexpr std::uint32_t kMbSetForeground = 0x00010000;
inline constexpr std::uint32_t kMbTopmost = 0x00040000;

// sizeof(TASKDIALOGCONFIG) on 64-bit Windows.
inline constexpr std::uint32_t TASK_DIALOG_CONFIG_SIZE = 160;

struct TaskDialogButton {
    int id = 0;
    const char16_t* text = nullptr;
};

// PFTASKDIALOGCALLBACK: (dialog, notification, wParam, lParam, reference data) → HRESULT.
using TaskDialogCallback = std::int32_t (*)(WindowHandle dialog, std::uint32_t notification, std::uintptr_t wparam,
                                            std::intptr_t lparam, std::intptr_t reference);

// The TASKDIALOGCONFIG fields the pairing prompt fills; every other one is zero or NULL.
struct TaskDialogConfig {
    std::uint32_t size = TASK_DIALOG_CONFIG_SIZE;  // cbSize
    std::uint32_t flags = 0;                       // dwFlags
    const char16_t* window_title = nullptr;        // pszWindowTitle
    std::uint16_t main_icon = 0;                   // pszMainIcon, a resource id
    const char16_t* main_instruction = nullptr;    // pszMainInstruction
    const char16_t* content = nullptr;             // pszContent
    const TaskDialogButton* buttons = nullptr;     // pButtons
    std::uint32_t button_count = 0;                // cButtons
    int default_button = 0;                        // nDefaultButton
    TaskDialogCallback callback = nullptr;         // pfCallback
    std::intptr_t callback_data = 0;               // lpCallbackData
};

// TaskDialogIndirect(config, &button, NULL, NULL): the HRESULT (negative on failure); the
// pressed button's id in `button`.
std::int32_t task_dialog_indirect(const TaskDialogConfig& config, int* button);
// SetWindowPos(window, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE).
bool set_window_topmost(WindowHandle window);

// Told the box's window once it exists (from a CBT hook of the calling thread).
using BoxWindowCallback = void (*)(WindowHandle box, void* context);
// MessageBoxW(no owner, text, caption, flags): the button's id, 0 on failure.
int message_box(const char16_t* text, const char16_t* caption, std::uint32_t flags, BoxWindowCallback on_window,
                void* context);

// OPENFILENAMEW.Flags.
inline constexpr std::uint32_t kOfnAllowMultiSelect = 0x00000200;
inline constexpr std::uint32_t kOfnPathMustExist = 0x00000800;
inline constexpr std::uint32_t kOfnFileMustExist = 0x00001000;
inline constexpr std::uint32_t kOfnExplorer = 0x00080000;
// CommDlgExtendedError's code for a selection larger than the buffer.
inline constexpr std::uint32_t kFnerrBufferTooSmall = 0x3003;

// sizeof(OPENFILENAMEW) on 64-bit Windows.
inline constexpr std::uint32_t OPEN_FILE_NAME_SIZE = 152;

// The OPENFILENAMEW fields the tray fills; every other one is zero or NULL.
struct OpenFileName {
    std::uint32_t size = OPEN_FILE_NAME_SIZE;  // lStructSize
    WindowHandle owner = 0;                    // hwndOwner
    const char16_t* filter = nullptr;          // lpstrFilter: pairs of strings, closed by an empty one
    char16_t* file = nullptr;                  // lpstrFile
    std::uint32_t max_file = 0;                // nMaxFile, in units
    const char16_t* title = nullptr;           // lpstrTitle
    std::uint32_t flags = 0;                   // Flags
};

// GetOpenFileNameW: true when the user chose; false when cancelled or failed (then
// `comm_dlg_extended_error` tells which: 0 for a cancel).
bool get_open_file_name(OpenFileName& dialog);
std::uint32_t comm_dlg_extended_error();

// CoInitializeEx(NULL, COINIT_APARTMENTTHREADED): the HRESULT (S_OK 0 and S_FALSE 1 are
// successes that CoUninitialize must balance).
std::int32_t co_initialize_apartment();
void co_uninitialize();

}  // namespace sv::platform
