/*
 * Simulates the Windows calls for injected input, keyboard layouts, repeat settings, screen
 * metrics and the input desktop, all in process memory. One Session holds the changeable state,
 * and each function that touches it takes its mutex for the whole call. The input_sim functions
 * set up that state and read back what happened: send_input queues records and take_records drains
 * them. The layout tables are constant once built, so character and key translation works without
 * the lock. A caller normally goes from foreground window to thread to layout, and then from
 * character to virtual key to scan code.
 */
#include "sv-platform/input.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <string>

#include "sv-platform/input_sim.hpp"

namespace sv::platform {
namespace {

// One key of a layout: the character it types, its virtual key, the shift state
// (bit 0 Shift, bit 1 Ctrl, bit 2 Alt) and the scan code of that virtual key.
struct LayoutKey {
    char16_t ch;
    std::uint8_t vk;
    // vk_key_scan_ex returns this as the high byte of its result; 6 is Ctrl+Alt, the state that
    // AltGr produces.
    std::uint8_t shift;
    std::uint8_t scan;
};

// Indexed by letter, A first: index 0 is 0x1E for A and index 25 is 0x2C for Z. The order follows
// the alphabet while the codes follow the rows of a US keyboard.
constexpr char US_LETTER_SCANS[] = {0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17, 0x24, 0x25, 0x26, 0x32,
                                    0x31, 0x18, 0x19, 0x10, 0x13, 0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C};

// Holds what the layouts share: letters, unshifted digits and space. Punctuation and shifted
// digits differ between layouts and are added by each of them.
std::vector<LayoutKey> common_keys() {
    std::vector<LayoutKey> keys;
    for (int i = 0; i < 26; ++i) {
        const auto vk = static_cast<std::uint8_t>(0x41 + i);
        const auto scan = static_cast<std::uint8_t>(US_LETTER_SCANS[i]);
        // Both cases of a letter share the virtual key, which equals the ASCII capital, and the
        // scan code; just the shift state tells them apart.
        keys.push_back({static_cast<char16_t>(u'a' + i), vk, 0, scan});
        keys.push_back({static_cast<char16_t>(u'A' + i), vk, 1, scan});
    }
    // 0 stands to the right of 9 on the digit row, so it falls outside the formula below, which
    // gives 0x02 for 1 and 0x0A for 9.
    keys.push_back({u'0', 0x30, 0, 0x0B});
    for (int i = 1; i <= 9; ++i)
        keys.push_back({static_cast<char16_t>(u'0' + i), static_cast<std::uint8_t>(0x30 + i), 0,
                        static_cast<std::uint8_t>(0x01 + i)});
    keys.push_back({u' ', 0x20, 0, 0x39});
    return keys;
}

std::vector<LayoutKey> us_layout() {
    std::vector<LayoutKey> keys = common_keys();
    const LayoutKey extra[] = {
        {u'-', 0xBD, 0, 0x0C},  {u'_', 0xBD, 1, 0x0C}, {u'=', 0xBB, 0, 0x0D}, {u'+', 0xBB, 1, 0x0D},
        {u'[', 0xDB, 0, 0x1A},  {u'{', 0xDB, 1, 0x1A}, {u']', 0xDD, 0, 0x1B}, {u'}', 0xDD, 1, 0x1B},
        {u'\\', 0xDC, 0, 0x2B}, {u'|', 0xDC, 1, 0x2B}, {u';', 0xBA, 0, 0x27}, {u':', 0xBA, 1, 0x27},
        {u'\'', 0xDE, 0, 0x28}, {u'"', 0xDE, 1, 0x28}, {u'`', 0xC0, 0, 0x29}, {u'~', 0xC0, 1, 0x29},
        {u',', 0xBC, 0, 0x33},  {u'<', 0xBC, 1, 0x33}, {u'.', 0xBE, 0, 0x34}, {u'>', 0xBE, 1, 0x34},
        {u'/', 0xBF, 0, 0x35},  {u'?', 0xBF, 1, 0x35}, {u'!', 0x31, 1, 0x02}, {u'@', 0x32, 1, 0x03},
    };
    // These go after the common keys. The entry for ! repeats virtual key 0x31 with the same scan
    // code 0x02 as the digit 1, so a lookup by virtual key gives the same answer whichever entry
    // comes first.
    keys.insert(keys.end(), std::begin(extra), std::end(extra));
    return keys;
}

// QWERTZ: Y and Z change places, the umlauts and sharp s have keys of their own.
std::vector<LayoutKey> german_layout() {
    std::vector<LayoutKey> keys = common_keys();
    // The virtual key stays with the letter and the scan code moves: z keeps 0x5A but is now at
    // 0x15, where a US keyboard has Y. The loop reaches both the small and the capital entry.
    for (auto& k : keys) {
        if (k.vk == 0x59) k.scan = 0x2C;
        if (k.vk == 0x5A) k.scan = 0x15;
    }
    const LayoutKey extra[] = {
        {u'\u00E4', 0xDE, 0, 0x28}, {u'\u00C4', 0xDE, 1, 0x28}, {u'\u00F6', 0xC0, 0, 0x27}, {u'\u00D6', 0xC0, 1, 0x27},
        {u'\u00FC', 0xBA, 0, 0x1A}, {u'\u00DC', 0xBA, 1, 0x1A}, {u'\u00DF', 0xDB, 0, 0x0C}, {u'-', 0xBD, 0, 0x35},
        {u'+', 0xBB, 0, 0x1B},      {u'#', 0xBF, 0, 0x2B},      {u',', 0xBC, 0, 0x33},      {u'.', 0xBE, 0, 0x34},
        {u'@', 0x51, 6, 0x10},
    };
    keys.insert(keys.end(), std::begin(extra), std::end(extra));
    return keys;
}

// The tables are built on the first call and live until the program ends, so the returned pointer
// stays valid. Null means an unknown layout, which callers must check.
const std::vector<LayoutKey>* layout_keys(LayoutHandle layout) {
    static const std::vector<LayoutKey> us = us_layout();
    static const std::vector<LayoutKey> de = german_layout();
    if (layout == input_sim::LAYOUT_US) return &us;
    if (layout == input_sim::LAYOUT_GERMAN) return &de;
    return nullptr;
}

// Not zero, because zero is the answer for having no foreground window.
constexpr WindowHandle FOREGROUND_WINDOW = 0x10010;
constexpr std::uint32_t FOREGROUND_THREAD = 4242;
constexpr DesktopHandle FIRST_DESKTOP = 0x50;

// All fields are read and written under the mutex. The starting values here are repeated in
// reset(), so a change to one belongs in the other too.
struct Session {
    std::mutex mutex;
    // Oldest record first; send_input keeps it within QUEUE_LIMIT.
    std::deque<InputRecord> records;
    std::uint64_t send_calls = 0;
    // Empty means that there is no foreground window: the window and thread queries then return 0
    // and the layout query falls back to US.
    std::optional<LayoutHandle> foreground_layout = input_sim::LAYOUT_US;
    int vx = 0, vy = 0, vw = 1920, vh = 1080;
    std::optional<std::uint32_t> delay = 1;
    std::optional<std::uint32_t> speed = 31;
    // Empty makes open_input_desktop fail. An empty value or a name other than Default makes
    // send_input accept nothing.
    std::optional<std::string> desktop = std::string("Default");
    bool name_unreadable = false;
    std::uint64_t opens = 0;
    // Keeps the name from the time of opening, so a later switch of the input desktop does not
    // rename handles already given out.
    std::map<DesktopHandle, std::string> open_desktops;
    // reset() leaves this alone, so a handle from before a reset does not match one opened
    // afterwards.
    DesktopHandle next_desktop = FIRST_DESKTOP;
};

Session& session() {
    static Session s;
    return s;
}

}  // namespace

// Accepts all records or none, and returns the number accepted.
std::uint32_t send_input(std::span<const InputRecord> records, int record_size) {
    Session& s = session();
    std::lock_guard lock(s.mutex);
    // Counted ahead of the checks, so refused calls count as well.
    ++s.send_calls;
    if (record_size != INPUT_RECORD_SIZE || records.empty()) return 0;
    // Windows refuses injected input while another desktop (the secure desktop) has the input.
    if (s.desktop != "Default") return 0;
    for (const InputRecord& r : records) {
        // A full queue drops its oldest record to make room; the dropped ones still count as
        // accepted in the result.
        if (s.records.size() >= input_sim::QUEUE_LIMIT) s.records.pop_front();
        s.records.push_back(r);
    }
    return static_cast<std::uint32_t>(records.size());
}

WindowHandle get_foreground_window() {
    Session& s = session();
    std::lock_guard lock(s.mutex);
    return s.foreground_layout ? FOREGROUND_WINDOW : 0;
}

std::uint32_t get_window_thread_id(WindowHandle window) {
    Session& s = session();
    std::lock_guard lock(s.mutex);
    return window == FOREGROUND_WINDOW && s.foreground_layout ? FOREGROUND_THREAD : 0;
}

LayoutHandle get_keyboard_layout(std::uint32_t thread_id) {
    Session& s = session();
    std::lock_guard lock(s.mutex);
    if (thread_id == FOREGROUND_THREAD && s.foreground_layout) return *s.foreground_layout;
    return input_sim::LAYOUT_US;
}

// Packs the shift state into the high byte and the virtual key into the low byte: A gives 0x0141,
// and @ on the German layout gives 0x0651. A character that the layout lacks gives -1, as does an
// unknown layout.
std::int16_t vk_key_scan_ex(char16_t ch, LayoutHandle layout) {
    const auto* keys = layout_keys(layout);
    if (keys == nullptr) return -1;
    for (const LayoutKey& k : *keys) {
        if (k.ch == ch) return static_cast<std::int16_t>((k.shift << 8) | k.vk);
    }
    return -1;
}

std::uint32_t map_virtual_key_ex(std::uint32_t code, std::uint32_t map_type, LayoutHandle layout) {
    const auto* keys = layout_keys(layout);
    if (keys == nullptr || map_type != kMapVkToVsc) return 0;
    // Several entries can share a virtual key, but within a layout they carry the same scan code,
    // so the first match is enough.
    for (const LayoutKey& k : *keys) {
        if (k.vk == code) return k.scan;
    }
    return 0;
}

// Writes the value on success alone; an unknown action, a setting made empty or a null pointer
// gives false.
bool system_parameters_info_uint(std::uint32_t action, std::uint32_t* value) {
    Session& s = session();
    std::lock_guard lock(s.mutex);
    std::optional<std::uint32_t> setting;
    if (action == kSpiGetKeyboardDelay) setting = s.delay;
    if (action == kSpiGetKeyboardSpeed) setting = s.speed;
    if (!setting || value == nullptr) return false;
    *value = *setting;
    return true;
}

int get_system_metrics(int index) {
    Session& s = session();
    std::lock_guard lock(s.mutex);
    switch (index) {
        case kSmXVirtualScreen:
            return s.vx;
        case kSmYVirtualScreen:
            return s.vy;
        case kSmCxVirtualScreen:
            return s.vw;
        case kSmCyVirtualScreen:
            return s.vh;
        default:
            return 0;
    }
}

DesktopHandle open_input_desktop(std::uint32_t, bool, std::uint32_t) {
    Session& s = session();
    std::lock_guard lock(s.mutex);
    // Counts attempts, including those that fail on the next line.
    ++s.opens;
    if (!s.desktop) return 0;
    const DesktopHandle h = s.next_desktop++;
    s.open_desktops[h] = *s.desktop;
    return h;
}

// Supports the usual two calls: one with a null buffer fails but reports the size, and a second
// one fetches the name. An unknown handle or an unreadable name leaves needed_bytes untouched.
bool get_user_object_name(DesktopHandle desktop, char16_t* buffer, std::uint32_t buffer_bytes,
                          std::uint32_t* needed_bytes) {
    Session& s = session();
    std::lock_guard lock(s.mutex);
    const auto it = s.open_desktops.find(desktop);
    if (it == s.open_desktops.end() || s.name_unreadable) return false;
    const std::string& name = it->second;  // ASCII names only in the simulation
    // A size in bytes with the terminator: Default has 7 characters and needs (7 + 1) * 2 = 16.
    const auto needed = static_cast<std::uint32_t>((name.size() + 1) * 2);
    if (needed_bytes != nullptr) *needed_bytes = needed;
    if (buffer == nullptr || buffer_bytes < needed) return false;
    for (std::size_t i = 0; i < name.size(); ++i) buffer[i] = static_cast<unsigned char>(name[i]);
    buffer[name.size()] = 0;
    return true;
}

// Closing a handle twice, or one opened before a reset, returns false.
bool close_desktop(DesktopHandle desktop) {
    Session& s = session();
    std::lock_guard lock(s.mutex);
    return s.open_desktops.erase(desktop) == 1;
}

namespace input_sim {

void reset() {
    Session& s = session();
    std::lock_guard lock(s.mutex);
    s.records.clear();
    s.send_calls = 0;
    s.foreground_layout = LAYOUT_US;
    s.vx = 0;
    s.vy = 0;
    s.vw = 1920;
    s.vh = 1080;
    s.delay = 1;
    s.speed = 31;
    s.desktop = std::string("Default");
    s.name_unreadable = false;
    s.opens = 0;
    s.open_desktops.clear();
}

void set_foreground_layout(std::optional<LayoutHandle> layout) {
    Session& s = session();
    std::lock_guard lock(s.mutex);
    s.foreground_layout = layout;
}

void set_virtual_screen(int x, int y, int width, int height) {
    Session& s = session();
    std::lock_guard lock(s.mutex);
    s.vx = x;
    s.vy = y;
    s.vw = width;
    s.vh = height;
}

void set_repeat_settings(std::optional<std::uint32_t> delay, std::optional<std::uint32_t> speed) {
    Session& s = session();
    std::lock_guard lock(s.mutex);
    s.delay = delay;
    s.speed = speed;
}

// Affects later opens and sends; desktops already open keep their names.
void set_input_desktop(std::optional<std::string> name) {
    Session& s = session();
    std::lock_guard lock(s.mutex);
    s.desktop = std::move(name);
}

void set_desktop_name_unreadable(bool unreadable) {
    Session& s = session();
    std::lock_guard lock(s.mutex);
    s.name_unreadable = unreadable;
}

std::uint64_t desktop_opens() {
    Session& s = session();
    std::lock_guard lock(s.mutex);
    return s.opens;
}

// Handles opened and not yet closed, which shows whether a caller gives back what it opens.
std::int64_t desktops_open() {
    Session& s = session();
    std::lock_guard lock(s.mutex);
    return static_cast<std::int64_t>(s.open_desktops.size());
}

// Copies and clears under one lock, so a record sent at the same time lands either in this result
// or in the next.
std::vector<InputRecord> take_records() {
    Session& s = session();
    std::lock_guard lock(s.mutex);
    std::vector<InputRecord> out(s.records.begin(), s.records.end());
    s.records.clear();
    return out;
}

std::uint64_t send_input_calls() {
    Session& s = session();
    std::lock_guard lock(s.mutex);
    return s.send_calls;
}

}  // namespace input_sim
}  // namespace sv::platform
