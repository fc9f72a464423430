/*
 * Turns a text description of a machine into the state of the display, capture and D3D11
 * simulations, and keeps it current while a thread presents images on the monitors. The Parser
 * makes a MachineFile from the text or reports the first problem with its line. The Watcher
 * applies the first version within watch(), then its thread looks at the file again at intervals
 * and applies changed content between images. A later version that cannot be read or parsed leaves
 * the previous machine in place. Two mutexes divide the work: apply_mutex_ covers reading and
 * applying, mutex_ the state shared with the thread, and whoever needs both takes apply_mutex_
 * first.
 */
#include "sv-platform/machine_file_sim.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "sv-platform/d3d11_device_sim.hpp"
#include "sv-platform/desktop_duplication_sim.hpp"
#include "sv-platform/graphics_capture_sim.hpp"
#include "sv-platform/perf_counter.hpp"
#include "sv-platform/thread_name.hpp"

namespace sv::platform {

// From sim/desktop_duplication.cpp: wakes acquisitions waiting for an image so that they
// look at the machine again.
void sim_duplication_machine_changed();

namespace machine_file_sim {
namespace {

constexpr std::uint32_t kMaxFps = 240;
constexpr std::uint32_t kMaxCaptureStartDelayMs = 60000;

// The capture-start-delay of the machine applied last.
std::atomic<std::uint32_t> capture_start_delay_ms{0};
// The time between looks at the file, and so roughly how long an edit takes to show.
constexpr auto kPollInterval = std::chrono::milliseconds(100);

// The words are views into the line, so the text behind it must outlive them. Carriage return
// counts as a blank, which lets files with Windows line ends parse the same.
std::vector<std::string_view> split_words(std::string_view line) {
    std::vector<std::string_view> words;
    std::size_t at = 0;
    while (at < line.size()) {
        const std::size_t start = line.find_first_not_of(" \t\r", at);
        if (start == std::string_view::npos) break;
        std::size_t end = line.find_first_of(" \t\r", start);
        if (end == std::string_view::npos) end = line.size();
        words.push_back(line.substr(start, end - start));
        at = end;
    }
    return words;
}

std::string quoted(std::string_view word) { return "\"" + std::string(word) + "\""; }

// UTF-8 to UTF-16; none for bytes that are not UTF-8.
std::optional<std::u16string> utf16(std::string_view text) {
    std::u16string out;
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        // The number of continuation bytes that the lead byte announces, from 0 to 3.
        std::size_t extra = 0;
        char32_t cp = 0;
        if (lead < 0x80) {
            cp = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            extra = 1;
            cp = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            extra = 2;
            cp = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            extra = 3;
            cp = lead & 0x07;
        } else {
            return std::nullopt;
        }
        // i + extra is the index of the sequence's last byte, so this refuses text that ends in
        // the middle of a character.
        if (i + extra >= text.size()) return std::nullopt;
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return std::nullopt;
            cp = (cp << 6) | (next & 0x3F);
        }
        // The smallest code point that needs each length, indexed by extra. It refuses overlong
        // forms: the bytes C0 80 decode to 0, below the 0x80 required of two bytes.
        static constexpr char32_t kShortest[] = {0, 0x80, 0x800, 0x10000};
        if (cp < kShortest[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
        if (cp >= 0x10000) {
            // A surrogate pair holds 20 bits, ten in each half: U+1F600 less 0x10000 is 0xF600,
            // which gives 0xD83D and 0xDE00.
            out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        i += extra + 1;
    }
    return out;
}

// Widens byte by byte, which is right for ASCII text alone; other text has to go through utf16().
std::u16string ascii16(std::string_view text) { return {text.begin(), text.end()}; }

// Words are joined with single spaces, so runs of blanks inside a name or description shrink to
// one.
std::string join(const std::vector<std::string_view>& words, std::size_t from) {
    std::string out;
    for (std::size_t i = from; i < words.size(); ++i) {
        if (!out.empty()) out += ' ';
        out += words[i];
    }
    return out;
}

// The whole word must be the number and must fit the type: 12x and +5 are refused, and so is -1
// when the type is unsigned.
template <class Int>
std::optional<Int> number(std::string_view word) {
    Int value{};
    const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
    if (ec != std::errc{} || end != word.data() + word.size()) return std::nullopt;
    return value;
}

// A monitor waiting for finish(), with its line kept so that a bad adapter reference can still be
// reported where it was written.
struct PendingMonitor {
    displays_sim::SimMonitor monitor;
    std::string name;  // empty: the default
    std::size_t line = 0;
};

// Good for one run: the item methods fill file_ and the pending lists, and finish() moves the
// result out. An item method returns an empty Problem when its line was accepted.
class Parser {
public:
    sv::expected<MachineFile, ParseError> run(std::string_view text) {
        std::size_t line_number = 0;
        while (!text.empty()) {
            // Counted before blank and comment lines are skipped, so the numbers match what an
            // editor shows, starting at 1.
            ++line_number;
            const std::size_t end = text.find('\n');
            // On a last line without a newline, end is npos and substr takes all that is left.
            std::string_view line = text.substr(0, end);
            text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
            // A hash ends the line wherever it stands, so names and descriptions cannot contain
            // one.
            if (const std::size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
            const auto words = split_words(line);
            if (words.empty()) continue;
            if (auto what = item(words, line_number)) return sv::unexpected(ParseError{line_number, std::move(*what)});
        }
        return finish();
    }

private:
    using Problem = std::optional<std::string>;

    Problem item(const std::vector<std::string_view>& words, std::size_t line) {
        if (words[0] == "adapter") return adapter(words);
        if (words[0] == "monitor") return monitor(words, line);
        if (words[0] == "graphics-capture") return graphics_capture(words);
        if (words[0] == "fps") return fps(words);
        if (words[0] == "device-lost") return device_lost(words, line);
        if (words[0] == "capture-start-delay") return capture_start_delay(words);
        return "unknown word " + quoted(words[0]);
    }

    Problem adapter(const std::vector<std::string_view>& words) {
        if (words.size() < 2) return "adapter: missing the description";
        const auto description = utf16(join(words, 1));
        if (!description) return "adapter: the description is not UTF-8";
        // Adapters are numbered from 0 in the order listed. The LUID is built from index + 1, and
        // apply() uses the same formula to find an adapter's devices, so the two must change
        // together.
        const auto index = static_cast<std::uint32_t>(file_.machine.adapters.size());
        file_.machine.adapters.push_back({*description, AdapterLuid{index + 1, 0}, false});
        return std::nullopt;
    }

    // Five fields in fixed order come first, then the options. The monitor is stored once its
    // whole line has been accepted; whether its adapter exists is left to finish().
    Problem monitor(const std::vector<std::string_view>& words, std::size_t line) {
        static constexpr const char* kFields[] = {"handle", "x", "y", "width", "height"};
        std::int64_t values[5] = {};
        for (std::size_t i = 0; i < 5; ++i) {
            if (i + 1 >= words.size()) return std::string("monitor: missing the ") + kFields[i];
            const auto v = number<std::int64_t>(words[i + 1]);
            if (!v) return std::string("monitor: the ") + kFields[i] + " " + quoted(words[i + 1]) + " is not a number";
            values[i] = *v;
        }
        const auto [handle, x, y, width, height] = values;
        if (handle <= 0) return "monitor: the handle must be positive";
        if (width <= 0) return "monitor: the width must be positive";
        if (height <= 0) return "monitor: the height must be positive";
        constexpr std::int64_t kLow = std::numeric_limits<std::int32_t>::min();
        constexpr std::int64_t kHigh = std::numeric_limits<std::int32_t>::max();
        if (x < kLow || y < kLow || x + width > kHigh || y + height > kHigh) {
            return "monitor: the rectangle does not fit the desktop's coordinates";
        }
        if (const auto seen = lines_.find(handle); seen != lines_.end()) {
            return "monitor " + std::to_string(handle) + " is already on line " + std::to_string(seen->second);
        }
        PendingMonitor m;
        m.line = line;
        m.monitor.handle = static_cast<MonitorHandle>(handle);
        // The rectangle holds edges, not sizes: x 1920 with width 1280 gives left 1920 and right
        // 3200.
        m.monitor.rect = {static_cast<std::int32_t>(x), static_cast<std::int32_t>(y),
                          static_cast<std::int32_t>(x + width), static_cast<std::int32_t>(y + height)};
        // Word 0 is the keyword and words 1 to 5 are the fields, so options start at 6.
        for (std::size_t i = 6; i < words.size(); ++i) {
            if (words[i] == "primary") {
                if (m.monitor.primary) return "monitor: primary given twice";
                if (primary_line_ != 0)
                    return "monitor: a second primary (the first is on line " + std::to_string(primary_line_) + ")";
                m.monitor.primary = true;
            } else if (words[i] == "adapter") {
                // Moves on to the option's value, so that the loop does not read the index as
                // another option. When adapter is given twice, the last one counts.
                if (++i >= words.size()) return "monitor: missing the adapter index";
                const auto index = number<std::uint32_t>(words[i]);
                if (!index) return "monitor: the adapter " + quoted(words[i]) + " is not a number";
                m.monitor.adapter = *index;
            } else if (words[i] == "name") {
                if (i + 1 >= words.size()) return "monitor: missing the name";
                m.name = join(words, i + 1);
                if (!utf16(m.name)) return "monitor: the name is not UTF-8";
                // The name takes the rest of the line, so it has to be the last option: after name
                // Left primary, the monitor is called Left primary and is not the primary one.
                break;
            } else {
                return "monitor: unknown word " + quoted(words[i]);
            }
        }
        if (m.monitor.primary) primary_line_ = line;
        lines_.emplace(handle, line);
        monitors_.push_back(std::move(m));
        return std::nullopt;
    }

    Problem graphics_capture(const std::vector<std::string_view>& words) {
        if (words.size() != 2 || (words[1] != "on" && words[1] != "off")) return "graphics-capture takes on or off";
        file_.graphics_capture = words[1] == "on";
        return std::nullopt;
    }

    Problem fps(const std::vector<std::string_view>& words) {
        if (words.size() < 2) return "fps: missing the number";
        if (words.size() > 2) return "fps: unexpected " + quoted(words[2]);
        // Read as a signed 64-bit number so that -5 or 5000 gets the message about the range
        // instead of being called not a number. A repeated fps line replaces the earlier one.
        const auto n = number<std::int64_t>(words[1]);
        if (!n) return "fps: " + quoted(words[1]) + " is not a number";
        if (*n < 1 || *n > kMaxFps) return "fps must be from 1 to " + std::to_string(kMaxFps);
        file_.fps = static_cast<std::uint32_t>(*n);
        return std::nullopt;
    }

    Problem capture_start_delay(const std::vector<std::string_view>& words) {
        if (words.size() != 2) return "capture-start-delay takes a number of milliseconds";
        const auto ms = number<std::int64_t>(words[1]);
        if (!ms) return "capture-start-delay: " + quoted(words[1]) + " is not a number";
        if (*ms < 0 || *ms > kMaxCaptureStartDelayMs)
            return "capture-start-delay must be from 0 to " + std::to_string(kMaxCaptureStartDelayMs);
        file_.capture_start_delay_ms = static_cast<std::uint32_t>(*ms);
        return std::nullopt;
    }

    // The count is a running total and not a switch: apply() removes the devices when it rises
    // above the last value seen.
    Problem device_lost(const std::vector<std::string_view>& words, std::size_t line) {
        if (words.size() != 3) return "device-lost takes an adapter index and a count";
        const auto index = number<std::uint32_t>(words[1]);
        if (!index) return "device-lost: the adapter " + quoted(words[1]) + " is not a number";
        const auto count = number<std::uint32_t>(words[2]);
        if (!count) return "device-lost: the count " + quoted(words[2]) + " is not a number";
        if (const auto seen = lost_lines_.find(*index); seen != lost_lines_.end()) {
            return "device-lost " + std::to_string(*index) + " is already on line " + std::to_string(seen->second);
        }
        lost_lines_.emplace(*index, line);
        file_.devices_lost[*index] = *count;
        return std::nullopt;
    }

    // Adapters may be listed after the monitors they drive, so references are checked at the end.
    sv::expected<MachineFile, ParseError> finish() {
        // The map is ordered by adapter index, so among several bad lines the lowest index is
        // reported, and ahead of bad monitors.
        for (const auto& [index, line] : lost_lines_) {
            if (index >= file_.machine.adapters.size()) {
                return sv::unexpected(ParseError{line, "device-lost: there is no adapter " + std::to_string(index)});
            }
        }
        for (auto& m : monitors_) {
            if (m.monitor.adapter >= file_.machine.adapters.size()) {
                return sv::unexpected(ParseError{
                    m.line, "monitor: there is no adapter " + std::to_string(m.monitor.adapter) +
                                (file_.machine.adapters.empty()
                                     ? std::string(" (the file lists none)")
                                     : " (the file lists " + std::to_string(file_.machine.adapters.size()) + ")")});
            }
            // Named after its handle, not its place: Windows keeps a display's name when
            // another one is unplugged, and display ids follow the name.
            m.monitor.device = ascii16("\\\\.\\DISPLAY" + std::to_string(m.monitor.handle));
            const std::string name = m.name.empty() ? "Simulated monitor " + std::to_string(m.monitor.handle) : m.name;
            // The path shares the device name with its monitor, and must be added before the next
            // line moves the monitor away. Taking the utf16 result unchecked is fine: monitor()
            // has tested a given name, and the default is ASCII.
            file_.machine.paths.push_back({m.monitor.device, *utf16(name), false, false});
            file_.machine.monitors.push_back(std::move(m.monitor));
        }
        // A member is not moved implicitly on return, so without std::move the whole description
        // would be copied.
        return std::move(file_);
    }

    MachineFile file_;
    std::vector<PendingMonitor> monitors_;
    std::map<std::int64_t, std::size_t> lines_;        // handle -> line
    std::map<std::uint32_t, std::size_t> lost_lines_;  // adapter index -> line
    // 0 means that no primary was seen, which works because lines count from 1.
    std::size_t primary_line_ = 0;
};

// The watched file, the machine's monitors as last applied and the compositor presenting them.
class Watcher {
public:
    Watcher() {
        // Every simulation the compositor reaches exists before this object, so it is
        // destroyed after this one has stopped the thread at exit.
        (void)displays_sim::machine();
        (void)graphics_capture_sim::counters();
        sim_duplication_machine_changed();
        std::int64_t counter = 0;
        (void)query_performance_counter(&counter);
    }
    // The thread must be joined before its members go; destroying a joinable std::thread would end
    // the program.
    ~Watcher() { stop(); }
    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;

    // On return the first version has been applied and the compositor runs. Calling it again
    // switches to another file and keeps the running thread.
    void watch(const std::filesystem::path& file) {
        std::lock_guard apply(apply_mutex_);
        {
            std::lock_guard lock(mutex_);
            file_ = file;
        }
        // Forgets the old content, so the file is applied even when its text equals that of the
        // one watched before.
        last_content_.reset();
        read_unreadable_ = false;
        check_file(true);
        std::unique_lock lock(mutex_);
        // Not joinable before the first start and after stop(), which takes the thread out;
        // watching can therefore begin again after a stop.
        if (!thread_.joinable()) {
            stopping_ = false;
            running_ = false;
            thread_ = std::thread([this] { run(); });
            // Once watching, the compositor is there by its name.
            wake_.wait(lock, [this] { return running_; });
        }
    }

    // Taking the thread out under the lock means that two callers cannot join the same one. The
    // join happens without the lock because run() needs mutex_ to notice the stop. With no thread
    // running it does nothing more.
    void stop() {
        std::thread thread;
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            thread.swap(thread_);
        }
        wake_.notify_all();
        if (thread.joinable()) thread.join();
    }

    Status status() {
        std::lock_guard lock(mutex_);
        return status_;
    }

private:
    void run() {
        set_current_thread_name("sim-compositor");
        using clock = std::chrono::steady_clock;
        // The time the last image was due; the next is due a period later, at the period of
        // the moment, so that a new rate applies from the next image.
        auto last_frame = clock::now();
        // Until the first image has gone out, one is due at once and not after a period.
        bool presented = false;
        auto next_poll = last_frame + kPollInterval;
        // Held throughout the loop except while waiting, reading the file and presenting.
        std::unique_lock lock(mutex_);
        // Set before this thread first asks for apply_mutex_, which watch() holds while it waits
        // for this flag; the other order would deadlock.
        running_ = true;
        wake_.notify_all();
        while (!stopping_) {
            const auto next_frame = presented ? last_frame + period_ : last_frame;
            // Sleeps until the image or the poll, whichever comes first. The result is true on a
            // stop alone, so timeouts fall through to the checks below.
            if (wake_.wait_until(lock, std::min(next_frame, next_poll), [this] { return stopping_; })) break;
            if (clock::now() >= next_poll) {
                // watch() takes apply_mutex_ and then mutex_, so holding mutex_ while asking for
                // apply_mutex_ could deadlock.
                lock.unlock();
                {
                    std::lock_guard apply(apply_mutex_);
                    check_file(false);
                }
                lock.lock();
                next_poll += kPollInterval;
                // Polls missed during a long delay are dropped, not made up for one after another.
                if (const auto now = clock::now(); next_poll <= now) next_poll = now + kPollInterval;
            }
            // Worked out again because the check of the file may just have changed period_.
            const auto due = presented ? last_frame + period_ : last_frame;
            if (clock::now() >= due) {
                // Presenting from a copy lets mutex_ go meanwhile, so status() and stop() do not
                // wait for the simulations.
                presenting_ = monitors_;
                lock.unlock();
                for (const MonitorHandle m : presenting_) {
                    (void)graphics_capture_sim::present(m);
                    desktop_duplication_sim::present(m);
                }
                lock.lock();
                // The schedule stays on its own grid; only a compositor that fell a whole
                // period behind (a stopped process) starts a new one rather than bursting.
                last_frame = due;
                presented = true;
                // With a period of 16 ms and an image due at 0, finishing at 5 leaves the next at
                // 16, while finishing at 20 moves the start to 20 and the next to 36.
                if (const auto now = clock::now(); last_frame + period_ <= now) last_frame = now;
            }
        }
    }

    // Under apply_mutex_. Reads the file and, when its content changed, applies it.
    void check_file(bool first) {
        // Copied so that mutex_ is not held during the reading.
        std::filesystem::path file;
        {
            std::lock_guard lock(mutex_);
            file = file_;
        }
        std::ifstream in(file, std::ios::binary);
        if (!in) {
            // Reports and counts a stretch of failed reads once, not at each poll; a successful
            // open arms the report again.
            if (!read_unreadable_) {
                std::fprintf(stderr, "simulated machine: %s: cannot be read\n", file.c_str());
                read_unreadable_ = true;
                count_refused();
            }
            // The first look must leave a definite machine even on failure, so the default one is
            // applied. Later failures keep what is there.
            if (first) apply(MachineFile{});
            return;
        }
        read_unreadable_ = false;
        std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (last_content_ && *last_content_ == content) return;
        // Stored before parsing, so a faulty version is reported and counted once and then ignored
        // until the text changes.
        last_content_ = content;
        auto parsed = parse(content);
        if (!parsed) {
            std::fprintf(stderr, "simulated machine: %s:%zu: %s\n", file.c_str(), parsed.error().line,
                         parsed.error().what.c_str());
            count_refused();
            if (first) apply(MachineFile{});
            return;
        }
        apply(std::move(*parsed));
        std::lock_guard lock(mutex_);
        // Raised after apply() has finished, so whoever sees the new count also finds that version
        // in place.
        ++status_.versions_applied;
    }

    void count_refused() {
        std::lock_guard lock(mutex_);
        ++status_.versions_refused;
    }

    // Runs under the caller's apply_mutex_. The new machine is set before vanished monitors are
    // unplugged and devices removed, so whoever reacts to a loss already finds the new state.
    void apply(MachineFile file) {
        // A copy taken before the machine is replaced; the loop below needs it to see which
        // monitors have gone.
        const auto before = displays_sim::machine();
        std::vector<MonitorHandle> handles;
        // Collected now because the next statement moves the machine out of file.
        for (const auto& m : file.machine.monitors) handles.push_back(m.handle);
        displays_sim::set_machine(std::move(file.machine));
        graphics_capture_sim::set_supported(file.graphics_capture);
        capture_start_delay_ms.store(file.capture_start_delay_ms, std::memory_order_relaxed);
        {
            std::lock_guard lock(mutex_);
            monitors_ = handles;
            // The division truncates: with nanosecond ticks, 60 images a second give a period of
            // 16666666 ns. The parser refuses a rate of 0, which would divide by zero here.
            period_ =
                std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::seconds(1)) / file.fps;
        }
        // An unplugged monitor's capture items close, as Windows closes them.
        for (const auto& m : before.monitors) {
            // Compares handles alone, so a monitor that was moved, resized or renamed keeps its
            // capture items.
            if (std::find(handles.begin(), handles.end(), m.handle) == handles.end()) {
                graphics_capture_sim::unplug(m.handle);
            }
        }
        // A new loss of an adapter's devices removes every device made on it so far, as a GPU
        // reset or a driver update does.
        for (const auto& [index, count] : file.devices_lost) {
            // An adapter not seen before starts at 0. Counts of 1, 1 and 2 in successive versions
            // remove devices at the first and the third.
            std::uint32_t& seen = devices_lost_[index];
            if (count > seen) {
                d3d11_device_sim::remove_devices_of_adapter(AdapterLuid{index + 1, 0}, DXGI_ERROR_DEVICE_RESET_CODE);
            }
            // Follows the count downwards too, so going from 2 to 0 and back to 1 is a new loss.
            seen = count;
        }
    }

    std::mutex apply_mutex_;  // one reading and applying at a time
    // Like the next two fields, this is guarded by apply_mutex_. It is empty until the watched
    // file has been read, and remembers faulty content as well.
    std::optional<std::string> last_content_;
    std::map<std::uint32_t, std::uint32_t> devices_lost_;  // adapter index -> losses applied
    bool read_unreadable_ = false;

    // Guards the fields below, except that the compositor thread reads presenting_ without it
    // while presenting.
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    bool running_ = false;  // the compositor has its name
    std::thread thread_;
    std::filesystem::path file_;
    std::vector<MonitorHandle> monitors_;
    std::vector<MonitorHandle> presenting_;  // the compositor's copy, kept to reuse its memory
    std::chrono::steady_clock::duration period_ = std::chrono::seconds(1) / 60;
    Status status_;
};

// Created on first use, so a program that never touches the watcher has no compositor thread.
Watcher& watcher() {
    static Watcher w;
    return w;
}

}  // namespace

// Uses a fresh Parser for each text and changes nothing in the simulations, so a description can
// be checked without being applied.
sv::expected<MachineFile, ParseError> parse(std::string_view text) { return Parser{}.run(text); }

void watch(const std::filesystem::path& file) { watcher().watch(file); }

void stop() { watcher().stop(); }

Status status() { return watcher().status(); }

// Blocks the calling thread for the delay of the machine applied last. Relaxed ordering is enough
// because the number stands alone and no other data is published through it.
void hold_capture_start() {
    const std::uint32_t ms = capture_start_delay_ms.load(std::memory_order_relaxed);
    if (ms != 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Callers arriving during the first call wait for it, so each returns with the file's first
// version already handled. Without the variable, or with an empty one, no watcher is started.
void load_from_environment_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        const char* file = std::getenv("SORVALA_SIM_MACHINE");
        if (file != nullptr && *file != '\0') watch(file);
    });
}

}  // namespace machine_file_sim
}  // namespace sv::platform
