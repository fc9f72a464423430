// How the front ends (tray, console) and the pairing prompts meet the application.
//  - UiController: what a front end calls on the application (the application object
//    implements it).
//  - UiSink: what the application calls on the active front end.
//  - PairingPrompt: what the application calls to put a pairing request to the user.
// All three are shared, reference-counted objects (std::shared_ptr). Prompts, the console
// and the clipboard reader reach the controller through a ControllerLink (a weak
// reference), so that the application can end while one of their threads still runs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "strings.hpp"
#include "sv-transfer/clipboard_item.hpp"
#include "ui/menu.hpp"

namespace sorvala {

// The clipboard content lives with the clipboard synchronisation; the front ends pass it on.
using sv::transfer::ClipboardImage;
using sv::transfer::ClipboardItem;
using sv::transfer::ClipboardText;

// The notification-area icon's state.
enum class IconState : std::uint8_t {
    SharingOff = 0,
    Waiting = 1,    // sharing on, no device connected
    Connected = 2,  // sharing on, a device connected
};

struct Notification {
    std::string title;
    std::string body;
    std::optional<std::filesystem::path> target;  // clicking shows this file in Explorer

    friend bool operator==(const Notification&, const Notification&) = default;
};

// One pairing request as the user is asked about it (texts in the UI language).
struct ConsentPrompt {
    std::string instruction;  // "{} wants to connect to this PC", the name cleaned
    std::string body;         // "Code: {}" and the advice
    std::string allow_label;
    std::string decline_label;
    std::uint64_t request_id = 0;

    friend bool operator==(const ConsentPrompt&, const ConsentPrompt&) = default;
};

class UiController {
public:
    virtual ~UiController() = default;

    // A freshly built menu.
    virtual std::vector<MenuItem> menu() = 0;
    // The tooltip text: at most 127 UTF-16 code units.
    virtual std::string status_text() = 0;
    virtual IconState icon_state() = 0;
    virtual UiLanguage language() = 0;
    virtual void handle_menu_command(const MenuCommand& command) = 0;
    // Each path is opened and offered on its own; failures are log lines.
    virtual void send_files(const std::vector<std::filesystem::path>& paths) = 0;
    // Accepted only while the request is the pending one; any other id has no effect.
    virtual void answer_pairing(std::uint64_t request_id, bool allowed) = 0;
    virtual void clipboard_changed(ClipboardItem item) = 0;
    virtual bool clipboard_sync_enabled() = 0;
    virtual void log_line(std::string_view text) = 0;
    // Ends the host as Quit does, after `line` (what ended it, "Ended: …") went to the log,
    // and returns once the log's and the console's lines are written out too, within the end's
    // deadline; false, at once and with nothing done, when the host is ending already.
    virtual bool end_host(std::string_view line) = 0;
    // Waits for the end under way, its lines written out included, within its deadline.
    virtual void join_end() = 0;
};

// The log's line for what ended the host.
inline constexpr std::string_view ENDED_LINE = "Ended: {}";
inline constexpr std::string_view ENDED_BY_QUIT_LINE = "Ended: Quit";
inline constexpr std::string_view ENDED_AFTER_SECONDS_LINE = "Ended after --seconds {}";
inline constexpr std::string_view ENDED_AT_ONCE_LINE = "Ended at once: {} while the host was ending";
inline constexpr std::string_view ENDED_SIGNING_OUT = "Windows is signing out";
inline constexpr std::string_view ENDED_SHUTTING_DOWN = "Windows is shutting down";

class UiSink {
public:
    virtual ~UiSink() = default;

    // The state behind the status, icon or menu may have changed: redraw what is shown.
    virtual void refresh() = 0;
    virtual void notify(const Notification& notification) = 0;
    // End the front end (for the console: the process).
    virtual void quit() = 0;
};

// Called on the events thread under the application's prompt and UI locks: both operations
// return at once and must never call back into the controller from inside; the answer comes
// later, from another thread, through UiController::answer_pairing.
class PairingPrompt {
public:
    virtual ~PairingPrompt() = default;

    virtual void ask(ConsentPrompt prompt) = 0;
    // The request is no longer pending: close its prompt if one is open.
    virtual void withdraw(std::uint64_t request_id) = 0;
};

// A set-once cell holding a weak reference to the controller. Start-up creates it empty,
// hands it to the prompt and the console sink, and fills it once the application exists.
class ControllerLink {
public:
    // Fills the cell when it is still empty; a later offer is ignored (returns false).
    bool set(const std::shared_ptr<UiController>& controller);
    // The controller while the cell is filled and the controller still exists.
    std::shared_ptr<UiController> get() const;

private:
    mutable std::mutex lock_;
    bool filled_ = false;
    std::weak_ptr<UiController> controller_;
};

}  // namespace sorvala
