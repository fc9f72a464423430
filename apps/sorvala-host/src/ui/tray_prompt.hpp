// The dialog pairing prompt of the tray mode: one task dialog per request on its own
// "sorvala-pairing" thread, with Allow and Decline (the default) buttons; a warning box
// with Yes and No when the task dialog cannot be shown. A withdrawn request's dialog or box
// is closed as a decline, also when the withdrawal comes before the dialog's window exists.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "sv-platform/dialogs.hpp"
#include "ui/frontend.hpp"

namespace sorvala {

// Task dialog button ids.
inline constexpr int PAIRING_ALLOW_BUTTON = 100;
inline constexpr int PAIRING_DECLINE_BUTTON = 101;

// The requests whose prompt is up or on its way, by request id. An entry is made when the
// request is asked (before its thread runs) and goes when its thread ends.
class PairingDialogTable {
public:
    // False when the id has an entry already (its prompt is up or coming).
    bool enter(std::uint64_t request_id);
    void leave(std::uint64_t request_id);
    // The prompt's window exists: a task dialog's (or the box's). When the request was
    // withdrawn meanwhile the window is closed as a decline at once.
    void shown(std::uint64_t request_id, sv::platform::WindowHandle window, bool box);
    // The task dialog's window is gone (its thread may still show nothing more).
    void hidden(std::uint64_t request_id);
    // Closes the request's window as a decline, or marks it so that it is closed once it
    // exists.
    void withdraw(std::uint64_t request_id);
    // True once the request was withdrawn (the thread then shows no fallback box).
    bool withdrawn(std::uint64_t request_id);

private:
    struct Entry {
        sv::platform::WindowHandle window = 0;
        bool box = false;
        bool withdrawn = false;
    };
    static void close(const Entry& entry);

    std::mutex lock_;
    std::unordered_map<std::uint64_t, Entry> entries_;
};

class TrayPairingPrompt final : public PairingPrompt {
public:
    TrayPairingPrompt(std::shared_ptr<ControllerLink> link, std::shared_ptr<PairingDialogTable> table);

    // Starts "sorvala-pairing" with the dialog, detached; nothing when the request's prompt
    // is up already or the thread cannot start.
    void ask(ConsentPrompt prompt) override;
    void withdraw(std::uint64_t request_id) override;

private:
    std::shared_ptr<ControllerLink> link_;
    std::shared_ptr<PairingDialogTable> table_;
};

// The dialog prompt with an empty table of open dialogs.
std::shared_ptr<PairingPrompt> new_dialog_table(std::shared_ptr<ControllerLink> link);

// The dialog thread's body: shows the task dialog (or the fallback box) and answers through
// the link when the controller still exists.
void pairing_approval_dialog(const ConsentPrompt& prompt, const std::shared_ptr<ControllerLink>& link,
                             const std::shared_ptr<PairingDialogTable>& table);

// What the task dialog's callback is handed: the table and the request.
struct PairingDialogReference {
    PairingDialogTable* table = nullptr;
    std::uint64_t request_id = 0;
};
std::int32_t task_dialog_callback(sv::platform::WindowHandle dialog, std::uint32_t notification, std::uintptr_t wparam,
                                  std::intptr_t lparam, std::intptr_t reference);

}  // namespace sorvala
