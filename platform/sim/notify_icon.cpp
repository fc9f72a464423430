// The simulated notification area and GDI icons: a shell that records what it shows, and
// bitmaps and icons as counted handles holding their pixels.
#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

#include "sv-platform/notify_icon.hpp"
#include "sv-platform/notify_icon_sim.hpp"
#include "sv-platform/tray_window.hpp"
#include "sv-platform/tray_window_sim.hpp"
#include "gdi_objects.hpp"

namespace sv::platform {
namespace {

using notify_icon_sim::Picture;

// Holds both kinds of bitmap: 32 bits per pixel from create_dib_section, 1 bit per pixel from
// create_bitmap.
struct Bitmap {
    std::int32_t width = 0;
    std::int32_t height = 0;  // positive
    std::uint32_t bits_per_pixel = 0;
    bool top_down = false;
    std::vector<std::uint8_t> bits;  // a DIB section's pixels, or a bitmap's rows
};

// One lock guards all of it. The mutex is not recursive, so code that runs under it must not call
// back into the functions of this namespace that take it.
struct State {
    std::mutex lock;
    notify_icon_sim::Shell shell = notify_icon_sim::Shell::Running;
    std::map<std::pair<WindowHandle, std::uint32_t>, notify_icon_sim::Entry> entries;
    std::vector<notify_icon_sim::Balloon> balloons;
    std::vector<notify_icon_sim::Call> calls;
    std::map<BitmapHandle, Bitmap> bitmaps;
    // Each icon owns copies of its pixels and mask, so deleting the source bitmaps leaves it
    // intact.
    std::map<IconHandle, Picture> icons;
    // Above the cursor simulation's bitmaps: one GDI handle space.
    std::uintptr_t next_handle = 0x10000000;
    std::uint64_t icons_created = 0;
    // The three fail flags are one-shot: the next matching create call clears the flag and returns
    // 0.
    bool fail_dib = false;
    bool fail_bitmap = false;
    bool fail_icon = false;
    std::function<void()> listener;
};

State& state() {
    static State s;
    return s;
}

// Bytes in one row of a 1-bit mask, padded to whole 16-bit words: a width of 16 takes 2 bytes, a
// width of 17 takes 4.
std::size_t mask_row_bytes(std::int32_t width) { return static_cast<std::size_t>((width + 15) / 16) * 2; }

// Stops at the first zero unit, or at the field's end when there is none, so a completely filled
// field is not read past its size.
std::u16string text_of(const char16_t* field, std::size_t units) {
    const auto end = std::find(field, field + units, u'\0');
    return std::u16string(field, end);
}

// Applies the fields that uFlags names; false when the icon handle is not a live icon.
bool apply_fields(State& s, notify_icon_sim::Entry& entry, const NotifyIconData& data) {
    // Checked before anything is changed, so a dead icon handle leaves the entry, its tip and the
    // balloon list untouched.
    if ((data.flags & kNifIcon) != 0) {
        const auto icon = s.icons.find(data.icon);
        if (icon == s.icons.end()) return false;
        // The entry keeps a copy of the picture, so it goes on showing it after destroy_icon.
        entry.picture = icon->second;
    }
    if ((data.flags & kNifMessage) != 0) entry.callback_message = data.callback_message;
    if ((data.flags & kNifTip) != 0) {
        entry.tip = text_of(data.tip, NOTIFY_TIP_UNITS);
        // Changes only together with the tip: kNifShowTip without kNifTip has no effect.
        entry.show_tip = (data.flags & kNifShowTip) != 0;
    }
    // A balloon is appended to a log and is not part of the entry, so removing the entry later
    // does not remove it.
    if ((data.flags & kNifInfo) != 0) {
        s.balloons.push_back({data.window, data.id, text_of(data.info_title, NOTIFY_INFO_TITLE_UNITS),
                              text_of(data.info, NOTIFY_INFO_UNITS), data.info_flags, data.timeout_or_version});
    }
    return true;
}

// Carries out one message against the entries; the caller holds the lock. Entries are keyed by
// window and id together, so two windows may use the same id.
bool notify(State& s, std::uint32_t message, const NotifyIconData& data) {
    if (s.shell != notify_icon_sim::Shell::Running || data.size != NOTIFY_ICON_DATA_SIZE) return false;
    const auto key = std::pair{data.window, data.id};
    const auto found = s.entries.find(key);
    switch (message) {
        case kNimAdd: {
            if (found != s.entries.end()) return false;
            notify_icon_sim::Entry entry;
            entry.window = data.window;
            entry.id = data.id;
            // The entry is built aside and stored only when its fields were accepted, so a refused
            // add leaves nothing behind.
            if (!apply_fields(s, entry, data)) return false;
            s.entries.emplace(key, std::move(entry));
            return true;
        }
        case kNimModify:
            return found != s.entries.end() && apply_fields(s, found->second, data);
        case kNimDelete:
            if (found == s.entries.end()) return false;
            s.entries.erase(found);
            return true;
        case kNimSetVersion:
            // Needs an existing entry, so the version can only be set after the add. A new add
            // starts again from the default version.
            if (found == s.entries.end() || data.timeout_or_version > kNotifyIconVersion4) return false;
            found->second.version = data.timeout_or_version;
            return true;
        default:
            return false;
    }
}

}  // namespace

// Runs the message and records it with its result, refused calls included. The listener is copied
// under the lock but called after its release, so it may itself call functions that take the lock,
// and replacing it meanwhile does not disturb the running copy.
bool shell_notify_icon(std::uint32_t message, const NotifyIconData& data) {
    State& s = state();
    bool ok = false;
    std::function<void()> listener;
    {
        std::lock_guard guard(s.lock);
        ok = notify(s, message, data);
        s.calls.push_back({message, ok});
        listener = s.listener;
    }
    if (listener) listener();
    return ok;
}

BitmapHandle create_dib_section(const BitmapInfoHeader& header, void** bits) {
    State& s = state();
    std::lock_guard guard(s.lock);
    // Cleared first, so the caller holds a null pointer after a failure rather than a stale one.
    if (bits != nullptr) *bits = nullptr;
    // Taken before the arguments are checked, so a call with a bad header uses up the armed
    // failure too.
    if (std::exchange(s.fail_dib, false)) return 0;
    if (header.size != 40 || header.width <= 0 || header.height == 0 || header.planes != 1 || header.bit_count != 32 ||
        header.compression != kBiRgb || bits == nullptr)
        return 0;
    Bitmap bitmap;
    bitmap.width = header.width;
    // The sign of the height gives the row order: -16 is stored as a height of 16 with top_down
    // set, 16 as the same height with the bottom row first.
    bitmap.height = header.height < 0 ? -header.height : header.height;
    bitmap.bits_per_pixel = 32;
    bitmap.top_down = header.height < 0;
    bitmap.bits.assign(static_cast<std::size_t>(bitmap.width) * bitmap.height * 4, 0);
    const BitmapHandle handle = s.next_handle++;
    // The caller writes pixels straight into this vector. A map does not move its elements when
    // others are added or erased, so the pointer stays good until this bitmap is deleted or the
    // state is reset.
    auto& stored = s.bitmaps.emplace(handle, std::move(bitmap)).first->second;
    *bits = stored.bits.data();
    return handle;
}

BitmapHandle create_bitmap(std::int32_t width, std::int32_t height, std::uint32_t planes, std::uint32_t bits_per_pixel,
                           const void* bits) {
    State& s = state();
    std::lock_guard guard(s.lock);
    if (std::exchange(s.fail_bitmap, false)) return 0;
    // Only the monochrome masks the tray makes.
    if (width <= 0 || height <= 0 || planes != 1 || bits_per_pixel != 1) return 0;
    Bitmap bitmap;
    bitmap.width = width;
    bitmap.height = height;
    bitmap.bits_per_pixel = 1;
    bitmap.top_down = true;
    // The caller's bits must cover this many bytes: a 16 by 16 mask takes 2 * 16 = 32.
    const std::size_t size = mask_row_bytes(width) * static_cast<std::size_t>(height);
    if (bits != nullptr) {
        const auto* p = static_cast<const std::uint8_t*>(bits);
        bitmap.bits.assign(p, p + size);
    } else {
        // Undefined content: whatever the memory held.
        bitmap.bits.assign(size, 0xA5);
    }
    const BitmapHandle handle = s.next_handle++;
    s.bitmaps.emplace(handle, std::move(bitmap));
    return handle;
}

namespace sim_gdi {
// Returns true only for a live bitmap handle; a second delete of the same handle returns false.
bool delete_icon_bitmap(BitmapHandle object) {
    State& s = state();
    std::lock_guard guard(s.lock);
    return s.bitmaps.erase(object) == 1;
}
}  // namespace sim_gdi

// Joins a 32-bit colour bitmap and a 1-bit mask of the same size into an icon. Both are copied, so
// the caller still owns the two bitmaps and has to delete them itself.
IconHandle create_icon_indirect(const IconInfo& info) {
    State& s = state();
    std::lock_guard guard(s.lock);
    if (std::exchange(s.fail_icon, false)) return 0;
    const auto mask = s.bitmaps.find(info.mask);
    const auto colour = s.bitmaps.find(info.color);
    if (!info.is_icon || mask == s.bitmaps.end() || colour == s.bitmaps.end()) return 0;
    const Bitmap& c = colour->second;
    const Bitmap& m = mask->second;
    if (c.bits_per_pixel != 32 || m.bits_per_pixel != 1 || m.width != c.width || m.height != c.height) return 0;
    Picture picture;
    picture.width = c.width;
    picture.height = c.height;
    picture.bgra.resize(c.bits.size());
    const std::size_t row = static_cast<std::size_t>(c.width) * 4;
    for (std::int32_t y = 0; y < c.height; ++y) {
        // Pictures are stored top row first. For a bottom-up bitmap of height 16, row 0 is taken
        // from row 15 and row 15 from row 0.
        const std::int32_t from = c.top_down ? y : c.height - 1 - y;
        std::memcpy(picture.bgra.data() + row * y, c.bits.data() + row * from, row);
    }
    // Needs no flipping, because create_bitmap, the only source of 1-bit bitmaps here, stores its
    // rows top-down.
    picture.mask = m.bits;
    const IconHandle handle = s.next_handle++;
    s.icons.emplace(handle, std::move(picture));
    ++s.icons_created;
    return handle;
}

bool destroy_icon(IconHandle icon) {
    State& s = state();
    std::lock_guard guard(s.lock);
    return s.icons.erase(icon) == 1;
}

namespace notify_icon_sim {

// The leftmost pixel is the highest bit of its byte: x = 10 reads byte 1 of the row with 0x80 >> 2
// = 0x20. An index beyond the mask makes at() throw.
bool Picture::mask_bit(std::int32_t x, std::int32_t y) const {
    const std::size_t index = mask_row_bytes(width) * static_cast<std::size_t>(y) + static_cast<std::size_t>(x) / 8;
    return (mask.at(index) & (0x80 >> (x % 8))) != 0;
}

// Leaves next_handle running on, so a handle kept from before the reset does not match an object
// created after it.
void reset() {
    State& s = state();
    std::lock_guard guard(s.lock);
    s.shell = Shell::Running;
    s.entries.clear();
    s.balloons.clear();
    s.calls.clear();
    s.bitmaps.clear();
    s.icons.clear();
    s.icons_created = 0;
    s.fail_dib = s.fail_bitmap = s.fail_icon = false;
    s.listener = nullptr;
}

void on_each_call(std::function<void()> listener) {
    State& s = state();
    std::lock_guard guard(s.lock);
    s.listener = std::move(listener);
}

void set_shell(Shell shell) {
    State& s = state();
    std::lock_guard guard(s.lock);
    s.shell = shell;
}

// The entries are lost as when the shell's process ends, and the windows have to add their icons
// again. The lock is released before the broadcast, so a function called in response can take it.
void restart_shell() {
    {
        State& s = state();
        std::lock_guard guard(s.lock);
        s.entries.clear();
        s.shell = Shell::Running;
    }
    // Explorer tells every top-level window that the taskbar is back.
    broadcast_taskbar_created();
}

void broadcast_taskbar_created() { tray_window_sim::broadcast(register_window_message(u"TaskbarCreated"), 0, 0); }

// Posts what the shell would send for a click on the icon. Returns false without posting when the
// shell is not running, the entry does not exist or it has no callback message.
bool click(WindowHandle window, std::uint32_t id, std::uint32_t code, std::int16_t x, std::int16_t y) {
    std::uint32_t callback = 0;
    {
        State& s = state();
        std::lock_guard guard(s.lock);
        if (s.shell != Shell::Running) return false;
        const auto found = s.entries.find({window, id});
        if (found == s.entries.end() || found->second.callback_message == 0) return false;
        callback = found->second.callback_message;
    }
    // NOTIFYICON_VERSION_4: the anchor point in wParam, the code and the icon's id in lParam.
    const auto anchor = static_cast<std::uintptr_t>(static_cast<std::uint16_t>(x)) |
                        (static_cast<std::uintptr_t>(static_cast<std::uint16_t>(y)) << 16);
    // For x = 100 and y = 200 the anchor is 0x00C80064. The 16-bit casts above keep a negative x
    // from spilling into the half that holds y. Only the low 16 bits of the id fit beside the
    // code.
    return post_message(window, callback, anchor, static_cast<std::intptr_t>((code & 0xFFFF) | (id << 16)));
}

void fail_next_dib_section() {
    std::lock_guard guard(state().lock);
    state().fail_dib = true;
}
void fail_next_bitmap() {
    std::lock_guard guard(state().lock);
    state().fail_bitmap = true;
}
void fail_next_icon() {
    std::lock_guard guard(state().lock);
    state().fail_icon = true;
}

std::optional<Entry> entry(WindowHandle window, std::uint32_t id) {
    State& s = state();
    std::lock_guard guard(s.lock);
    const auto found = s.entries.find({window, id});
    if (found == s.entries.end()) return std::nullopt;
    return found->second;
}

std::vector<Entry> entries() {
    State& s = state();
    std::lock_guard guard(s.lock);
    std::vector<Entry> out;
    // Comes out in key order, by window and then by id, not in the order of adding.
    for (const auto& [key, e] : s.entries) out.push_back(e);
    return out;
}

std::vector<Balloon> balloons() {
    std::lock_guard guard(state().lock);
    return state().balloons;
}

std::vector<Call> calls() {
    std::lock_guard guard(state().lock);
    return state().calls;
}

std::size_t live_bitmaps() {
    std::lock_guard guard(state().lock);
    return state().bitmaps.size();
}

std::size_t live_icons() {
    std::lock_guard guard(state().lock);
    return state().icons.size();
}

// Counts creations since the last reset; destroy_icon does not lower it, unlike live_icons.
std::uint64_t icons_created() {
    std::lock_guard guard(state().lock);
    return state().icons_created;
}

std::optional<Picture> icon_picture(IconHandle icon) {
    State& s = state();
    std::lock_guard guard(s.lock);
    const auto found = s.icons.find(icon);
    if (found == s.icons.end()) return std::nullopt;
    return found->second;
}

}  // namespace notify_icon_sim
}  // namespace sv::platform
