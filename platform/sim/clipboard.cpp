// The simulated clipboard: formats and blocks in process memory, or in the file named by
// SORVALA_CLIPBOARD_FILE under an advisory lock (see clipboard.hpp).
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "sv-platform/clipboard.hpp"
#include "sv-platform/clipboard_sim.hpp"
#include "sv-platform/tray_window.hpp"
#include "sim_windows.hpp"

namespace sv::platform {

namespace {

constexpr std::uint32_t kErrorAccessDenied = 5;
constexpr std::uint32_t kErrorInvalidHandle = 6;
constexpr std::uint32_t kErrorNotEnoughMemory = 8;
constexpr std::uint32_t kErrorInvalidParameter = 87;
constexpr std::uint32_t kErrorNotLocked = 158;
constexpr std::uint32_t kErrorInvalidWindowHandle = 1400;
constexpr std::uint32_t kErrorClipboardNotOpen = 1418;
// Ids from here to 0xFFFF are handed out per process, so the clipboard file stores such formats by
// name and not by number.
constexpr std::uint32_t kFirstRegisteredFormat = 0xC000;

// Kept per thread, as on Windows. Success does not reset it everywhere, so read it only after a
// call that reports failure.
thread_local std::uint32_t last_error = 0;

bool fail(std::uint32_t code) {
    last_error = code;
    return false;
}

struct Block {
    std::vector<std::uint8_t> data;  // GlobalSize bytes
    int locks = 0;
    // From then on the block belongs to the clipboard: global_free refuses it, and it is freed
    // when its content is replaced or emptied.
    bool on_clipboard = false;
};

using Clock = std::chrono::steady_clock;

// One mutex guards all of it. The helpers that take a State expect the caller to hold that mutex
// and do not lock it themselves.
struct State {
    std::mutex m;
    // A std::map keeps its elements in place, so a pointer to one block survives the adding and
    // erasing of others.
    std::map<GlobalHandle, Block> blocks;
    // Starts above 0, which means failure, and is not set back by reset, so a handle from before
    // stays unknown.
    GlobalHandle next_handle = 0x1000;
    std::map<std::uint32_t, GlobalHandle> formats;
    std::map<std::u16string, std::uint32_t> registered;  // names folded to lower case
    std::map<std::uint32_t, std::u16string> names;
    std::uint32_t next_format = kFirstRegisteredFormat;

    std::optional<std::thread::id> open_thread;
    WindowHandle open_window = 0;
    // Opening with no window and then emptying leaves no owner, and set_clipboard_data then fails,
    // as on Windows.
    bool emptied_without_owner = false;
    // Gathers the changes of one opening; close_clipboard turns them into one new sequence number
    // and one update per listener.
    bool changed = false;
    WindowHandle owner = 0;
    std::uint64_t waits_on_owner = 0;
    std::uint32_t sequence = 1;

    std::set<WindowHandle> windows;
    WindowHandle next_window = 0x20000;
    std::map<WindowHandle, std::uint64_t> listeners;  // window -> updates received
    std::function<void(WindowHandle)> on_update;

    // The content's owner is another program that hangs (put_as_hung_program), and the
    // formats it renders late.
    bool hung_owner = false;
    std::set<std::uint32_t> late_formats;
    std::uint64_t hung_waits = 0;
    std::condition_variable answered;

    Clock::time_point held_until{};
    std::size_t slack = 0;
    // Each makes the next call of its kind fail once and is then cleared.
    bool fail_alloc = false, fail_lock = false, fail_set = false, fail_window = false;
    std::uint64_t opens = 0;

