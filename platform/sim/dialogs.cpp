// The simulated dialogs: an Open dialog answered by the test, writing its selection into the
// caller's buffer as Windows does, and the counted apartment calls.
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "sv-platform/dialogs.hpp"
#include "sv-platform/dialogs_sim.hpp"
#include "sv-platform/tray_window.hpp"

namespace sv::platform {
namespace {

constexpr std::uint32_t CDERR_STRUCTSIZE = 0x0001;
constexpr std::uint32_t CDERR_INITIALIZATION = 0x0002;

// Per thread, as with CommDlgExtendedError, so dialogs on two threads do not overwrite each
// other's error.
thread_local std::uint32_t extended_error = 0;

// The class name Windows gives its own dialogs, so code that recognises dialogs by class treats
// these alike.
constexpr char16_t DIALOG_CLASS[] = u"#32770";
constexpr std::int32_t S_OK = 0;

// The window procedure sets ended and result, and the modal loop in run_dialog reads them; result
// means nothing until ended is true.
struct Dialog {
    dialogs_sim::ShownDialog shown;
    bool ended = false;
    int result = 0;
};

// One condition variable announces every kind of change, so each waiter needs a predicate of its
// own.
struct State {
    std::mutex lock;
    std::condition_variable changed;
    std::map<std::uint64_t, Dialog> open;  // by serial, oldest first
    std::uint64_t next_serial = 1;
    std::vector<dialogs_sim::ShownDialog> shown;
    bool hold = false;
    // A count instead of a flag, so a release lets go those waiting now and does not carry over to
    // later dialogs.
    std::uint64_t release_generation = 0;
    std::optional<std::int32_t> fail_task;
    bool fail_box = false;
    std::deque<dialogs_sim::OpenAnswer> answers;
    std::vector<dialogs_sim::OpenCall> calls;
    std::optional<std::int32_t> co_answer;
    std::size_t co_initialized = 0;
    std::size_t co_uninitialized = 0;
};

State& state() {
    static State s;
    return s;
}

// Splits a double-NUL-terminated list: "Text", NUL, "*.txt", NUL, NUL gives two strings.
std::vector<std::u16string> filter_strings(const char16_t* filter) {
    std::vector<std::u16string> out;
    if (filter == nullptr) return out;
    // Strings up to the empty one; bounded so that an unclosed filter cannot run away.
    for (std::size_t n = 0; *filter != u'\0' && n < 64; ++n) {
        out.emplace_back(filter);
        // Steps over the string and its NUL, landing on the next string or on the empty one that
        // ends the list.
        filter += out.back().size() + 1;
    }
    return out;
}

// Handle 0 matches nothing, so a dialog recorded before its window exists cannot be found by it.
// The pointer is good only while the lock is held.
Dialog* by_window(State& s, WindowHandle window) {
    for (auto& [serial, dialog] : s.open)
        if (window != 0 && dialog.shown.window == window) return &dialog;
    return nullptr;
}

// The dialogs' window procedure: the messages that end a dialog with a button.
std::intptr_t dialog_procedure(WindowHandle window, std::uint32_t message, std::uintptr_t wparam,
                               std::intptr_t lparam) {
    State& s = state();
    std::unique_lock held(s.lock);
    Dialog* dialog = by_window(s, window);
    // The first button wins; later ones fall through to the default procedure.
    if (dialog != nullptr && !dialog->ended) {
        // WM_COMMAND carries the control's id in the low 16 bits and a notification code above
        // them.
        const int button = static_cast<int>(wparam & 0xFFFF);
        const bool box = dialog->shown.box;
        // A task dialog accepts any button id, while a box ends only on Yes or No.
        if ((!box && message == kTdmClickButton) ||
            (box && message == kWmCommand && (button == kIdYes || button == kIdNo))) {
            dialog->ended = true;
            dialog->result = button;
            s.changed.notify_all();
            return 0;
        }
    }
    // The mutex is not recursive, so it must be free in case default handling sends this window
    // another message.
    held.unlock();
    return def_window_proc(window, message, wparam, lparam);
}

// Makes the dialog's window and runs its modal loop on the calling thread until a button
// ends it; `created` runs once the window exists. The button (IDCANCEL when the thread's
// loop was told to quit: the WM_QUIT is posted again for it).
template <typename Created>
int run_dialog(std::uint64_t serial, Created&& created) {
    State& s = state();
    register_window_class(DIALOG_CLASS, &dialog_procedure, 0, 0);  // once; later calls fail harmlessly
    std::u16string title;
    {
        // The title is copied because the window is created without the lock: creation sends
        // messages to dialog_procedure, which takes it.
        std::lock_guard guard(s.lock);
        title = s.open[serial].shown.title;
    }
    const WindowHandle window = create_window(DIALOG_CLASS, title.c_str(), 0);
    {
        std::lock_guard guard(s.lock);
        // Stored before created runs, so the callback can already use the handle with
        // set_window_topmost or press.
        s.open[serial].shown.window = window;
        s.changed.notify_all();
    }
    // Called without the lock, since the callback may call functions here that take it.
    created(window);
    int result = kIdCancel;
    for (;;) {
        {
            // Looked at before each get_message, so once a dispatched button has ended the dialog
            // the loop does not block for another message.
            std::lock_guard guard(s.lock);
            const Dialog& dialog = s.open[serial];
            if (dialog.ended) {
                result = dialog.result;
                break;
            }
        }
        WindowMessage message;
        const int got = get_message(message);
        if (got == 0) {
            post_quit_message(static_cast<int>(message.wparam));
            break;
        }
        if (got > 0) dispatch_message(message);
    }
    destroy_window(window);
    return result;
}

// Creates the entry on first use of a serial. The caller holds the lock.
dialogs_sim::ShownDialog& record(State& s, std::uint64_t serial) { return s.open[serial].shown; }

// Needs the lock. The record is copied before the erase, so shown lists dialogs in the order they
// closed.
void close_record(State& s, std::uint64_t serial) {
    s.shown.push_back(s.open[serial].shown);
    s.open.erase(serial);
    s.changed.notify_all();
}

}  // namespace

// Records the request first, even one about to fail, then optionally holds, runs the modal loop
// and files the record. On failure neither the callback nor button is touched.
std::int32_t task_dialog_indirect(const TaskDialogConfig& config, int* button) {
    State& s = state();
    std::unique_lock held(s.lock);
    const std::uint64_t serial = s.next_serial++;
    dialogs_sim::ShownDialog& shown = record(s, serial);
    shown.size = config.size;
    shown.flags = config.flags;
    shown.title = config.window_title == nullptr ? u"" : config.window_title;
    shown.icon = config.main_icon;
    shown.instruction = config.main_instruction == nullptr ? u"" : config.main_instruction;
    shown.content = config.content == nullptr ? u"" : config.content;
    for (std::uint32_t i = 0; i < config.button_count && config.buttons != nullptr; ++i)
        shown.buttons.emplace_back(config.buttons[i].id,
                                   config.buttons[i].text == nullptr ? u"" : config.buttons[i].text);
    shown.default_button = config.default_button;
    s.changed.notify_all();
    // A scripted failure takes precedence over the size error and is used up by this call.
    if (config.size != TASK_DIALOG_CONFIG_SIZE || s.fail_task) {
        const std::int32_t hr = s.fail_task ? *std::exchange(s.fail_task, std::nullopt)
                                            : static_cast<std::int32_t>(0x80070057);  // E_INVALIDARG
        close_record(s, serial);
        return hr;
    }
    // The flag is read once, so turning it off does not free a dialog already waiting. If the
    // generation is 4 here, release_held makes it 5 and this one goes on; a dialog arriving later
    // waits for 6.
    if (s.hold) {
        const std::uint64_t generation = s.release_generation;
        s.changed.wait(held, [&] { return s.release_generation != generation; });
    }
    // run_dialog takes the lock itself, and holding it through the modal loop would deadlock.
    held.unlock();
    const int result = run_dialog(serial, [&](WindowHandle window) {
        if (config.callback != nullptr) config.callback(window, kTdnCreated, 0, 0, config.callback_data);
    });
    // The window is already destroyed, hence the handle 0. The record closes only after this
    // returns, so until then the dialog still counts as open.
    if (config.callback != nullptr) config.callback(0, kTdnDestroyed, 0, 0, config.callback_data);
    held.lock();
    close_record(s, serial);
    if (button != nullptr) *button = result;
    return S_OK;
}

bool set_window_topmost(WindowHandle window) {
    State& s = state();
    std::lock_guard guard(s.lock);
    Dialog* dialog = by_window(s, window);
    if (dialog == nullptr) return false;
    dialog->shown.topmost = true;
    return true;
}

int message_box(const char16_t* text, const char16_t* caption, std::uint32_t flags, BoxWindowCallback on_window,
                void* context) {
    State& s = state();
    std::unique_lock held(s.lock);
    const std::uint64_t serial = s.next_serial++;
    dialogs_sim::ShownDialog& shown = record(s, serial);
    shown.box = true;
    shown.flags = flags;
    shown.title = caption == nullptr ? u"" : caption;
    shown.instruction = text == nullptr ? u"" : text;
    shown.default_button = (flags & kMbDefButton2) != 0 ? kIdNo : kIdYes;
    shown.topmost = (flags & kMbTopmost) != 0;
    // Used up by this box, which returns 0 as MessageBox does on failure and never gets a window.
    if (std::exchange(s.fail_box, false)) {
        close_record(s, serial);
        return 0;
    }
    held.unlock();
    const int result = run_dialog(serial, [&](WindowHandle window) {
        if (on_window != nullptr) on_window(window, context);
    });
    held.lock();
    close_record(s, serial);
    // A box's procedure accepts only Yes and No, so kIdCancel can only mean that the loop was told
    // to quit; it is reported as 0.
    return result == kIdCancel ? 0 : result;
}

bool get_open_file_name(OpenFileName& dialog) {
    State& s = state();
    std::unique_lock held(s.lock);
    // Cleared first, so an error left by an earlier call on this thread cannot be taken for this
    // one's.
    extended_error = 0;
    dialogs_sim::OpenCall call;
    call.size = dialog.size;
    call.owner = dialog.owner;
    call.filter = filter_strings(dialog.filter);
    call.max_file = dialog.max_file;
    // Records whether the caller cleared the whole buffer; a null buffer counts as not zeroed and
    // is not read.
    call.buffer_zeroed = dialog.file != nullptr && std::all_of(dialog.file, dialog.file + dialog.max_file,
                                                               [](char16_t unit) { return unit == u'\0'; });
    call.title = dialog.title == nullptr ? u"" : dialog.title;
    call.flags = dialog.flags;
    // Logged before validation, so refused calls appear in open_calls too.
    s.calls.push_back(call);
    s.changed.notify_all();
    if (dialog.size != OPEN_FILE_NAME_SIZE) return extended_error = CDERR_STRUCTSIZE, false;
    if (dialog.file == nullptr || dialog.max_file == 0) return extended_error = CDERR_INITIALIZATION, false;

    // The wait frees the lock so that an answer can be queued. Running out of time leaves the
    // extended error at 0, which looks like a cancel to the caller.
    if (!s.changed.wait_for(held, dialogs_sim::OPEN_WAIT_LIMIT, [&] { return !s.answers.empty(); })) return false;
    const dialogs_sim::OpenAnswer answer = std::move(s.answers.front());
    s.answers.pop_front();
    // Returning false with the error still 0 is what distinguishes a cancel from a failure.
    if (answer.outcome == dialogs_sim::OpenOutcome::Cancel) return false;
    if (answer.outcome == dialogs_sim::OpenOutcome::Fail) return extended_error = answer.error, false;

    // The strings, each closed by NUL, and the empty string that closes the list (a single
    // path is followed by one NUL only, as the buffer was zeroed).
    std::u16string written;
    // A four-unit folder with files "a" and "b" takes 5 + 2 + 2 units, and the closing NUL makes
    // 10.
    for (const std::u16string& part : answer.selection) {
        written += part;
        written += u'\0';
    }
    written += u'\0';
    if (written.size() > dialog.max_file) {
        // Windows leaves the size the selection needs in the first two units.
        const auto needed = static_cast<std::uint32_t>(written.size());
        // The low half goes first: a need of 70000 units is stored as 4464 and 1. A one-unit
        // buffer has no room for both and is left alone.
        if (dialog.max_file >= 2) {
            dialog.file[0] = static_cast<char16_t>(needed & 0xFFFF);
            dialog.file[1] = static_cast<char16_t>(needed >> 16);
        }
        return extended_error = kFnerrBufferTooSmall, false;
    }
    std::copy(written.begin(), written.end(), dialog.file);
    return true;
}

std::uint32_t comm_dlg_extended_error() { return extended_error; }

std::int32_t co_initialize_apartment() {
    State& s = state();
    std::lock_guard guard(s.lock);
    const std::int32_t hr = s.co_answer ? *std::exchange(s.co_answer, std::nullopt) : 0;
    // Success codes other than 0 count as well, since COM wants a matching uninitialize for
    // S_FALSE too.
    if (hr >= 0) ++s.co_initialized;
    return hr;
}

void co_uninitialize() {
    State& s = state();
    std::lock_guard guard(s.lock);
    ++s.co_uninitialized;
}

namespace dialogs_sim {

std::vector<ShownDialog> open_dialogs() {
    State& s = state();
    std::lock_guard guard(s.lock);
    std::vector<ShownDialog> out;
    for (const auto& [serial, dialog] : s.open) out.push_back(dialog.shown);
    return out;
}

// Closed dialogs come first, in closing order, then those still open by serial, so the list is not
// strictly in order of appearance.
std::vector<ShownDialog> shown_dialogs() {
    State& s = state();
    std::lock_guard guard(s.lock);
    std::vector<ShownDialog> out = s.shown;
    for (const auto& [serial, dialog] : s.open) out.push_back(dialog.shown);
    return out;
}

// True at once if enough are open already. Dialogs being held count too, although they have no
// window yet.
bool wait_for_open_dialogs(std::size_t count, std::chrono::milliseconds timeout) {
    State& s = state();
    std::unique_lock held(s.lock);
    return s.changed.wait_for(held, timeout, [&] { return s.open.size() >= count; });
}

namespace {

// Turns a key or button into the message dialog_procedure expects. Enter wins over button, and
// neither of them means Escape; a window that is not an open dialog is ignored.
void post_button(WindowHandle dialog, bool enter, std::optional<int> button) {
    State& s = state();
    std::unique_lock held(s.lock);
    const Dialog* found = by_window(s, dialog);
    if (found == nullptr) return;
    const bool box = found->shown.box;
    // The 0 is a placeholder for Escape, which the next block either replaces with kIdCancel or
    // drops.
    int id = enter ? found->shown.default_button : button.value_or(0);
    if (!enter && !button) {  // Escape
        if (box) return;      // a Yes/No box has no Cancel
        if ((found->shown.flags & kTdfAllowDialogCancellation) == 0) return;
        id = kIdCancel;
    }
    held.unlock();
    // Posted, not sent, so the dialog ends on its own thread, and this returns before that has
    // happened.
    post_message(dialog, box ? kWmCommand : kTdmClickButton, static_cast<std::uintptr_t>(id), 0);
}

}  // namespace

void press(WindowHandle dialog, int button) { post_button(dialog, false, button); }
void press_enter(WindowHandle dialog) { post_button(dialog, true, std::nullopt); }
void press_escape(WindowHandle dialog) { post_button(dialog, false, std::nullopt); }

// Concerns task dialogs that reach the check from now on; those already waiting need release_held.
void hold_before_created(bool hold) {
    State& s = state();
    std::lock_guard guard(s.lock);
    s.hold = hold;
}

void release_held() {
    State& s = state();
    std::lock_guard guard(s.lock);
    ++s.release_generation;
    s.changed.notify_all();
}

void fail_next_task_dialog(std::int32_t hresult) {
    State& s = state();
    std::lock_guard guard(s.lock);
    s.fail_task = hresult;
}

void fail_next_box() {
    State& s = state();
    std::lock_guard guard(s.lock);
    s.fail_box = true;
}

// Open dialogs, the serial and the release generation are kept: a running dialog still uses its
// record, and a changed generation would let a held one go. A dialog that closes after this is
// added to the emptied list.
void reset() {
    State& s = state();
    std::lock_guard guard(s.lock);
    s.shown.clear();
    s.hold = false;
    s.fail_task.reset();
    s.fail_box = false;
    s.answers.clear();
    s.calls.clear();
    s.co_answer.reset();
    s.co_initialized = s.co_uninitialized = 0;
}

// Answers are used in the order queued and may be given before the dialog opens or while it waits.
void answer_open_dialog(OpenAnswer answer) {
    State& s = state();
    std::lock_guard guard(s.lock);
    s.answers.push_back(std::move(answer));
    s.changed.notify_all();
}

std::vector<OpenCall> open_calls() {
    State& s = state();
    std::lock_guard guard(s.lock);
    return s.calls;
}

bool wait_for_open_calls(std::size_t count, std::chrono::milliseconds timeout) {
    State& s = state();
    std::unique_lock held(s.lock);
    return s.changed.wait_for(held, timeout, [&] { return s.calls.size() >= count; });
}

// Applies to one call; a negative code also keeps that call out of co_initialized.
void answer_next_co_initialize(std::int32_t hresult) {
    State& s = state();
    std::lock_guard guard(s.lock);
    s.co_answer = hresult;
}

std::size_t co_initialized() {
    State& s = state();
    std::lock_guard guard(s.lock);
    return s.co_initialized;
}

// Counts every call, matched or not, so a test can compare it with co_initialized.
std::size_t co_uninitialized() {
    State& s = state();
    std::lock_guard guard(s.lock);
    return s.co_uninitialized;
}

}  // namespace dialogs_sim
}  // namespace sv::platform
