// The simulated tray window: window classes and windows owned by the thread that made
// them, per-thread queues of posted and sent messages with the loop over them, per-window
// DPIs that tests set, the small-icon metric, and popup menus as counted handles holding
// their items, shown by a modal loop that ends when a test chooses.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sim_windows.hpp"

#include "sv-platform/tray_window.hpp"
#include "sv-platform/tray_window_sim.hpp"

namespace sv::platform {
namespace {

// Keeps windows, message queues and menus in one process-wide State behind a single mutex, with
// one condition variable that wakes whoever waits for a change. Posting and sending put a message
// on the queue of the thread that created the window, and only that thread runs it, from its
// message loop, a popup's loop or a wait in send_message. The mutex is released around each window
// procedure, because procedures call back into these functions. The functions in tray_window_sim
// arm failures, choose popup items and read the recorded state. A class must be registered before
// a window can be created from it.
struct MenuSlot {
    std::uint32_t type = 0;
    std::uint32_t state = 0;
    std::uint32_t id = 0;
    std::u16string label;
    // Zero marks a plain item; otherwise this is a key into State::menus, looked up again at each
    // use.
    MenuHandle submenu = 0;
};

struct Menu {
    std::vector<MenuSlot> items;
    MenuHandle parent = 0;  // set once attached as a submenu
};

constexpr std::uint32_t ERROR_ACCESS_DENIED = 5;
constexpr std::uint32_t ERROR_NOT_ENOUGH_QUOTA = 1816;
constexpr std::uint32_t ERROR_INVALID_WINDOW_HANDLE = 1400;
constexpr std::uint32_t ERROR_INVALID_MENU_HANDLE = 1401;
constexpr std::uint32_t ERROR_CLASS_ALREADY_EXISTS = 1410;
constexpr std::uint32_t ERROR_CANNOT_FIND_WND_CLASS = 1407;
constexpr std::uint32_t ERROR_INVALID_PARAMETER = 87;
constexpr std::uint32_t ERROR_TIMEOUT = 1460;

constexpr std::uint32_t WINDOW_DPI_DEFAULT = 96;
// WM_USER: the messages from here up are what User Interface Privilege Isolation keeps from an
// elevated process's windows unless they allowed them.
constexpr std::uint32_t WM_USER_FIRST = 0x0400;

// A sent message waits for its owner thread to run it.
constexpr auto SEND_LIMIT = std::chrono::seconds(30);

// Kept per thread, so a failure has to be read on the thread that met it. Success does not clear
// it: the value stays until the next failure that goes through fail().
thread_local std::uint32_t last_error = 0;

// Records the code and hands back the caller's failure value, so that a failing path is a single
// return statement whatever the function's return type.
template <typename T>
T fail(std::uint32_t code, T value) {
    last_error = code;
    return value;
}

struct WindowClass {
    WindowProc procedure = nullptr;
    ModuleHandle instance = 0;
    CursorHandle cursor = 0;
};

// The procedure and cursor are copied from the class at creation, so using a window needs no class
// lookup. The thread is the creator's: it picks the queue for messages and is the one thread
// allowed to destroy the window.
struct Window {
    std::u16string class_name;
    std::u16string title;
    WindowProc procedure = nullptr;
    ModuleHandle instance = 0;
    CursorHandle cursor = 0;
    std::thread::id thread;
};

// Shared by the sender and the owner's queue, so it outlives whichever side lets go first. Both
// result and done are read and written under the state's lock.
struct Sent {
    WindowMessage message;
    std::intptr_t result = 0;
    bool done = false;
};

struct ThreadQueue {
    std::deque<WindowMessage> posted;
    std::deque<std::shared_ptr<Sent>> sent;
    // A pending quit is a flag beside the queue and not an entry in it, so it can be held back
    // until the posted messages are gone. A second quit replaces the first one's exit code.
    std::optional<int> quit;
};

struct State {
    std::mutex lock;
    // Senders, message loops and popup waiters all sleep on this one variable with different
    // conditions. Changes therefore use notify_all: notify_one could wake a thread that has no use
    // for the change and leave the right one asleep.
    std::condition_variable changed;
    std::map<std::u16string, WindowClass> classes;
    std::map<WindowHandle, Window> windows;
    WindowHandle next_window = 0x30000000;
    std::map<std::thread::id, ThreadQueue> queues;
    std::map<std::u16string, std::uint32_t> messages;
    std::vector<WindowMessage> default_handled;
    // One-shot failures: a test arms one, and the next call of the matching function takes it and
    // disarms it. The optionals also carry the error code to report.
    std::optional<std::uint32_t> fail_module, fail_create;
    bool fail_cursor = false, fail_get = false, fail_post = false;
    bool elevated = false;
    std::map<WindowHandle, std::set<std::uint32_t>> allowed;  // from lower integrity
    WindowHandle foreground = 0;
    std::vector<tray_window_sim::Popup> popups;
    bool popup_up = false;
    // Stays set until a popup loop takes it, so a choice made before the menu opens is still used
    // by the next popup.
    std::optional<std::uint32_t> popup_choice;
    std::map<WindowHandle, std::uint32_t> dpi;
    std::optional<int> small_icon;
    std::map<MenuHandle, Menu> menus;
    MenuHandle next_menu = 0x20000000;
    // Number of menu creations that still succeed before one fails; empty when no failure is
    // armed.
    std::optional<std::size_t> popup_failure_in;
    bool fail_insert = false;
    bool fail_append = false;
};

// Built at the first call, which the language makes safe among threads, so no other static's
// construction order matters.
State& state() {
    static State s;
    return s;
}

}  // namespace

// A DPI set by a test is looked up first and wins even when the handle names no live window.
// Otherwise a live window answers 96 and an unknown handle 0.
std::uint32_t get_dpi_for_window(WindowHandle window) {
    State& s = state();
    std::lock_guard guard(s.lock);
    const auto found = s.dpi.find(window);
    if (found != s.dpi.end()) return found->second;
    return s.windows.contains(window) ? WINDOW_DPI_DEFAULT : 0;
}

namespace {

// Creates an empty queue the first time a thread asks. The lock must be held, and the reference
// should be fetched again after the lock was released, since reset() may have cleared the map
// meanwhile.
ThreadQueue& own_queue(State& s) { return s.queues[std::this_thread::get_id()]; }

// Runs one message sent to the calling thread's windows, the lock released around the
// window procedure; false when none waits.
bool run_one_sent(State& s, std::unique_lock<std::mutex>& held) {
    ThreadQueue& queue = own_queue(s);
    if (queue.sent.empty()) return false;
    // Taken off the queue before the procedure runs, so a procedure that pumps messages itself
    // cannot run the same one again.
    const std::shared_ptr<Sent> sent = queue.sent.front();
    queue.sent.pop_front();
    const auto found = s.windows.find(sent->message.window);
    // The window may have been destroyed since the message was sent. The message then completes
    // with result 0, so its sender is released instead of waiting out the limit.
    const WindowProc procedure = found == s.windows.end() ? nullptr : found->second.procedure;
    held.unlock();
    const std::intptr_t result = procedure == nullptr ? 0
                                                      : procedure(sent->message.window, sent->message.message,
                                                                  sent->message.wparam, sent->message.lparam);
    held.lock();
    // The result is stored and done set under the lock, then all waiters are woken, since the
    // sender shares the condition variable with others.
    sent->result = result;
    sent->done = true;
    s.changed.notify_all();
    return true;
}

// Expects the lock held and returns with it held, but the state may have changed in between. The
// procedure pointer is copied first because the window's entry can disappear while the lock is
// free; callers must not reuse iterators from before the call.
std::intptr_t call_procedure(State& s, std::unique_lock<std::mutex>& held, const WindowMessage& message) {
    const auto found = s.windows.find(message.window);
    if (found == s.windows.end()) return fail(ERROR_INVALID_WINDOW_HANDLE, std::intptr_t{0});
    const WindowProc procedure = found->second.procedure;
    held.unlock();
    const std::intptr_t result = procedure(message.window, message.message, message.wparam, message.lparam);
    held.lock();
    return result;
}

// Handles what waits for the calling thread without blocking; with `posted`, the posted
// messages too. The number handled.
std::size_t pump(State& s, std::unique_lock<std::mutex>& held, bool posted) {
    std::size_t handled = 0;
    for (;;) {
        // Sent messages go first, and are checked again after each posted one, so a sender blocked
        // on this thread never waits behind the whole posted queue.
        if (run_one_sent(s, held)) {
            ++handled;
            continue;
        }
        ThreadQueue& queue = own_queue(s);
        if (!posted || queue.posted.empty()) return handled;
        const WindowMessage message = queue.posted.front();
        queue.posted.pop_front();
        // A message for no window has no procedure and is just dropped. It still counts as
        // handled, as does one whose window is gone, for which call_procedure only records an
        // error.
        if (message.window != 0) call_procedure(s, held, message);
        ++handled;
    }
}

}  // namespace

namespace {
// Kept outside State as an atomic, so the query needs no lock. reset() does not touch it: once
// installed, the desktop stays for the life of the process.
std::atomic<bool> desktop_installed{false};
}  // namespace

bool notification_area_available() { return desktop_installed.load(); }

std::uint32_t window_last_error() { return last_error; }

ModuleHandle get_module_handle() {
    State& s = state();
    std::lock_guard guard(s.lock);
    // The exchange reads the armed code and empties the optional in one step, so the call after
    // this one succeeds again.
    if (s.fail_module) return fail(*std::exchange(s.fail_module, std::nullopt), ModuleHandle{0});
    return 0x140000000;
}

CursorHandle load_arrow_cursor() {
    State& s = state();
    std::lock_guard guard(s.lock);
    if (std::exchange(s.fail_cursor, false)) return fail(ERROR_INVALID_PARAMETER, CursorHandle{0});
    return 0x10003;  // the shared system arrow
}

bool register_window_class(const char16_t* class_name, WindowProc procedure, ModuleHandle instance,
                           CursorHandle cursor) {
    State& s = state();
    std::lock_guard guard(s.lock);
    if (class_name == nullptr || procedure == nullptr) return fail(ERROR_INVALID_PARAMETER, false);
    // emplace leaves an existing entry alone, so registering a name twice fails and keeps the
    // first procedure and cursor.
    if (!s.classes.emplace(class_name, WindowClass{procedure, instance, cursor}).second)
        return fail(ERROR_CLASS_ALREADY_EXISTS, false);
    return true;
}

// Makes the calling thread the owner. No message is sent to the procedure during creation. Handles
// step by 0x10, so the first two are 0x30000000 and 0x30000010, and a destroyed window's handle is
// not given out again.
WindowHandle create_window(const char16_t* class_name, const char16_t* title, ModuleHandle instance) {
    State& s = state();
    std::unique_lock held(s.lock);
    if (s.fail_create) return fail(*std::exchange(s.fail_create, std::nullopt), WindowHandle{0});
    const auto found = class_name == nullptr ? s.classes.end() : s.classes.find(class_name);
    if (found == s.classes.end()) return fail(ERROR_CANNOT_FIND_WND_CLASS, WindowHandle{0});
    const WindowHandle handle = s.next_window;
    s.next_window += 0x10;
    s.windows.emplace(handle, Window{found->first, title == nullptr ? u"" : title, found->second.procedure, instance,
                                     found->second.cursor, std::this_thread::get_id()});
    return handle;
}

bool destroy_window(WindowHandle window) {
    State& s = state();
    std::unique_lock held(s.lock);
    const auto found = s.windows.find(window);
    if (found == s.windows.end()) return fail(ERROR_INVALID_WINDOW_HANDLE, false);
    if (found->second.thread != std::this_thread::get_id()) return fail(ERROR_ACCESS_DENIED, false);
    // The procedure gets its destroy message while the window is still registered, so it can still
    // use the handle.
    call_procedure(s, held, WindowMessage{window, kWmDestroy, 0, 0});
    // Erased by handle and not through the iterator found above, because the lock was released
    // during the procedure and that iterator may no longer be valid.
    s.windows.erase(window);
    s.dpi.erase(window);
    s.allowed.erase(window);
    if (s.foreground == window) s.foreground = 0;
    return true;
}

std::uint32_t register_window_message(const char16_t* name) {
    State& s = state();
    std::lock_guard guard(s.lock);
    if (name == nullptr || *name == u'\0') return fail(ERROR_INVALID_PARAMETER, std::uint32_t{0});
    // Numbers follow the order of first use: the first name gets 0xC000, the second 0xC001. For a
    // known name emplace inserts nothing, and the number it already has is returned.
    const auto [at, added] = s.messages.emplace(name, static_cast<std::uint32_t>(0xC000 + s.messages.size()));
    return at->second;
}

bool allow_message_from_lower_integrity(WindowHandle window, std::uint32_t message) {
    State& s = state();
    std::lock_guard guard(s.lock);
    if (!s.windows.contains(window)) return fail(ERROR_INVALID_WINDOW_HANDLE, false);
    s.allowed[window].insert(message);
    return true;
}

// Queues the message on the owner's queue and returns without running it. An armed failure is used
// up first, even when the window would have been refused anyway.
bool post_message(WindowHandle window, std::uint32_t message, std::uintptr_t wparam, std::intptr_t lparam) {
    State& s = state();
    std::lock_guard guard(s.lock);
    if (std::exchange(s.fail_post, false)) return fail(ERROR_NOT_ENOUGH_QUOTA, false);
    std::thread::id owner = std::this_thread::get_id();  // no window: the calling thread
    if (window != 0) {
        const auto found = s.windows.find(window);
        if (found == s.windows.end()) return fail(ERROR_INVALID_WINDOW_HANDLE, false);
        owner = found->second.thread;
    }
    s.queues[owner].posted.push_back(WindowMessage{window, message, wparam, lparam});
    s.changed.notify_all();
    return true;
}

// On the owner's own thread the procedure is called directly, since queueing would leave the
// thread waiting for itself. From another thread the message is queued and the caller sleeps until
// the owner has run it or the limit passes. A result of 0 can be the procedure's answer or a
// failure.
std::intptr_t send_message(WindowHandle window, std::uint32_t message, std::uintptr_t wparam, std::intptr_t lparam) {
    State& s = state();
    std::unique_lock held(s.lock);
    const auto found = s.windows.find(window);
    if (found == s.windows.end()) return fail(ERROR_INVALID_WINDOW_HANDLE, std::intptr_t{0});
    const WindowMessage sent_message{window, message, wparam, lparam};
    if (found->second.thread == std::this_thread::get_id()) return call_procedure(s, held, sent_message);
    const auto sent = std::make_shared<Sent>(Sent{sent_message, 0, false});
    s.queues[found->second.thread].sent.push_back(sent);
    s.changed.notify_all();
    // While it waits the sender still answers what is sent to its own windows.
    const auto deadline = std::chrono::steady_clock::now() + SEND_LIMIT;
    // The deadline is fixed before the loop, so unrelated wake-ups do not extend the wait.
    // Answering sent messages here lets two threads that send to each other both finish.
    while (!sent->done) {
        if (run_one_sent(s, held)) continue;
        if (s.changed.wait_until(held, deadline) == std::cv_status::timeout && !sent->done)
            return fail(ERROR_TIMEOUT, std::intptr_t{0});
    }
    return sent->result;
}

std::intptr_t def_window_proc(WindowHandle window, std::uint32_t message, std::uintptr_t wparam, std::intptr_t lparam) {
    {
        State& s = state();
        std::lock_guard guard(s.lock);
        s.default_handled.push_back(WindowMessage{window, message, wparam, lparam});
    }
    if (message == kWmClose) destroy_window(window);
    // Answering 1 agrees to the end of the session; other messages get 0.
    return message == kWmQueryEndSession ? 1 : 0;
}

// Returns 1 with a posted message, 0 for quit and -1 for an armed failure, so a caller's loop must
// tell -1 from 1. Sent messages are run inside and never returned.
int get_message(WindowMessage& message) {
    State& s = state();
    std::unique_lock held(s.lock);
    if (std::exchange(s.fail_get, false)) return fail(ERROR_INVALID_WINDOW_HANDLE, -1);
    for (;;) {
        while (run_one_sent(s, held)) {}
        ThreadQueue& queue = own_queue(s);
        if (!queue.posted.empty()) {
            message = queue.posted.front();
            queue.posted.pop_front();
            return 1;
        }
        // Reached only with the posted queue empty: with two messages posted and a quit pending,
        // three calls return 1, 1 and 0. The quit is then cleared, so a further call blocks again.
        if (queue.quit) {
            message = WindowMessage{0, kWmQuit, static_cast<std::uintptr_t>(*queue.quit), 0};
            queue.quit.reset();
            return 0;
        }
        s.changed.wait(held);
    }
}

void translate_message(const WindowMessage&) {}  // no keyboard reaches a hidden window

std::intptr_t dispatch_message(const WindowMessage& message) {
    if (message.window == 0) return 0;
    State& s = state();
    std::unique_lock held(s.lock);
    return call_procedure(s, held, message);
}

void post_quit_message(int exit_code) {
    State& s = state();
    std::lock_guard guard(s.lock);
    own_queue(s).quit = exit_code;
    s.changed.notify_all();
}

bool set_foreground_window(WindowHandle window) {
    State& s = state();
    std::lock_guard guard(s.lock);
    if (!s.windows.contains(window)) return fail(ERROR_INVALID_WINDOW_HANDLE, false);
    s.foreground = window;
    return true;
}

namespace sim_windows {

bool window_exists(WindowHandle window) {
    State& s = state();
    std::lock_guard guard(s.lock);
    return s.windows.contains(window);
}

}  // namespace sim_windows

// Only the small-icon width is known; another index, or a DPI of 0, gives 0 even when a test has
// set the metric.
int get_system_metrics_for_dpi(int index, std::uint32_t dpi) {
    State& s = state();
    std::lock_guard guard(s.lock);
    if (index != kSmCxSmIcon || dpi == 0) return 0;
    // Without an override, adding half the divisor rounds to nearest: 100 DPI gives 1648 / 96 =
    // 17, and 144 DPI gives 2352 / 96 = 24.
    if (s.small_icon) return *s.small_icon;
    // 16 pixels at 96 DPI, scaled as MulDiv rounds (half away from zero).
    return static_cast<int>((16u * dpi + 48u) / 96u);
}

namespace {

void destroy_tree(State& s, MenuHandle menu) {
    const auto found = s.menus.find(menu);
    if (found == s.menus.end()) return;
    // The items are moved out before the erase, which destroys the Menu that holds them. A submenu
    // already destroyed by itself is skipped by the lookup above.
    const std::vector<MenuSlot> items = std::move(found->second.items);
    s.menus.erase(found);
    for (const MenuSlot& item : items) {
        if (item.submenu != 0) destroy_tree(s, item.submenu);
    }
}

// Copies the menu and its submenus into plain entries, which the caller may read after the lock is
// released. An unknown handle gives an empty list.
std::vector<tray_window_sim::MenuEntry> entries_of(const State& s, MenuHandle menu) {
    std::vector<tray_window_sim::MenuEntry> out;
    const auto found = s.menus.find(menu);
    if (found == s.menus.end()) return out;
    for (const MenuSlot& item : found->second.items) {
        tray_window_sim::MenuEntry entry{item.type, item.state, item.id, item.label, item.submenu != 0, {}};
        if (item.submenu != 0) entry.children = entries_of(s, item.submenu);
        out.push_back(std::move(entry));
    }
    return out;
}

}  // namespace

MenuHandle create_popup_menu() {
    State& s = state();
    std::lock_guard guard(s.lock);
    if (s.popup_failure_in) {
        // With 2 armed, two calls count it down to 0 and succeed, the third returns 0 and disarms
        // it, and the fourth succeeds.
        if (*s.popup_failure_in == 0) {
            s.popup_failure_in.reset();
            return 0;
        }
        --*s.popup_failure_in;
    }
    const MenuHandle handle = s.next_menu++;
    s.menus.emplace(handle, Menu{});
    return handle;
}

bool insert_menu_item(MenuHandle menu, std::uint32_t position, const MenuItemInfo& info) {
    State& s = state();
    std::lock_guard guard(s.lock);
    const auto found = s.menus.find(menu);
    // The exchange stands first so that an armed failure is used up by this call even if the menu
    // or the size is wrong too.
    if (std::exchange(s.fail_insert, false) || found == s.menus.end() || info.size != MENU_ITEM_INFO_SIZE) return false;
    MenuSlot slot;
    // Only fields named in the mask are read; the others keep the slot's zero defaults, whatever
    // the caller's structure holds.
    if ((info.mask & kMiimFtype) != 0) slot.type = info.type;
    if ((info.mask & kMiimState) != 0) slot.state = info.state;
    if ((info.mask & kMiimId) != 0) slot.id = info.id;
    if ((info.mask & kMiimString) != 0) {
        if (info.type_data == nullptr) return false;
        slot.label = info.type_data;
    }
    auto& items = found->second.items;
    // A position past the end appends: position 9 in a menu of three items becomes 3.
    items.insert(items.begin() + std::min<std::size_t>(position, items.size()), std::move(slot));
    return true;
}

bool append_submenu(MenuHandle menu, MenuHandle submenu, const char16_t* label) {
    State& s = state();
    std::lock_guard guard(s.lock);
    const auto found = s.menus.find(menu);
    const auto child = s.menus.find(submenu);
    // A menu can be attached once only, so each has a single parent, and destroying that parent
    // destroys it too.
    if (std::exchange(s.fail_append, false) || found == s.menus.end() || child == s.menus.end() ||
        child->second.parent != 0 || submenu == menu || label == nullptr)
        return false;
    child->second.parent = menu;
    found->second.items.push_back(MenuSlot{kMfPopup, 0, 0, label, submenu});
    return true;
}

bool destroy_menu(MenuHandle menu) {
    State& s = state();
    std::lock_guard guard(s.lock);
    if (!s.menus.contains(menu)) return false;
    destroy_tree(s, menu);
    return true;
}

std::uint32_t track_popup_menu_ex(MenuHandle menu, std::uint32_t flags, std::int32_t x, std::int32_t y,
                                  WindowHandle owner) {
    State& s = state();
    std::unique_lock held(s.lock);
    if (!s.menus.contains(menu)) return fail(ERROR_INVALID_MENU_HANDLE, 0u);
    const auto found = s.windows.find(owner);
    if (found == s.windows.end() || found->second.thread != std::this_thread::get_id())
        return fail(ERROR_INVALID_WINDOW_HANDLE, 0u);
    // Records the items as they are at opening, so a test can still read them after the menu has
    // been changed or destroyed.
    s.popups.push_back(tray_window_sim::Popup{menu, flags, x, y, owner, entries_of(s, menu)});
    s.popup_up = true;
    s.changed.notify_all();
    // The modal loop: the thread's messages go on being handled while the menu is up; a
    // WM_QUIT dismisses the menu and stays for the thread's own loop.
    std::uint32_t chosen = 0;
    for (;;) {
        // Messages are handled before the choice is checked, so what was already queued runs even
        // when a choice is waiting. The pump may release the lock, so choice and quit are read
        // only after it returns.
        pump(s, held, true);
        if (s.popup_choice) {
            chosen = *std::exchange(s.popup_choice, std::nullopt);
            break;
        }
        if (own_queue(s).quit) break;
        s.changed.wait(held);
    }
    s.popup_up = false;
    s.changed.notify_all();
    // With kTpmReturnCmd, choosing id 7 returns 7; without it the return only says whether
    // something was chosen, here 1. A choice of 0 acts as a dismissal.
    if ((flags & kTpmReturnCmd) == 0) return chosen != 0 ? 1u : 0u;
    return chosen;
}

namespace tray_window_sim {

std::vector<MenuEntry> menu_items(MenuHandle menu) {
    State& s = state();
    std::lock_guard guard(s.lock);
    return entries_of(s, menu);
}

std::size_t live_menus() {
    State& s = state();
    std::lock_guard guard(s.lock);
    return s.menus.size();
}

void fail_popup_menu_after(std::size_t successes) {
    State& s = state();
    std::lock_guard guard(s.lock);
    s.popup_failure_in = successes;
}

void fail_next_insert() {
    State& s = state();
    std::lock_guard guard(s.lock);
    s.fail_insert = true;
}

void fail_next_append() {
    State& s = state();
    std::lock_guard guard(s.lock);
    s.fail_append = true;
}

void install_desktop() { desktop_installed.store(true); }

std::vector<WindowRecord> windows() {
    State& s = state();
    std::lock_guard guard(s.lock);
    std::vector<WindowRecord> out;
    for (const auto& [handle, window] : s.windows)
        out.push_back(WindowRecord{handle, window.class_name, window.title, window.instance, window.cursor});
    return out;
}

std::size_t live_windows() {
    State& s = state();
    std::lock_guard guard(s.lock);
    return s.windows.size();
}

void fail_next_module_handle(std::uint32_t error) {
    State& s = state();
    std::lock_guard guard(s.lock);
    s.fail_module = error;
}

void fail_next_create_window(std::uint32_t error) {
    State& s = state();
    std::lock_guard guard(s.lock);
    s.fail_create = error;
}

void fail_next_cursor() {
    State& s = state();
    std::lock_guard guard(s.lock);
    s.fail_cursor = true;
}

void fail_next_get_message() {
    State& s = state();
    std::lock_guard guard(s.lock);
    s.fail_get = true;
}

void fail_next_post() {
    State& s = state();
    std::lock_guard guard(s.lock);
    s.fail_post = true;
}

// Looks through every thread's posted queue without removing anything. Messages sent and not yet
// run are not included.
std::vector<WindowMessage> queued_messages(WindowHandle window) {
    State& s = state();
    std::lock_guard guard(s.lock);
    std::vector<WindowMessage> out;
    for (const auto& [thread, queue] : s.queues) {
        for (const WindowMessage& message : queue.posted)
            if (message.window == window) out.push_back(message);
    }
    return out;
}

// Runs the calling thread's waiting messages and returns how many, without blocking. A pending
// quit is left in place, where quit_posted() can see it.
std::size_t dispatch_pending() {
    State& s = state();
    std::unique_lock held(s.lock);
    return pump(s, held, true);
}

std::optional<int> quit_posted() {
    State& s = state();
    std::lock_guard guard(s.lock);
    return own_queue(s).quit;
}

void broadcast(std::uint32_t message, std::uintptr_t wparam, std::intptr_t lparam) {
    State& s = state();
    std::lock_guard guard(s.lock);
    for (const auto& [handle, window] : s.windows) {
        // Registered messages start at 0xC000, above this bound, so an elevated process's window
        // gets them only after allowing them. Lower messages pass unfiltered.
        if (s.elevated && message >= WM_USER_FIRST) {
            const auto allowed = s.allowed.find(handle);
            if (allowed == s.allowed.end() || !allowed->second.contains(message)) continue;
        }
        s.queues[window.thread].posted.push_back(WindowMessage{handle, message, wparam, lparam});
    }
    s.changed.notify_all();
}

void set_elevated(bool elevated) {
    State& s = state();
    std::lock_guard guard(s.lock);
    s.elevated = elevated;
}

std::vector<WindowMessage> default_handled() {
    State& s = state();
    std::lock_guard guard(s.lock);
    return s.default_handled;
}

WindowHandle foreground_window() {
    State& s = state();
    std::lock_guard guard(s.lock);
    return s.foreground;
}

std::vector<Popup> popups() {
    State& s = state();
    std::lock_guard guard(s.lock);
    return s.popups;
}

bool popup_open() {
    State& s = state();
    std::lock_guard guard(s.lock);
    return s.popup_up;
}

bool wait_for_popup(std::chrono::milliseconds timeout) {
    State& s = state();
    std::unique_lock held(s.lock);
    // The predicate is tested before sleeping, so a popup already open returns true at once; false
    // means the time ran out with none open.
    return s.changed.wait_for(held, timeout, [&] { return s.popup_up; });
}

void choose_popup_item(std::uint32_t id) {
    State& s = state();
    std::lock_guard guard(s.lock);
    s.popup_choice = id;
    s.changed.notify_all();
}

// The handle counters are not rewound, so a handle kept from before the reset does not match a
// window or menu created later.
void reset() {
    State& s = state();
    std::lock_guard guard(s.lock);
    s.classes.clear();
    s.windows.clear();
    s.queues.clear();
    s.messages.clear();
    s.default_handled.clear();
    s.fail_module.reset();
    s.fail_create.reset();
    s.fail_cursor = s.fail_get = s.fail_post = false;
    s.elevated = false;
    s.allowed.clear();
    s.foreground = 0;
    s.popups.clear();
    s.popup_up = false;
    s.popup_choice.reset();
    s.dpi.clear();
    s.small_icon.reset();
    s.menus.clear();
    s.popup_failure_in.reset();
    s.fail_insert = s.fail_append = false;
}

void set_window_dpi(WindowHandle window, std::uint32_t dpi) {
    State& s = state();
    std::lock_guard guard(s.lock);
    s.dpi[window] = dpi;
}

// An empty optional goes back to the size computed from the DPI.
void set_small_icon_metric(std::optional<int> pixels) {
    State& s = state();
    std::lock_guard guard(s.lock);
    s.small_icon = pixels;
}

}  // namespace tray_window_sim
}  // namespace sv::platform
