// The dialog pairing prompt.
#include "ui/tray_prompt.hpp"

#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "strings.hpp"
#include "sv-platform/thread_name.hpp"
#include "sv-platform/tray_window.hpp"
#include "text_utf.hpp"

namespace sorvala {

namespace pf = sv::platform;

namespace {

// MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2 | MB_SETFOREGROUND | MB_TOPMOST.
constexpr std::uint32_t FALLBACK_BOX_FLAGS =
    pf::kMbYesNo | pf::kMbIconWarning | pf::kMbDefButton2 | pf::kMbSetForeground | pf::kMbTopmost;

}  // namespace

// The lookup and the insertion are one step under the lock: of two calls with the same id only one
// gets true, and so only one thread starts.
bool PairingDialogTable::enter(std::uint64_t request_id) {
    std::lock_guard guard(lock_);
    return entries_.emplace(request_id, Entry{}).second;
}

void PairingDialogTable::leave(std::uint64_t request_id) {
    std::lock_guard guard(lock_);
    entries_.erase(request_id);
}

// Called with lock_ held. A message that waited for the dialog's thread could deadlock here,
// because that thread takes the same lock in shown and hidden.
void PairingDialogTable::close(const Entry& entry) {
    // Only posted: the dialog's own thread ends it, as if Decline (or No) were pressed.
    if (entry.box) {
        // A message box does not know the task dialog's click message; WM_COMMAND with the No
        // button's id is what a press of No sends it.
        pf::post_message(entry.window, pf::kWmCommand, static_cast<std::uintptr_t>(pf::kIdNo), 0);
    } else {
        pf::post_message(entry.window, pf::kTdmClickButton, static_cast<std::uintptr_t>(PAIRING_DECLINE_BUTTON), 0);
    }
}

// Together with withdraw this covers both orders under the lock. If the withdrawal came first, it
// found window 0 and only set the flag, and the window is closed here; if the window came first,
// withdraw closes it. An id without an entry is ignored.
void PairingDialogTable::shown(std::uint64_t request_id, pf::WindowHandle window, bool box) {
    std::lock_guard guard(lock_);
    const auto found = entries_.find(request_id);
    if (found == entries_.end()) return;
    found->second.window = window;
    found->second.box = box;
    if (found->second.withdrawn) close(found->second);
}

// Clearing the handle keeps a later withdraw from posting to a window that is gone, whose handle
// Windows may have given to another. The entry itself stays, so the withdrawn flag can still be
// read and enter still refuses the id.
void PairingDialogTable::hidden(std::uint64_t request_id) {
    std::lock_guard guard(lock_);
    const auto found = entries_.find(request_id);
    if (found != entries_.end()) found->second.window = 0;
}

// An id without an entry leaves no mark, so a withdrawal that arrives before enter does not affect
// a prompt asked later.
void PairingDialogTable::withdraw(std::uint64_t request_id) {
    std::lock_guard guard(lock_);
    const auto found = entries_.find(request_id);
    if (found == entries_.end()) return;
    found->second.withdrawn = true;
    if (found->second.window != 0) close(found->second);
}

bool PairingDialogTable::withdrawn(std::uint64_t request_id) {
    std::lock_guard guard(lock_);
    const auto found = entries_.find(request_id);
    return found != entries_.end() && found->second.withdrawn;
}

// Runs on the dialog's own thread, inside task_dialog_indirect. The reference points to a local of
// pairing_approval_dialog, which stays valid because that call returns only when the dialog has
// ended.
std::int32_t task_dialog_callback(pf::WindowHandle dialog, std::uint32_t notification, std::uintptr_t, std::intptr_t,
                                  std::intptr_t reference) {
    const auto* ref = reinterpret_cast<const PairingDialogReference*>(reference);
    if (notification == pf::kTdnCreated) {
        ref->table->shown(ref->request_id, dialog, false);
        pf::set_window_topmost(dialog);
        pf::set_foreground_window(dialog);
    } else if (notification == pf::kTdnDestroyed) {
        ref->table->hidden(ref->request_id);
    }
    // For a button click this result lets the dialog close; another value would keep it open.
    return 0;  // S_OK
}

namespace {

struct BoxContext {
    PairingDialogTable* table;
    std::uint64_t request_id;
};

void box_window_created(pf::WindowHandle box, void* context) {
    const auto* c = static_cast<const BoxContext*>(context);
    c->table->shown(c->request_id, box, true);
}

}  // namespace

void pairing_approval_dialog(const ConsentPrompt& prompt, const std::shared_ptr<ControllerLink>& link,
                             const std::shared_ptr<PairingDialogTable>& table) {
    // The controller is fetched just for this lookup and again for the answer, because it may go
    // away while the dialog is open.
    const UiLanguage language = [&] {
        const auto controller = link->get();
        return controller ? controller->language() : UiLanguage::English;
    }();
    // The config holds bare pointers into these strings, so they are named locals that last until
    // the dialog has returned.
    const std::u16string caption = utf8_to_utf16_lossy(tr(language, MessageId::ProgramTitle));
    const std::u16string instruction = utf8_to_utf16_lossy(prompt.instruction);
    const std::u16string body = utf8_to_utf16_lossy(prompt.body);
    const std::u16string allow = utf8_to_utf16_lossy(prompt.allow_label);
    const std::u16string decline = utf8_to_utf16_lossy(prompt.decline_label);
    const pf::TaskDialogButton buttons[] = {{PAIRING_ALLOW_BUTTON, allow.c_str()},
                                            {PAIRING_DECLINE_BUTTON, decline.c_str()}};
    PairingDialogReference reference{table.get(), prompt.request_id};

    pf::TaskDialogConfig config;
    // Esc and the close box end the dialog with the cancel id. That is not PAIRING_ALLOW_BUTTON,
    // so it counts as a decline.
    config.flags = pf::kTdfAllowDialogCancellation;
    config.window_title = caption.c_str();
    config.main_icon = pf::kTdWarningIcon;
    config.main_instruction = instruction.c_str();
    config.content = body.c_str();
    config.buttons = buttons;
    config.button_count = 2;
    config.default_button = PAIRING_DECLINE_BUTTON;
    config.callback = &task_dialog_callback;
    config.callback_data = reinterpret_cast<std::intptr_t>(&reference);

    // Starts as a decline; only the Allow button or the box's Yes changes it, so a failure of both
    // dialogs declines too.
    bool allowed = false;
    int button = 0;
    if (pf::task_dialog_indirect(config, &button) >= 0) {
        allowed = button == PAIRING_ALLOW_BUTTON;
    } else if (!table->withdrawn(prompt.request_id)) {
        // A message box has one text and no separate instruction, so the two are joined with a
        // blank line between them.
        const std::u16string text = instruction + u"\n\n" + body;
        BoxContext context{table.get(), prompt.request_id};
        allowed = pf::message_box(text.c_str(), caption.c_str(), FALLBACK_BOX_FLAGS, &box_window_created, &context) ==
                  pf::kIdYes;
    }
    // An answer goes out on each path through the function, also for a withdrawn request.
    if (const auto controller = link->get()) controller->answer_pairing(prompt.request_id, allowed);
}

TrayPairingPrompt::TrayPairingPrompt(std::shared_ptr<ControllerLink> link, std::shared_ptr<PairingDialogTable> table)
    : link_(std::move(link)), table_(std::move(table)) {}

void TrayPairingPrompt::ask(ConsentPrompt prompt) {
    // Copied first because the prompt is moved into the thread's lambda, and the catch block still
    // needs the id.
    const std::uint64_t id = prompt.request_id;
    if (!table_->enter(id)) return;  // its prompt is up or on its way
    try {
        // The lambda holds its own shared pointers to the link and the table, so the detached
        // thread can outlive this object.
        std::thread([prompt = std::move(prompt), link = link_, table = table_] {
            pf::set_current_thread_name("sorvala-pairing");
            pairing_approval_dialog(prompt, link, table);
            // Comes after the answer, so the same id cannot get a second prompt while the first is
            // still being answered.
            table->leave(prompt.request_id);
        }).detach();
    } catch (const std::system_error&) {
        // Nothing is shown; the server's request expires on its own.
        table_->leave(id);
    }
}

void TrayPairingPrompt::withdraw(std::uint64_t request_id) { table_->withdraw(request_id); }

// Each call makes its own table, so a repeated request id is noticed only within one returned
// prompt.
std::shared_ptr<PairingPrompt> new_dialog_table(std::shared_ptr<ControllerLink> link) {
    return std::make_shared<TrayPairingPrompt>(std::move(link), std::make_shared<PairingDialogTable>());
}

}  // namespace sorvala
