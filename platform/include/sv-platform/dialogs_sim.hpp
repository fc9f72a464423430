// Controls and records of the simulated dialogs, for tests (simulation build only).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sv-platform/dialogs.hpp"

namespace sv::platform::dialogs_sim {

// Everything back to the start: no answers waiting, no calls recorded, COM counts zero,
// nothing held or failing. Dialogs still open are not closed.
void reset();

// A task dialog or box as it was shown.
struct ShownDialog {
    WindowHandle window = 0;  // 0 for a task dialog held before it is created
    bool box = false;         // the MessageBoxW fallback
    std::uint32_t size = 0;
    std::uint32_t flags = 0;
    std::u16string title;
    std::uint16_t icon = 0;
    std::u16string instruction;  // the box's text
    std::u16string content;
    std::vector<std::pair<int, std::u16string>> buttons;
    int default_button = 0;
    bool topmost = false;  // SetWindowPos put it on top
};
// The dialogs up now (their modal loops running, or held), oldest first; and every one
// shown since the reset.
std::vector<ShownDialog> open_dialogs();
std::vector<ShownDialog> shown_dialogs();
// Waits up to `timeout` until this many dialogs are up.
bool wait_for_open_dialogs(std::size_t count, std::chrono::milliseconds timeout);

// The user acts on an open dialog (by its window): presses a button, presses Enter (the
// default button), or presses Escape (IDCANCEL where the dialog allows it; nothing on a
// box without Cancel).
void press(WindowHandle dialog, int button);
void press_enter(WindowHandle dialog);
void press_escape(WindowHandle dialog);

// From now on task dialogs wait before their window is created until `release_held`;
// the next task dialog fails with this HRESULT; the next box fails (returns 0).
void hold_before_created(bool hold);
void release_held();
void fail_next_task_dialog(std::int32_t hresult);
void fail_next_box();

enum class OpenOutcome { Choose, Cancel, Fail };
// How the next Open dialog ends. `selection`: one full path, or the folder followed by the
// names in it, as the dialog writes them. `error`: CommDlgExtendedError's code of a failure.
struct OpenAnswer {
    OpenOutcome outcome = OpenOutcome::Cancel;
    std::vector<std::u16string> selection;
    std::uint32_t error = 0;
};
// Answers are taken in order; a dialog without one waits for it up to `OPEN_WAIT_LIMIT`
// and then counts as cancelled.
void answer_open_dialog(OpenAnswer answer);
inline constexpr std::chrono::seconds OPEN_WAIT_LIMIT{10};

// One GetOpenFileNameW call as the dialog saw it.
struct OpenCall {
    std::uint32_t size = 0;
    WindowHandle owner = 0;
    std::vector<std::u16string> filter;  // its strings, up to the closing empty one
    std::uint32_t max_file = 0;
    bool buffer_zeroed = false;  // every unit of the buffer was 0 on entry
    std::u16string title;
    std::uint32_t flags = 0;
};
std::vector<OpenCall> open_calls();
// Waits up to `timeout` for this many calls to have been made.
bool wait_for_open_calls(std::size_t count, std::chrono::milliseconds timeout);

// The next CoInitializeEx answers this HRESULT (a failure, or S_FALSE).
void answer_next_co_initialize(std::int32_t hresult);
// Successful CoInitializeEx calls and CoUninitialize calls.
std::size_t co_initialized();
std::size_t co_uninitialized();

}  // namespace sv::platform::dialogs_sim