    int lock_fd = -1;  // file mode, while open
    std::filesystem::path file;
};

State& state() {
    static State s;
    return s;
}

// Folds A to Z only; other letters must match exactly.
std::u16string folded(std::u16string_view name) {
    std::u16string out(name);
    for (auto& c : out)
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    return out;
}

// Names that differ only in ASCII case share an id, and the first spelling is the one kept.
// Returns 0 once the 16384 ids from 0xC000 to 0xFFFF are used up.
std::uint32_t register_locked(State& s, std::u16string_view name) {
    const auto key = folded(name);
    if (auto it = s.registered.find(key); it != s.registered.end()) return it->second;
    if (s.next_format > 0xFFFF) return 0;
    const std::uint32_t id = s.next_format++;
    s.registered.emplace(key, id);
    s.names.emplace(id, std::u16string(name));
    return id;
}

GlobalHandle new_block(State& s, std::vector<std::uint8_t> data) {
    const GlobalHandle h = s.next_handle;
    s.next_handle += 16;
    s.blocks.emplace(h, Block{std::move(data), 0, false});
    return h;
}

// Frees the blocks as well, so pointers from global_lock into them are no longer valid. Owner,
// sequence number and registered names stay.
void drop_content(State& s) {
    for (auto& [format, handle] : s.formats) s.blocks.erase(handle);
    s.formats.clear();
}

Block* find_block(State& s, GlobalHandle h) {
    auto it = s.blocks.find(h);
    return it == s.blocks.end() ? nullptr : &it->second;
}

// ---------------------------------------------------------------- file mode

std::optional<std::filesystem::path> clipboard_file() {
    const char* v = std::getenv("SORVALA_CLIPBOARD_FILE");
    if (v == nullptr || *v == '\0') return std::nullopt;
    return std::filesystem::path(v);
}

// A file beside the clipboard's file, named after it.
std::filesystem::path beside(const std::filesystem::path& file, std::string_view suffix) {
    // += extends the file name, giving clip.lock from clip; the / operator would make a path
    // inside it.
    std::filesystem::path p = file;
    p += suffix;
    return p;
}

// The lock lives in a file of its own because write_file replaces the clipboard file by renaming.
// A lock on the replaced file would not keep out a process that opens the new one.
std::filesystem::path lock_path(const std::filesystem::path& file) { return beside(file, ".lock"); }

constexpr std::string_view FILE_MAGIC = "SVCLIP1\n";

// Returns the descriptor that holds the lock, or -1. Closing it frees the lock. flock ties the
// lock to this one opening of the file, so a second call in the same process conflicts with the
// first just as another process would.
int take_file_lock(const std::filesystem::path& file, bool wait) {
    const int fd = ::open(lock_path(file).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    if (::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void put_u32(std::string& out, std::uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); }
void put_u64(std::string& out, std::uint64_t v) { out.append(reinterpret_cast<const char*>(&v), 8); }

struct FileContent {
    std::uint32_t sequence = 1;
    // Standard formats by number, registered ones by name.
    std::vector<std::pair<std::variant<std::uint32_t, std::u16string>, std::vector<std::uint8_t>>> formats;
};

// "SVCLIP1\n", u32 sequence, u32 count, then per format: u8 kind (0 number, 1 name),
// u32 number or u32 name length in UTF-16 units and the units, u64 length, the bytes.
// Native byte order: the file never leaves the machine.
std::optional<FileContent> read_file(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    // A missing file is an empty clipboard with sequence number 1; nullopt is kept for a file that
    // cannot be parsed.
    if (!in) return FileContent{};
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t at = 0;
    // Copies n bytes and moves on, or fails and leaves the position where it was. The position
    // never passes the end, so the subtraction cannot wrap.
    auto take = [&](void* out, std::size_t n) {
        if (bytes.size() - at < n) return false;
        std::memcpy(out, bytes.data() + at, n);
        at += n;
        return true;
    };
    char magic[8];
    FileContent content;
    std::uint32_t count = 0;
    if (!take(magic, 8) || std::memcmp(magic, FILE_MAGIC.data(), FILE_MAGIC.size()) != 0 ||
        !take(&content.sequence, 4) || !take(&count, 4))
        return std::nullopt;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint8_t kind = 0;
        std::uint32_t number = 0;
        std::uint64_t length = 0;
        if (!take(&kind, 1) || !take(&number, 4)) return std::nullopt;
        std::variant<std::uint32_t, std::u16string> key = number;
        if (kind == 1) {
            // Checked before the string is allocated, so that a damaged length cannot ask for
            // gigabytes.
            if (number > 256) return std::nullopt;
            std::u16string name(number, u'\0');
            if (!take(name.data(), 2 * std::size_t{number})) return std::nullopt;
            key = std::move(name);
        }
        // Compared with what is left rather than by adding to the position, since a huge length
        // would overflow the sum.
        if (!take(&length, 8) || bytes.size() - at < length) return std::nullopt;
        std::vector<std::uint8_t> data(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                       bytes.begin() + static_cast<std::ptrdiff_t>(at + length));
        at += length;
        content.formats.emplace_back(std::move(key), std::move(data));
    }
    return content;
}

// The temporary file has a fixed name, so writers must hold the file lock. A failed write or
// rename returns false with the previous clipboard file still in place.
bool write_file(const std::filesystem::path& file, const FileContent& content) {
    std::string out(FILE_MAGIC);
    put_u32(out, content.sequence);
    put_u32(out, static_cast<std::uint32_t>(content.formats.size()));
    for (const auto& [key, data] : content.formats) {
        if (const auto* n = std::get_if<std::uint32_t>(&key)) {
            // Format 13 with 4 bytes of data takes 1 + 4 + 8 + 4 = 17 bytes.
            out.push_back(0);
            put_u32(out, *n);
        } else {
            const auto& name = std::get<std::u16string>(key);
            out.push_back(1);
            put_u32(out, static_cast<std::uint32_t>(name.size()));
            out.append(reinterpret_cast<const char*>(name.data()), 2 * name.size());
        }
        put_u64(out, data.size());
        out.append(reinterpret_cast<const char*>(data.data()), data.size());
    }
    const auto tmp = beside(file, ".tmp");
    {
        // The braces close the stream, and so flush it, before the rename makes the file visible
        // to others.
        std::ofstream o(tmp, std::ios::binary | std::ios::trunc);
        if (!o.write(out.data(), static_cast<std::streamsize>(out.size()))) return false;
    }
    std::error_code ec;
    std::filesystem::rename(tmp, file, ec);
    return !ec;
}

// Replaces the content held in memory with new blocks, so clipboard handles got earlier are void
// afterwards. Registered formats get this process's own ids, which may differ from those in the
// process that wrote the file.
void load_from_file(State& s, const FileContent& content) {
    drop_content(s);
    s.sequence = content.sequence;
    for (const auto& [key, data] : content.formats) {
        const std::uint32_t id = std::holds_alternative<std::uint32_t>(key)
                                     ? std::get<std::uint32_t>(key)
                                     : register_locked(s, std::get<std::u16string>(key));
        if (id == 0) continue;
        const GlobalHandle h = new_block(s, data);
        s.blocks[h].on_clipboard = true;
        s.formats[id] = h;
    }
}

FileContent content_of(State& s) {
    FileContent c;
    c.sequence = s.sequence;
    for (const auto& [id, h] : s.formats) {
        std::variant<std::uint32_t, std::u16string> key = id;
        if (id >= kFirstRegisteredFormat) key = s.names[id];
        c.formats.emplace_back(std::move(key), s.blocks[h].data);
    }
    return c;
}

bool opened_here(const State& s) { return s.open_thread && *s.open_thread == std::this_thread::get_id(); }

std::filesystem::path hung_marker(const std::filesystem::path& file) { return beside(file, ".hung-owner"); }

// The hang can be simulated in this process or, through the marker file, in another one. A failed
// existence check counts as not hanging.
bool owner_hangs(const State& s) {
    if (s.hung_owner) return true;
    const auto file = clipboard_file();
    std::error_code ec;
    return file && std::filesystem::exists(hung_marker(*file), ec);
}

// A message sent to the hung owner: the call waits until it answers (another process's
// answer is seen within 10 ms).
void wait_for_hung_owner(State& s, std::unique_lock<std::mutex>& lock) {
    if (!owner_hangs(s)) return;
    // Counted once per call, however often the loop wakes. wait_for lets go of the mutex while it
    // sleeps; without that hung_owner_answers could not get in to end the wait.
    ++s.hung_waits;
    while (owner_hangs(s)) s.answered.wait_for(lock, std::chrono::milliseconds(10));
}

}  // namespace

bool open_clipboard(WindowHandle owner) {
    State& s = state();
    std::lock_guard lock(s.m);
    // Opening again on the same thread only changes the window; the content is not read again and
    // one close ends it.
    if (opened_here(s)) {
        s.open_window = owner;
        return true;
    }
    if (s.open_thread || Clock::now() < s.held_until) return fail(kErrorAccessDenied);
    if (owner != 0 && !s.windows.contains(owner)) return fail(kErrorInvalidWindowHandle);
    if (auto file = clipboard_file()) {
        // Does not wait: a clipboard held by another process is refused like one held by another
        // thread.
        const int fd = take_file_lock(*file, false);
        if (fd < 0) return fail(kErrorAccessDenied);
        auto content = read_file(*file);
        load_from_file(s, content ? *content : FileContent{});
        s.lock_fd = fd;
        s.file = *file;
    }
    s.open_thread = std::this_thread::get_id();
    s.open_window = owner;
    s.emptied_without_owner = false;
    s.changed = false;
    ++s.opens;
    return true;
}

namespace {

// Each listener is told as Windows tells it, by a posted WM_CLIPBOARDUPDATE (only the
// tray's simulated windows have a queue), and the test's callback runs.
void tell_listeners(const std::vector<WindowHandle>& told, const std::function<void(WindowHandle)>& callback) {
    for (WindowHandle w : told) {
        if (sim_windows::window_exists(w)) post_message(w, kWmClipboardUpdate, 0, 0);
        if (callback) callback(w);
    }
}

}  // namespace

bool close_clipboard() {
    State& s = state();
    // Collected under the mutex and told after it is released, because the callback may call
    // clipboard functions, which lock the same mutex.
    std::vector<WindowHandle> told;
    std::function<void(WindowHandle)> callback;
    {
        std::lock_guard lock(s.m);
        if (!opened_here(s)) return fail(kErrorClipboardNotOpen);
        // Emptying and placing three formats in one opening counts as one change: the number goes
        // up by 1 and each listener gets one update.
        if (s.changed) {
            ++s.sequence;
            for (auto& [window, count] : s.listeners) {
                ++count;
                told.push_back(window);
            }
            callback = s.on_update;
        }
        if (s.lock_fd >= 0) {
            // Written after the number went up and before the lock is freed, so the next process
            // to open finds both the new content and its number.
            if (s.changed) write_file(s.file, content_of(s));
            ::close(s.lock_fd);
            s.lock_fd = -1;
        }
        s.open_thread.reset();
        s.open_window = 0;
        s.changed = false;
    }
    tell_listeners(told, callback);
    return true;
}

bool empty_clipboard() {
    State& s = state();
    std::unique_lock lock(s.m);
    if (!opened_here(s)) return fail(kErrorClipboardNotOpen);
    // Emptying tells the owner first (WM_DESTROYCLIPBOARD), and waits until its thread takes it.
    wait_for_hung_owner(s, lock);
    s.late_formats.clear();
    drop_content(s);
    // The window given to open_clipboard becomes the owner; setting data alone does not change it.
    s.owner = s.open_window;
    s.emptied_without_owner = s.open_window == 0;
    s.changed = true;
    return true;
}

bool is_clipboard_format_available(std::uint32_t format) {
    State& s = state();
    std::lock_guard lock(s.m);
    // With the clipboard open here the content is already loaded and this process holds the file
    // lock; asking for it again would wait for ever.
    if (!opened_here(s)) {
        if (auto file = clipboard_file()) {
            const int fd = take_file_lock(*file, true);
            if (fd < 0) return false;
            auto content = read_file(*file);
            ::close(fd);
            if (content) load_from_file(s, *content);
        }
    }
    // Tells a format that is absent from a call that failed, as both return false.
    last_error = 0;
    return s.formats.contains(format);
}

GlobalHandle get_clipboard_data(std::uint32_t format) {
    State& s = state();
    std::unique_lock lock(s.m);
    if (!opened_here(s)) return fail(kErrorClipboardNotOpen), 0;
    // A format its owner renders on request (WM_RENDERFORMAT).
    if (s.late_formats.contains(format)) {
        wait_for_hung_owner(s, lock);
        s.late_formats.erase(format);
    }
    auto it = s.formats.find(format);
    if (it == s.formats.end()) return last_error = 0, 0;
    // The block stays the clipboard's: the caller may lock and read it but not free it.
    return it->second;
}

// On success the block passes to the clipboard; on failure it stays with the caller, who still has
// to free it.
GlobalHandle set_clipboard_data(std::uint32_t format, GlobalHandle memory) {
    State& s = state();
    std::lock_guard lock(s.m);
    if (!opened_here(s) || s.emptied_without_owner) return fail(kErrorClipboardNotOpen), 0;
    if (s.fail_set) {
        s.fail_set = false;
        return fail(kErrorNotEnoughMemory), 0;
    }
    Block* b = find_block(s, memory);
    // A block already placed is refused, or two formats would own one block and freeing the first
    // would leave the second without it.
    if (b == nullptr || b->on_clipboard) return fail(kErrorInvalidHandle), 0;
    if (format == 0) return fail(kErrorInvalidParameter), 0;
    // Setting a format twice in one opening frees the first block. The pointer to the new block
    // stays valid, since it is another one.
    if (auto it = s.formats.find(format); it != s.formats.end()) s.blocks.erase(it->second);
    b->on_clipboard = true;
    b->locks = 0;
    s.formats[format] = memory;
    s.changed = true;
    return memory;
}

std::uint32_t register_clipboard_format(std::u16string_view name) {
    if (name.empty() || name.size() > 255) return fail(kErrorInvalidParameter), 0;
    State& s = state();
    std::lock_guard lock(s.m);
    const std::uint32_t id = register_locked(s, name);
    if (id == 0) fail(kErrorNotEnoughMemory);
    return id;
}

// Only kGmemMoveable or no flags are accepted. With a slack of 6, asking for 10 bytes gives a
// block of 16, all zero.
GlobalHandle global_alloc(std::uint32_t flags, std::size_t bytes) {
    State& s = state();
    std::lock_guard lock(s.m);
    if (s.fail_alloc || (flags & ~kGmemMoveable) != 0) {
        s.fail_alloc = false;
        return fail(kErrorNotEnoughMemory), 0;
    }
    std::vector<std::uint8_t> data;
    try {
        data.assign(bytes + s.slack, 0);
    } catch (const std::bad_alloc&) {
        return fail(kErrorNotEnoughMemory), 0;
    }
    return new_block(s, std::move(data));
}

// Locks nest and return the same address, since a block is never resized after it is made.
void* global_lock(GlobalHandle memory) {
    State& s = state();
    std::lock_guard lock(s.m);
    Block* b = find_block(s, memory);
    if (b == nullptr) return fail(kErrorInvalidHandle), nullptr;
    if (s.fail_lock) {
        s.fail_lock = false;
        return fail(kErrorNotEnoughMemory), nullptr;
    }
    ++b->locks;
    // A zero-length block has no memory to point at, as with a discarded block.
    if (b->data.empty()) return fail(kErrorInvalidHandle), nullptr;
    return b->data.data();
}

bool global_unlock(GlobalHandle memory) {
    State& s = state();
    std::lock_guard lock(s.m);
    Block* b = find_block(s, memory);
    if (b == nullptr) return fail(kErrorInvalidHandle);
    // After two locks the first unlock returns true, the second false with error 0, and a third
    // false with error 158.
    if (b->locks == 0) return fail(kErrorNotLocked);
    --b->locks;
    last_error = 0;
    return b->locks > 0;  // as on Windows: FALSE with NO_ERROR once unlocked
}

// Includes the slack, so it can be larger than what was asked for. A block of length 0 also gives
// 0.
std::size_t global_size(GlobalHandle memory) {
    State& s = state();
    std::lock_guard lock(s.m);
    Block* b = find_block(s, memory);
    if (b == nullptr) return fail(kErrorInvalidHandle), 0;
    return b->data.size();
}

// Returns 0 when freed and the handle itself when not, as GlobalFree does. Open locks do not
// prevent it.
GlobalHandle global_free(GlobalHandle memory) {
    State& s = state();
    std::lock_guard lock(s.m);
    Block* b = find_block(s, memory);
    if (b == nullptr || b->on_clipboard) return fail(kErrorInvalidHandle), memory;
    s.blocks.erase(memory);
    return 0;
}

WindowHandle create_clipboard_window() {
    State& s = state();
    std::lock_guard lock(s.m);
    if (s.fail_window) {
        s.fail_window = false;
        return fail(kErrorNotEnoughMemory), 0;
    }
    const WindowHandle w = s.next_window;
    s.next_window += 0x10;
    s.windows.insert(w);
    return w;
}

// A closed window gets no more updates. The content it placed stays, but without an owner.
bool destroy_clipboard_window(WindowHandle window) {
    State& s = state();
    std::lock_guard lock(s.m);
    if (!s.windows.erase(window)) return fail(kErrorInvalidWindowHandle);
    s.listeners.erase(window);
    if (s.owner == window) s.owner = 0;
    return true;
}

bool add_clipboard_format_listener(WindowHandle window) {
    State& s = state();
    std::lock_guard lock(s.m);
    if (!s.windows.contains(window) && !sim_windows::window_exists(window)) return fail(kErrorInvalidWindowHandle);
    // emplace does nothing for a window that already listens, so its count is kept.
    s.listeners.emplace(window, 0);
    return true;
}

std::uint32_t clipboard_last_error() { return last_error; }

std::uint32_t clipboard_sequence_number() {
    State& s = state();
    std::lock_guard lock(s.m);
    // A clipboard shared through a file changes in other processes: its number is the file's,
    // which is replaced whole, so a read without the lock sees one version or the other.
    if (s.open_thread) return s.sequence;
    // Only the 12 bytes of magic and number are read, without loading any format; a damaged header
    // gives 0.
    if (auto file = clipboard_file()) {
        std::ifstream in(*file, std::ios::binary);
        if (!in) return 1;  // nothing was ever put there: the number a new clipboard starts with
        char header[12];
        if (!in.read(header, sizeof header) || std::memcmp(header, FILE_MAGIC.data(), FILE_MAGIC.size()) != 0) return 0;
        std::uint32_t sequence = 0;
        std::memcpy(&sequence, header + 8, 4);
        return sequence;
    }
    return s.sequence;
}

// ---------------------------------------------------------------- test controls

namespace clipboard_sim {

void reset() {
    State& s = state();
    std::lock_guard lock(s.m);
    if (s.lock_fd >= 0) ::close(s.lock_fd);
    s.lock_fd = -1;
    s.blocks.clear();
    s.formats.clear();
    s.registered.clear();
    s.names.clear();
    s.next_format = kFirstRegisteredFormat;
    s.open_thread.reset();
    s.open_window = 0;
    s.emptied_without_owner = s.changed = false;
    s.owner = 0;
    s.waits_on_owner = 0;
    // The system's number never goes back, also across a test's reset: a process that
    // remembers a number from before must not find it again for other content.
    ++s.sequence;
    s.listeners.clear();
    s.on_update = nullptr;
    s.hung_owner = false;
    s.late_formats.clear();
    s.hung_waits = 0;
    s.answered.notify_all();
    s.held_until = {};
    s.slack = 0;
    s.fail_alloc = s.fail_lock = s.fail_set = s.fail_window = false;
    s.opens = 0;
}

void hold_by_other_program(std::chrono::milliseconds how_long) {
    State& s = state();
    std::lock_guard lock(s.m);
    s.held_until = Clock::now() + how_long;
}

void set_block_slack(std::size_t extra_bytes) {
    State& s = state();
    std::lock_guard lock(s.m);
    s.slack = extra_bytes;
}

void fail_next_allocation() {
    std::lock_guard lock(state().m);
    state().fail_alloc = true;
}
void fail_next_lock() {
    std::lock_guard lock(state().m);
    state().fail_lock = true;
}
void fail_next_placement() {
    std::lock_guard lock(state().m);
    state().fail_set = true;
}
void fail_next_window() {
    std::lock_guard lock(state().m);
    state().fail_window = true;
}

// Needs no open clipboard. The owner ends up as 0, as the other program has no window here.
void put_as_other_program(const std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>>& formats) {
    State& s = state();
    std::vector<WindowHandle> told;
    std::function<void(WindowHandle)> callback;
    {
        std::lock_guard lock(s.m);
        int fd = -1;
        const auto file = clipboard_file();
        if (file) fd = take_file_lock(*file, true);
        if (file) {
            auto content = read_file(*file);
            load_from_file(s, content ? *content : FileContent{});
        }
        // Emptying the clipboard tells its owner first.
        if (s.owner != 0 && s.windows.contains(s.owner)) ++s.waits_on_owner;
        drop_content(s);
        for (const auto& [format, data] : formats) {
            std::vector<std::uint8_t> block = data;
            block.resize(data.size() + s.slack, 0);
            const GlobalHandle h = new_block(s, std::move(block));
            s.blocks[h].on_clipboard = true;
            s.formats[format] = h;
        }
        s.owner = 0;
        ++s.sequence;
        if (file) {
            write_file(*file, content_of(s));
            if (fd >= 0) ::close(fd);
        }
        for (auto& [window, count] : s.listeners) {
            ++count;
            told.push_back(window);
        }
        callback = s.on_update;
    }
    tell_listeners(told, callback);
}

void put_as_hung_program(const std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>>& formats,
                         bool render_late) {
    // Takes the mutex itself, so it must run before the lock below.
    put_as_other_program(formats);
    State& s = state();
    std::lock_guard lock(s.m);
    s.hung_owner = true;
    if (render_late) {
        // These formats are already stored, but get_clipboard_data waits for the owner before it
        // hands them out.
        for (const auto& [format, data] : formats) s.late_formats.insert(format);
    }
    if (const auto file = clipboard_file()) std::ofstream(hung_marker(*file)).put('\n');
}

void hung_owner_answers() {
    State& s = state();
    {
        std::lock_guard lock(s.m);
        s.hung_owner = false;
        s.late_formats.clear();
        if (const auto file = clipboard_file()) {
            std::error_code ec;
            std::filesystem::remove(hung_marker(*file), ec);
        }
    }
    s.answered.notify_all();
}

std::uint64_t waits_for_hung_owner() {
    std::lock_guard lock(state().m);
    return state().hung_waits;
}

// Gives a copy, slack included, without opening the clipboard or waiting for a late format; a
// missing format gives an empty vector.
std::vector<std::uint8_t> peek(std::uint32_t format) {
    State& s = state();
    std::lock_guard lock(s.m);
    if (!opened_here(s)) {
        if (auto file = clipboard_file()) {
            const int fd = take_file_lock(*file, true);
            auto content = read_file(*file);
            if (fd >= 0) ::close(fd);
            if (content) load_from_file(s, *content);
        }
    }
    auto it = s.formats.find(format);
    return it == s.formats.end() ? std::vector<std::uint8_t>{} : s.blocks[it->second].data;
}

std::vector<std::uint32_t> formats() {
    // Must come before the lock, because peek takes the same mutex.
    peek(0);  // refreshes from the file in file mode
    State& s = state();
    std::lock_guard lock(s.m);
    std::vector<std::uint32_t> out;
    for (const auto& [format, h] : s.formats) out.push_back(format);
    return out;
}

WindowHandle owner() {
    std::lock_guard lock(state().m);
    return state().owner;
}

std::uint64_t waits_on_owner() {
    std::lock_guard lock(state().m);
    return state().waits_on_owner;
}

std::uint64_t open_count() {
    std::lock_guard lock(state().m);
    return state().opens;
}

// Blocks allocated but neither freed nor placed on the clipboard: a count above 0 after a finished
// copy points to a leak.
std::size_t unfreed_blocks() {
    State& s = state();
    std::lock_guard lock(s.m);
    return static_cast<std::size_t>(
        std::count_if(s.blocks.begin(), s.blocks.end(), [](const auto& b) { return !b.second.on_clipboard; }));
}

// Gives the number in memory and does not look at the file, unlike clipboard_sequence_number.
std::uint32_t sequence_number() {
    std::lock_guard lock(state().m);
    return state().sequence;
}

bool is_open() {
    std::lock_guard lock(state().m);
    return state().open_thread.has_value();
}

// Runs on the thread that made the change, with the mutex released, once for each listener. An
// empty function turns it off.
void on_update(std::function<void(WindowHandle)> callback) {
    std::lock_guard lock(state().m);
    state().on_update = std::move(callback);
}

std::uint64_t update_count(WindowHandle window) {
    std::lock_guard lock(state().m);
    auto it = state().listeners.find(window);
    return it == state().listeners.end() ? 0 : it->second;
}

}  // namespace clipboard_sim

}  // namespace sv::platform
