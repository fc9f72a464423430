/*
 * Describes a simulated machine in a text file and checks it in three stages: the parser turns
 * text into a whole machine or one error with its line, a watcher applies later versions of the
 * file while the program runs, and a child process loads the file its environment names. The
 * watching tests read the count of applied versions, replace the file, wait for the count to rise
 * and then look at the result through the ordinary display, capture and duplication calls. The
 * simulators are shared by the whole process, so the fixture resets them around each test.
 */
#include "sv-platform/machine_file_sim.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "sim_test_support.hpp"
#include "sv-platform/d3d11_device.hpp"
#include "sv-platform/desktop_duplication.hpp"
#include "sv-platform/desktop_duplication_sim.hpp"
#include "sv-platform/displays.hpp"
#include "sv-platform/displays_sim.hpp"
#include "sv-platform/gpu.hpp"
#include "sv-platform/gpu_sim.hpp"
#include "sv-platform/graphics_capture.hpp"
#include "sv-platform/graphics_capture_sim.hpp"
#include "sv-platform/process_setup.hpp"

// POSIX leaves the declaration of this to the program; run_probe copies the child's environment
// from it.
extern char** environ;

namespace sv::platform::machine_file_tests {

using test_support::TempFolder;

// ---------------------------------------------------------------- parsing

struct ExpectedMonitor {
    MonitorHandle handle;
    // Edges, where the file gives x, y, width and height: "-800 -600 800 600" becomes {-800, -600,
    // 0, 0}.
    ScreenRect rect;
    bool primary;
    // An index into the file's adapters in the order they are listed, 0 when the monitor's line
    // names none.
    std::uint32_t adapter;
    std::u16string device;
    std::u16string friendly_name;
};

struct GoodFile {
    const char* what;
    const char* text;
    std::vector<std::u16string> adapters;
    std::vector<ExpectedMonitor> monitors;
    // The defaults of these last three fields are what a file that doesn't mention the setting
    // must give, so most cases leave them out.
    bool graphics_capture = true;
    std::uint32_t fps = 60;
    std::uint32_t capture_start_delay_ms = 0;
};

bool same_rect(const ScreenRect& a, const ScreenRect& b) {
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

TEST(SimMachineFile, GoodFilesMakeTheirMachine) {
    const GoodFile cases[] = {
        {"nothing at all", "", {}, {}},
        {"comments and blank lines only", "# a machine\n\n   \n\t# more\n", {}, {}},
        {"one monitor",
         "adapter Simulated GPU\nmonitor 7 0 0 1920 1080\n",
         {u"Simulated GPU"},
         {{7, {0, 0, 1920, 1080}, false, 0, u"\\\\.\\DISPLAY7", u"Simulated monitor 7"}}},
        {"settings", "graphics-capture off\nfps 240\n", {}, {}, false, 240},
        {"the last fps counts, and one is allowed", "fps 30\nfps 1\ngraphics-capture on\n", {}, {}, true, 1},
        {"a capture start held for 3 s", "capture-start-delay 3000\n", {}, {}, true, 60, 3000},
        {"the last delay counts, from 0 to a minute",
         "capture-start-delay 60000\ncapture-start-delay 0\n",
         {},
         {},
         true,
         60,
         0},
        {"adapters may follow their monitors",
         "monitor 3 -800 -600 800 600 adapter 1\nadapter A\nadapter B\n",
         {u"A", u"B"},
         {{3, {-800, -600, 0, 0}, false, 1, u"\\\\.\\DISPLAY3", u"Simulated monitor 3"}}},
        {"CRLF line ends and tabs",
         "adapter\tGPU\r\nmonitor\t5 0 0 640 480\tprimary\r\n",
         {u"GPU"},
         {{5, {0, 0, 640, 480}, true, 0, u"\\\\.\\DISPLAY5", u"Simulated monitor 5"}}},
    };
    // Sizes are asserted before the loops index into the lists, so a parser that returns too few
    // entries fails the case instead of reading past the end.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto parsed = machine_file_sim::parse(c.text);
        ASSERT_TRUE(parsed) << parsed.error().line << ": " << parsed.error().what;
        EXPECT_EQ(parsed->graphics_capture, c.graphics_capture);
        EXPECT_EQ(parsed->fps, c.fps);
        EXPECT_EQ(parsed->capture_start_delay_ms, c.capture_start_delay_ms);
        ASSERT_EQ(parsed->machine.adapters.size(), c.adapters.size());
        for (std::size_t i = 0; i < c.adapters.size(); ++i) {
            EXPECT_EQ(parsed->machine.adapters[i].description, c.adapters[i]);
            // Adapters are numbered from 1 by position, so the first has the LUID {1, 0} and the
            // second {2, 0}. The watching tests pass these same values to create_device to place a
            // device on a card of the file.
            EXPECT_EQ(parsed->machine.adapters[i].luid.low, i + 1);
            EXPECT_EQ(parsed->machine.adapters[i].luid.high, 0);
        }
        ASSERT_EQ(parsed->machine.monitors.size(), c.monitors.size());
        // Each monitor brings one display configuration path at the same index. The path repeats
        // the monitor's device name, and the friendly name is kept there and not on the monitor.
        ASSERT_EQ(parsed->machine.paths.size(), c.monitors.size());
        for (std::size_t i = 0; i < c.monitors.size(); ++i) {
            const auto& got = parsed->machine.monitors[i];
            const auto& want = c.monitors[i];
            EXPECT_EQ(got.handle, want.handle);
            EXPECT_TRUE(same_rect(got.rect, want.rect));
            EXPECT_EQ(got.primary, want.primary);
            EXPECT_EQ(got.adapter, want.adapter);
            EXPECT_EQ(got.device, want.device);
            EXPECT_EQ(got.dpi, std::optional<std::uint32_t>(96));
            EXPECT_TRUE(got.output5);
            EXPECT_EQ(parsed->machine.paths[i].source_gdi_name, want.device);
            EXPECT_EQ(parsed->machine.paths[i].friendly_name, want.friendly_name);
        }
    }
}

TEST(SimMachineFile, TwoCardsWithNamedMonitors) {
    // Runs of blanks inside a description or name shrink to one, blanks at the end go, and #
    // starts a comment anywhere on a line. A name takes the rest of its line, so it comes after
    // primary and adapter.
    const auto good = machine_file_sim::parse(
        "# two cards\n"
        "adapter   First   card  # the first\n"
        "adapter Second card\n"
        "monitor 16 0 0 1280 720 primary name Main  screen \n"
        "monitor 32 1280 0 800 600 adapter 1 name Città # a comment ends the name\n"
        "monitor 48 2080 0 640 480 adapter 0\n");
    ASSERT_TRUE(good) << good.error().what;
    const auto& m = good->machine;
    ASSERT_EQ(m.adapters.size(), 2u);
    EXPECT_EQ(m.adapters[0].description, u"First card");
    EXPECT_EQ(m.adapters[1].description, u"Second card");
    EXPECT_EQ(m.adapters[1].luid.low, 2u);
    ASSERT_EQ(m.monitors.size(), 3u);
    EXPECT_TRUE(m.monitors[0].primary);
    EXPECT_FALSE(m.monitors[1].primary);
    EXPECT_EQ(m.monitors[1].adapter, 1u);
    EXPECT_EQ(m.monitors[2].adapter, 0u);
    // 1280 plus 800 gives the right edge 2080, which is where the third monitor begins.
    EXPECT_TRUE(same_rect(m.monitors[1].rect, {1280, 0, 2080, 600}));
    EXPECT_EQ(m.monitors[2].device, u"\\\\.\\DISPLAY48");
    EXPECT_EQ(m.paths[0].friendly_name, u"Main screen");
    // The file is UTF-8 and the machine holds UTF-16: the two bytes of the accented letter become
    // the single unit 00E0.
    EXPECT_EQ(m.paths[1].friendly_name, u"Citt\u00e0");
    EXPECT_EQ(m.paths[2].friendly_name, u"Simulated monitor 48");
}

struct BadFile {
    const char* text;
    std::size_t line;
    const char* what;
};

// A file with a fault gives one error and no machine. Since adapters may follow their monitors, a
// wrong index is known only once the file is read, yet it is reported on the monitor's line. The
// rectangle case overflows 32 bits: 2147483000 plus 800 is more than 2147483647. A negative fps is
// read as a number and fails the range, while a negative loss count is refused as not being a
// number.
TEST(SimMachineFile, BadFilesSayWhereAndWhat) {
    const BadFile cases[] = {
        {"frobnicate 1\n", 1, "unknown word \"frobnicate\""},
        {"adapter A\n\n# c\nmonitors 1 0 0 10 10\n", 4, "unknown word \"monitors\""},
        {"adapter\n", 1, "adapter: missing the description"},
        {"adapter A\nmonitor\n", 2, "monitor: missing the handle"},
        {"adapter A\nmonitor 1 0 0 800\n", 2, "monitor: missing the height"},
        {"adapter A\nmonitor 1 0\n", 2, "monitor: missing the y"},
        {"adapter A\nmonitor 1 0 zero 800 600\n", 2, "monitor: the y \"zero\" is not a number"},
        {"adapter A\nmonitor 1.5 0 0 800 600\n", 2, "monitor: the handle \"1.5\" is not a number"},
        {"adapter A\nmonitor 0 0 0 800 600\n", 2, "monitor: the handle must be positive"},
        {"adapter A\nmonitor -4 0 0 800 600\n", 2, "monitor: the handle must be positive"},
        {"adapter A\nmonitor 1 0 0 -800 600\n", 2, "monitor: the width must be positive"},
        {"adapter A\nmonitor 1 0 0 800 0\n", 2, "monitor: the height must be positive"},
        {"adapter A\nmonitor 1 2147483000 0 800 600\n", 2,
         "monitor: the rectangle does not fit the desktop's coordinates"},
        {"adapter A\nmonitor 1 0 0 800 600\nmonitor 1 800 0 800 600\n", 3, "monitor 1 is already on line 2"},
        {"adapter A\nmonitor 1 0 0 800 600 primary\nmonitor 2 800 0 800 600 primary\n", 3,
         "monitor: a second primary (the first is on line 2)"},
        {"adapter A\nmonitor 1 0 0 800 600 primary primary\n", 2, "monitor: primary given twice"},
        {"adapter A\nmonitor 1 0 0 800 600 adapter\n", 2, "monitor: missing the adapter index"},
        {"adapter A\nmonitor 1 0 0 800 600 adapter one\n", 2, "monitor: the adapter \"one\" is not a number"},
        {"adapter A\nmonitor 1 0 0 800 600 name\n", 2, "monitor: missing the name"},
        {"adapter A\nmonitor 1 0 0 800 600 name \xff\xfe\n", 2, "monitor: the name is not UTF-8"},
        {"adapter A\nmonitor 1 0 0 800 600 big\n", 2, "monitor: unknown word \"big\""},
        {"adapter A\nmonitor 1 0 0 800 600 primary-not\n", 2, "monitor: unknown word \"primary-not\""},
        {"adapter A\nmonitor 1 0 0 800 600\nmonitor 2 800 0 800 600 adapter 1\n", 3,
         "monitor: there is no adapter 1 (the file lists 1)"},
        {"monitor 1 0 0 800 600\n", 1, "monitor: there is no adapter 0 (the file lists none)"},
        {"graphics-capture\n", 1, "graphics-capture takes on or off"},
        {"graphics-capture yes\n", 1, "graphics-capture takes on or off"},
        {"graphics-capture on off\n", 1, "graphics-capture takes on or off"},
        {"fps\n", 1, "fps: missing the number"},
        {"fps sixty\n", 1, "fps: \"sixty\" is not a number"},
        {"fps 0\n", 1, "fps must be from 1 to 240"},
        {"fps 241\n", 1, "fps must be from 1 to 240"},
        {"fps -5\n", 1, "fps must be from 1 to 240"},
        {"fps 60 70\n", 1, "fps: unexpected \"70\""},
        {"adapter A\ndevice-lost 0\n", 2, "device-lost takes an adapter index and a count"},
        {"adapter A\ndevice-lost zero 1\n", 2, "device-lost: the adapter \"zero\" is not a number"},
        {"adapter A\ndevice-lost 0 -1\n", 2, "device-lost: the count \"-1\" is not a number"},
        {"adapter A\ndevice-lost 0 1\ndevice-lost 0 2\n", 3, "device-lost 0 is already on line 2"},
        {"adapter A\ndevice-lost 1 1\n", 2, "device-lost: there is no adapter 1"},
        {"capture-start-delay\n", 1, "capture-start-delay takes a number of milliseconds"},
        {"capture-start-delay 5 6\n", 1, "capture-start-delay takes a number of milliseconds"},
        {"capture-start-delay soon\n", 1, "capture-start-delay: \"soon\" is not a number"},
        {"capture-start-delay -1\n", 1, "capture-start-delay must be from 0 to 60000"},
        {"capture-start-delay 60001\n", 1, "capture-start-delay must be from 0 to 60000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = machine_file_sim::parse(c.text);
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error().line, c.line);
        EXPECT_EQ(parsed.error().what, c.what);
    }
}

// ---------------------------------------------------------------- watching

bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    // A steady clock keeps a change of the system time from stretching or cutting the wait.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One last look after the deadline: the condition may have come true during the final sleep,
    // or the thread may have been held up past the limit without testing it.
    return condition();
}

// The port takes a plain function pointer, so the lambda captures nothing and gets the list
// through the void pointer. Returning true asks for the next monitor; false would cut the list
// short.
std::vector<MonitorHandle> enumerated() {
    std::vector<MonitorHandle> handles;
    enum_display_monitors(
        [](MonitorHandle h, void* list) {
            static_cast<std::vector<MonitorHandle>*>(list)->push_back(h);
            return true;
        },
        &handles);
    return handles;
}

// Looks the thread up by name. Linux keeps at most 15 characters of a thread name, and this one
// has 14, so it is compared whole.
bool compositor_thread_runs() { return test_support::thread_named_exists("sim-compositor"); }

// Counts how often a capture item reports that its monitor is gone. The count is atomic because
// the test polls it while the call may come from another thread.
class CountingClosed : public WgcClosedHandler {
public:
    HResult invoke() override {
        ++calls;
        return HR_OK;
    }
    std::atomic<int> calls{0};
};

// The shared starting machine: a primary at the origin and a smaller monitor to its right,
// covering x from 640 to 960. Tests take the second one away to see it unplugged.
constexpr const char* kTwoMonitors =
    "adapter Simulated GPU\n"
    "monitor 16 0 0 640 480 primary\n"
    "monitor 32 640 0 320 240 name Side\n";

class SimMachineWatch : public ::testing::Test {
protected:
    void SetUp() override {
        (void)increment_mta_usage();  // Graphics Capture is reached with COM joined
        // Clears what tests outside this fixture may have left in the shared simulators, so a
        // monitor seen later can only come from the file.
        displays_sim::reset();
        graphics_capture_sim::reset();
        desktop_duplication_sim::reset();
    }
    void TearDown() override {
        // The watcher stops first. Were it still running during the resets, it could apply a
        // version afterwards and hand the next test a machine it never asked for.
        machine_file_sim::stop();
        graphics_capture_sim::settle();
        graphics_capture_sim::reset();
        displays_sim::reset();
        desktop_duplication_sim::reset();
    }

    // As a test writing a new version should: whole, by a rename over the old one.
    void write(std::string_view text) {
        // The new text is written beside the file, in the same folder, so the rename stays within
        // one file system and swaps it in a single step. The watcher reads the old version or the
        // new one, never half of one, which could be refused as broken.
        const auto temporary = folder / "machine.txt.new";
        test_support::write_file(temporary, text);
        std::filesystem::rename(temporary, file);
    }
    // The count must be read before the new version is written. Read afterwards, it might already
    // include that version, and the wait would run its full five seconds for another that never
    // comes.
    bool applied_after(std::uint64_t versions) {
        return eventually([&] { return machine_file_sim::status().versions_applied > versions; });
    }

    TempFolder folder;
    // Built from folder, so it must stay declared after it: members are initialised in the order
    // of their declaration.
    std::filesystem::path file = folder / "machine.txt";
};

TEST_F(SimMachineWatch, LoadingShowsTheMachineAtOnce) {
    write(kTwoMonitors);
    machine_file_sim::watch(file);
    // No wait is needed here, because watch loads the file once itself before it returns; only
    // later versions come through polling.
    EXPECT_EQ(enumerated(), (std::vector<MonitorHandle>{16, 32}));
    MonitorInfoEx info;
    // As with the Windows call, the caller states the size of the structure before asking.
    info.size = MONITOR_INFO_EX_SIZE;
    ASSERT_TRUE(get_monitor_info(32, &info));
    EXPECT_EQ(info.monitor.left, 640);
    EXPECT_EQ(info.monitor.right, 960);
    // No flag is set because this monitor is not the primary.
    EXPECT_EQ(info.flags, 0u);
    EXPECT_EQ(std::u16string(info.device.data()), u"\\\\.\\DISPLAY32");
    std::uint32_t dpi_x = 0;
    std::uint32_t dpi_y = 0;
    ASSERT_TRUE(get_dpi_for_monitor(16, &dpi_x, &dpi_y));
    EXPECT_EQ(dpi_x, 96u);
    std::array<char16_t, 64> friendly{};
    // Target 1 is the second monitor of the file, counted from 0, so the name is the one given on
    // its line.
    ASSERT_EQ(display_config_target_name({0x1234, 0}, 1, &friendly), DISPLAY_CONFIG_SUCCESS);
    EXPECT_EQ(std::u16string(friendly.data()), u"Side");
    EXPECT_TRUE(compositor_thread_runs());
    machine_file_sim::stop();
    // Checked straight after stop, so the compositor's thread must have ended by the time stop
    // returns and not some time later.
    EXPECT_FALSE(compositor_thread_runs());
}

TEST_F(SimMachineWatch, AMonitorLeavingTheFileIsUnpluggedAndANewOneAppears) {
    write(kTwoMonitors);
    machine_file_sim::watch(file);
    // A capture item on the side monitor, listening for Closed.
    auto gpu = gpu_sim::create_device("Simulated GPU", {1, 0});
    WgcItem* item = nullptr;
    ASSERT_EQ(wgc_create_item_for_monitor(32, &item), HR_OK);
    // Held by shared pointer, so the test can still read the count after handing the handler to
    // the item.
    auto closed = std::make_shared<CountingClosed>();
    WgcEventToken token = 0;
    ASSERT_EQ(wgc_item_add_closed(item, closed, &token), HR_OK);
    // The monitor that stays gets an item and a handler too, to show that a new version closes
    // only the items of monitors that left.
    WgcItem* main_item = nullptr;
    ASSERT_EQ(wgc_create_item_for_monitor(16, &main_item), HR_OK);
    auto main_closed = std::make_shared<CountingClosed>();
    WgcEventToken main_token = 0;
    ASSERT_EQ(wgc_item_add_closed(main_item, main_closed, &main_token), HR_OK);

    // Read once and used for both rewrites: the first must bring the count above this value, the
    // second above one more.
    const auto versions = machine_file_sim::status().versions_applied;
    write("adapter Simulated GPU\nmonitor 16 0 0 640 480 primary\n");
    ASSERT_TRUE(applied_after(versions));
    // Waited for separately, since the version may be counted as applied before the handler has
    // been called.
    EXPECT_TRUE(eventually([&] { return closed->calls.load() == 1; }));
    EXPECT_EQ(enumerated(), (std::vector<MonitorHandle>{16}));
    WgcItem* gone = nullptr;
    // The item made earlier still exists, but the handle no longer names a monitor, so a new item
    // is refused.
    EXPECT_EQ(wgc_create_item_for_monitor(32, &gone), HR_INVALID_ARG);

    write("adapter Simulated GPU\nmonitor 16 0 0 640 480 primary\nmonitor 48 640 0 800 600\n");
    ASSERT_TRUE(applied_after(versions + 1));
    EXPECT_EQ(enumerated(), (std::vector<MonitorHandle>{16, 48}));
    MonitorInfoEx info;
    info.size = MONITOR_INFO_EX_SIZE;
    ASSERT_TRUE(get_monitor_info(48, &info));
    EXPECT_EQ(std::u16string(info.device.data()), u"\\\\.\\DISPLAY48");
    // Lets outstanding events finish before the totals are read; a second Closed, or one for the
    // wrong monitor, would otherwise arrive too late to be noticed.
    graphics_capture_sim::settle();
    EXPECT_EQ(closed->calls.load(), 1);
    EXPECT_EQ(main_closed->calls.load(), 0);  // the monitor that stayed keeps its items

    // Handlers come off while their items still exist; then the items are released, and the device
    // goes last.
    EXPECT_EQ(wgc_item_remove_closed(item, token), HR_OK);
    EXPECT_EQ(wgc_item_remove_closed(main_item, main_token), HR_OK);
    wgc_release(item);
    wgc_release(main_item);
    gpu_release(gpu.context);
    gpu_release(gpu.device);
}

// A new version whose loss count of a card went up removes every device made on that card so
// far, as a GPU reset does; devices of other cards, and ones made afterwards, work.
TEST_F(SimMachineWatch, ACardsLossCountGoingUpRemovesItsDevices) {
    // The first version states a count of 0, which gives the next one something to rise from. Both
    // cards are present throughout, so only the count differs.
    write("adapter One\nadapter Two\ndevice-lost 0 0\nmonitor 16 0 0 640 480 primary\n");
    machine_file_sim::watch(file);
    // The LUID ties each device to a card by its position in the file: {1, 0} is adapter 0, the
    // one whose count will rise, and {2, 0} is adapter 1.
    auto on_first = gpu_sim::create_device("One", {1, 0});
    auto on_second = gpu_sim::create_device("Two", {2, 0});
    const auto versions = machine_file_sim::status().versions_applied;
    write("adapter One\nadapter Two\ndevice-lost 0 1\nmonitor 16 0 0 640 480 primary\n");
    ASSERT_TRUE(applied_after(versions));
    EXPECT_EQ(d3d11_device_removed_reason(on_first.device), DXGI_ERROR_DEVICE_RESET_CODE);
    EXPECT_EQ(d3d11_device_removed_reason(on_second.device), HR_OK);
    // Made after the loss, so it must work, and it must survive the next version, which repeats
    // the count of 1 and changes only the monitor's size. Losing it would mean that the count was
    // taken as an order on each load and not compared with the last one.
    auto later = gpu_sim::create_device("One", {1, 0});
    // The same count again, or another line changing, removes nothing more.
    write("adapter One\nadapter Two\ndevice-lost 0 1\nmonitor 16 0 0 800 600 primary\n");
    ASSERT_TRUE(applied_after(versions + 1));
    EXPECT_EQ(d3d11_device_removed_reason(later.device), HR_OK);
    for (auto* d : {&on_first, &on_second, &later}) {
        gpu_release(d->context);
        gpu_release(d->device);
    }
}

TEST_F(SimMachineWatch, ABrokenRewriteKeepsTheMachineUntilAGoodOne) {
    write(kTwoMonitors);
    machine_file_sim::watch(file);
    const auto before = machine_file_sim::status();
    ::testing::internal::CaptureStderr();
    write("adapter Simulated GPU\nmonitor 16 0 0 640 480 primary\nfps 500\n");
    // The outcome is kept and asserted after the capture has ended. An ASSERT that returned before
    // that would leave stderr captured for the tests that follow.
    const bool refused =
        eventually([&] { return machine_file_sim::status().versions_refused > before.versions_refused; });
    const std::string told = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(refused);
    EXPECT_EQ(told, "simulated machine: " + file.string() + ":3: fps must be from 1 to 240\n");
    EXPECT_EQ(enumerated(), (std::vector<MonitorHandle>{16, 32}));
    EXPECT_EQ(machine_file_sim::status().versions_applied, before.versions_applied);
    // The same broken content is not told again; a good one applies.
    write("adapter Simulated GPU\nmonitor 16 0 0 640 480 primary\n");
    ASSERT_TRUE(applied_after(before.versions_applied));
    EXPECT_EQ(enumerated(), (std::vector<MonitorHandle>{16}));
    // The broken file may have been polled several times before it was replaced, yet it counts as
    // one refusal.
    EXPECT_EQ(machine_file_sim::status().versions_refused, before.versions_refused + 1);
}

TEST_F(SimMachineWatch, ABrokenFileAtFirstLoadGivesAnEmptyMachine) {
    // A machine is put in place beforehand, so an empty one afterwards shows that the failed first
    // load cleared it. This differs from a failed rewrite, which keeps the machine it finds.
    displays_sim::SimMachine old;
    old.adapters = {{u"Old", {1, 0}, false}};
    old.monitors = {displays_sim::SimMonitor{}};
    old.monitors[0].handle = 99;
    displays_sim::set_machine(old);
    write("adapter A\nmonitor 1 0 0 800 600 adapter 2\n");
    ::testing::internal::CaptureStderr();
    // The first load happens inside this call, so its message has already been written when the
    // capture ends on the next line.
    machine_file_sim::watch(file);
    const std::string told = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(told, "simulated machine: " + file.string() + ":2: monitor: there is no adapter 2 (the file lists 1)\n");
    EXPECT_TRUE(enumerated().empty());
    EXPECT_TRUE(displays_sim::machine().adapters.empty());
}

TEST_F(SimMachineWatch, AFileThatIsNotThereYetIsLoadedOnceWritten) {
    ::testing::internal::CaptureStderr();
    machine_file_sim::watch(file);
    const std::string told = ::testing::internal::GetCapturedStderr();
    // There is no content to point into, so the message has no line number, unlike those for a
    // broken file.
    EXPECT_EQ(told, "simulated machine: " + file.string() + ": cannot be read\n");
    EXPECT_TRUE(enumerated().empty());
    // Read after the first load failed, so the wait below doesn't depend on whether that attempt
    // was counted.
    const auto versions = machine_file_sim::status().versions_applied;
    write("adapter A\nmonitor 4 0 0 64 64\n");
    ASSERT_TRUE(applied_after(versions));
    EXPECT_EQ(enumerated(), (std::vector<MonitorHandle>{4}));
}

// What counts is the content: a new time alone changes nothing, and a new content shows even
// with the time and size of the version before.
TEST_F(SimMachineWatch, TheContentDecidesNotTheTime) {
    write("adapter A\nmonitor 4 0 0 64 64\n");
    machine_file_sim::watch(file);
    const auto written = std::filesystem::last_write_time(file);
    const auto versions = machine_file_sim::status().versions_applied;
    write("adapter A\nmonitor 4 0 0 64 64\n");
    // Moves the time five seconds on without touching the content, so a watcher that compared
    // times would apply the file again.
    std::filesystem::last_write_time(file, written + std::chrono::seconds(5));
    // That nothing happens cannot be waited for by condition, so the test sleeps through several
    // polls and then checks that the count has not moved.
    std::this_thread::sleep_for(std::chrono::milliseconds(350));  // three polls at least
    EXPECT_EQ(machine_file_sim::status().versions_applied, versions);
    write("adapter A\nmonitor 5 0 0 64 64\n");  // same size, and the time last seen
    std::filesystem::last_write_time(file, written + std::chrono::seconds(5));
    ASSERT_TRUE(applied_after(versions));
    EXPECT_EQ(enumerated(), (std::vector<MonitorHandle>{5}));
}

TEST_F(SimMachineWatch, SettingsChangesApply) {
    write("adapter A\nmonitor 1 0 0 64 64\ngraphics-capture off\n");
    machine_file_sim::watch(file);
    // Starts as the opposite of the expected answer, so the check fails if the call leaves it
    // unwritten. The second call likewise starts from the false left by the first.
    bool supported = true;
    ASSERT_EQ(wgc_is_supported(&supported), HR_OK);
    EXPECT_FALSE(supported);
    const auto versions = machine_file_sim::status().versions_applied;
    write("adapter A\nmonitor 1 0 0 64 64\ngraphics-capture on\n");
    ASSERT_TRUE(applied_after(versions));
    ASSERT_EQ(wgc_is_supported(&supported), HR_OK);
    EXPECT_TRUE(supported);
}

// A duplication of the machine's output through the DXGI calls the program makes.
class Duplicated {
public:
    // Goes through the outputs of each adapter until one shows the wanted monitor; a set output_
    // ends both loops. Outputs and adapters are released as the walk passes them, the matching one
    // included, because output_ holds its own reference. With no factory or no match, nothing is
    // duplicated and the result stays HR_FAIL.
    Duplicated(MonitorHandle monitor, D3d11Device* device) : device_(device) {
        DxgiFactory* factory = nullptr;
        if (dxgi_create_factory(&factory) != HR_OK) return;
        DxgiAdapter* adapter = nullptr;
        for (std::uint32_t a = 0; output_ == nullptr && dxgi_enum_adapters(factory, a, &adapter) == HR_OK; ++a) {
            DxgiOutput* output = nullptr;
            for (std::uint32_t o = 0; output_ == nullptr && dxgi_enum_outputs(adapter, o, &output) == HR_OK; ++o) {
                DxgiOutputDesc desc;
                if (dxgi_output_desc(output, &desc) == HR_OK && desc.monitor == monitor) {
                    (void)dxgi_output1(output, &output_);
                }
                dxgi_release(output);
            }
            dxgi_release(adapter);
        }
        dxgi_release(factory);
        if (output_ != nullptr) result_ = dxgi_duplicate_output(output_, device_, &duplication_);
    }
    ~Duplicated() {
        dxgi_release(duplication_);
        dxgi_release(output_);
    }
    // A copy would hold the same two pointers, and both destructors would then release them.
    Duplicated(const Duplicated&) = delete;
    Duplicated& operator=(const Duplicated&) = delete;

    HResult result() const { return result_; }
    // Duplicates the same output once more, giving the old duplication up first. The pointer is
    // cleared before the new attempt, so if that fails the destructor doesn't release the old one
    // a second time. It needs an output found by the constructor.
    HResult again() {
        dxgi_release(duplication_);
        duplication_ = nullptr;
        return dxgi_duplicate_output(output_, device_, &duplication_);
    }
    // One acquisition; on success the frame stamped into its image.
    HResult acquire(std::uint32_t timeout_ms, std::uint64_t* frame) {
        // On failure or timeout it returns before anything is held and leaves *frame as it was. On
        // success the pixels are read out before the texture and resource are released, and the
        // frame is handed back last, since DXGI wants it released before the next one is acquired.
        DxgiFrameInfo info;
        DxgiResource* resource = nullptr;
        const HResult hr = dxgi_acquire_next_frame(duplication_, timeout_ms, &info, &resource);
        if (hr != HR_OK) return hr;
        D3d11Texture* texture = nullptr;
        (void)dxgi_resource_texture(resource, &texture);
        const auto pixels = gpu_sim::read_pixels(texture);
        *frame = displays_sim::picture_frame(pixels.data(), gpu_sim::describe(texture).width);
        gpu_release(texture);
        dxgi_release(resource);
        (void)dxgi_release_frame(duplication_);
        return HR_OK;
    }

private:
    // Borrowed, never released here, so the device must outlive this object; the tests close the
    // object's scope before they release the device.
    D3d11Device* device_;
    DxgiOutput1* output_ = nullptr;
    DxgiOutputDuplication* duplication_ = nullptr;
    HResult result_ = HR_FAIL;
};

// A capture-start-delay holds every Graphics Capture session start and every duplication of an
// output that long; a version without it lets the next starts answer at once.
TEST_F(SimMachineWatch, ACaptureStartDelayHoldsEveryCaptureStart) {
    using Clock = std::chrono::steady_clock;
    write("adapter Simulated GPU\nmonitor 8 0 0 64 64\ncapture-start-delay 300\n");
    machine_file_sim::watch(file);
    auto gpu = gpu_sim::create_device("Simulated GPU", {1, 0});
    WinrtDevice* winrt = graphics_capture_sim::create_winrt_device(gpu.device);
    ASSERT_NE(winrt, nullptr);
    // How long a Graphics Capture session start and a duplication of the monitor take.
    const auto wgc_start = [&] {
        // Item, pool and session are made before the clock starts, so the time measured is that of
        // the start call alone and a delay anywhere else would not count.
        WgcItem* item = nullptr;
        WgcFramePool* pool = nullptr;
        WgcSession* session = nullptr;
        EXPECT_EQ(wgc_create_item_for_monitor(8, &item), HR_OK);
        EXPECT_EQ(wgc_create_free_threaded_pool(winrt, WGC_PIXEL_FORMAT_B8G8R8A8, 2, {64, 64}, &pool), HR_OK);
        EXPECT_EQ(wgc_pool_create_session(pool, item, &session), HR_OK);
        const auto began = Clock::now();
        EXPECT_EQ(wgc_session_start(session), HR_OK);
        const auto took = Clock::now() - began;
        (void)wgc_close(session);
        // Frames the compositor queued meanwhile hold the pool until taken.
        for (WgcFrame* frame = nullptr; wgc_pool_try_get_next_frame(pool, &frame) == HR_OK && frame != nullptr;) {
            (void)wgc_close(frame);
            wgc_release(frame);
        }
        (void)wgc_close(pool);
        // Session and pool are closed by now, and these calls only drop the test's references. The
        // lambda runs more than once, so whatever it kept would pile up.
        wgc_release(session);
        wgc_release(pool);
        wgc_release(item);
        return took;
    };
    const auto duplication = [&] {
        // The clock also covers the search for the output, which does no harm: the held case
        // checks only a minimum, and the later one is compared with a time measured the same way.
        const auto began = Clock::now();
        Duplicated duplicated(8, gpu.device);
        EXPECT_EQ(duplicated.result(), HR_OK);
        return Clock::now() - began;
    };
    const auto held_wgc = wgc_start();
    const auto held_dxgi = duplication();
    EXPECT_GE(held_wgc, std::chrono::milliseconds(300));
    EXPECT_GE(held_dxgi, std::chrono::milliseconds(300));

    const auto versions = machine_file_sim::status().versions_applied;
    write("adapter Simulated GPU\nmonitor 8 0 0 64 64\n");
    ASSERT_TRUE(applied_after(versions));
    // Compared with the held time and not with a fixed limit, so a slow machine, which stretches
    // both, doesn't fail the test.
    EXPECT_LT(wgc_start(), held_wgc);
    EXPECT_LT(duplication(), held_dxgi);
    wgc_release(winrt);
    gpu_release(gpu.context);
    gpu_release(gpu.device);
}

TEST_F(SimMachineWatch, AnUnpluggedMonitorsDuplicationLosesAccessAtOnce) {
    // Its only monitor: once it is gone no image wakes the waiting acquisition.
    write("adapter Simulated GPU\nmonitor 32 0 0 320 240\n");
    machine_file_sim::watch(file);
    auto gpu = gpu_sim::create_device("Simulated GPU", {1, 0});
    {
        // The inner scope ends the duplication before the device it borrows is released.
        Duplicated side(32, gpu.device);
        ASSERT_EQ(side.result(), HR_OK);
        std::uint64_t frame = 0;
        // Takes the first image, so the thread below starts from a duplication known to work and
        // then has to wait for later ones.
        ASSERT_EQ(side.acquire(1000, &frame), HR_OK);
        HResult waited = HR_OK;
        std::chrono::steady_clock::duration took{};
        // The file changes while an acquisition waits far longer than the watcher needs.
        std::thread waiter([&] {
            // The loop takes images still arriving before the monitor goes and stops at the first
            // result that is not HR_OK. Until the join only this thread uses side, waited and
            // took, so they need no lock; the join makes its writes visible to the test.
            std::uint64_t f = 0;
            const auto start = std::chrono::steady_clock::now();
            for (int i = 0; i < 1000; ++i) {
                waited = side.acquire(10'000, &f);
                if (waited != HR_OK) break;
            }
            took = std::chrono::steady_clock::now() - start;
        });
        write("adapter Simulated GPU\n");
        waiter.join();
        // Losing access has to wake the call. Were it left to its timeout of 10 seconds, it would
        // return another code and also miss the 5-second limit below.
        EXPECT_EQ(waited, DXGI_ERROR_ACCESS_LOST_CODE);
        EXPECT_LT(took, std::chrono::seconds(5));
        // Duplicating it again finds nothing to duplicate.
        EXPECT_EQ(side.again(), DXGI_ERROR_NOT_FOUND_CODE);
    }
    gpu_release(gpu.context);
    gpu_release(gpu.device);
}

struct RateCase {
    // The faster rate gets the shorter span, so both cases watch a similar number of frames: 50
    // per second over 1 s is 50, and 120 over 0.5 s is 60.
    std::uint32_t fps;
    std::chrono::milliseconds span;
};

TEST_F(SimMachineWatch, TheCompositorPresentsAtTheFilesRate) {
    // Starts at 1 fps, so each case is a real change of the file and the new rate must reach a
    // compositor that is already running.
    write("adapter Simulated GPU\nmonitor 16 0 0 64 64\nmonitor 32 64 0 64 64\nfps 1\n");
    machine_file_sim::watch(file);
    auto gpu = gpu_sim::create_device("Simulated GPU", {1, 0});
    const RateCase cases[] = {{50, std::chrono::milliseconds(1000)}, {120, std::chrono::milliseconds(500)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fps);
        const auto versions = machine_file_sim::status().versions_applied;
        write("adapter Simulated GPU\nmonitor 16 0 0 64 64\nmonitor 32 64 0 64 64\nfps " + std::to_string(c.fps) +
              "\n");
        ASSERT_TRUE(applied_after(versions));
        for (const MonitorHandle monitor : {MonitorHandle{16}, MonitorHandle{32}}) {
            Duplicated d(monitor, gpu.device);
            ASSERT_EQ(d.result(), HR_OK);
            std::uint64_t first = 0;
            // The stamp in the first image is the starting point; what was presented before it
            // doesn't enter the count.
            ASSERT_EQ(d.acquire(1000, &first), HR_OK);
            const auto start = std::chrono::steady_clock::now();
            std::uint64_t last = first;
            while (std::chrono::steady_clock::now() - start < c.span) {
                std::uint64_t f = 0;
                // An acquisition that times out just leaves the last stamp standing. The rate
                // comes from the difference of the stamps and not from counting successes, so
                // images the test was too slow to take still count as presented.
                if (d.acquire(200, &f) == HR_OK) last = f;
            }
            // Measured again after the loop, because the last acquisition can run up to 200 ms
            // past the span and would otherwise make the rate look too high.
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            const double rate = static_cast<double>(last - first) / seconds;
            // Wide: the machine is shared and the build sanitised; a stalled or doubled
            // compositor is still far outside.
            EXPECT_GT(rate, c.fps * 0.5) << "monitor " << monitor;
            // For 50 fps the accepted range is between 25 and 75, so a doubled rate of 100 falls
            // outside it.
            EXPECT_LT(rate, c.fps * 1.5) << "monitor " << monitor;
        }
    }
    gpu_release(gpu.context);
    gpu_release(gpu.device);
}

TEST_F(SimMachineWatch, GraphicsCaptureSessionsGetTheCompositorsFrames) {
    write("adapter Simulated GPU\nmonitor 16 0 0 64 32\nfps 100\n");
    machine_file_sim::watch(file);
    auto gpu = gpu_sim::create_device("Simulated GPU", {1, 0});
    WinrtDevice* winrt = graphics_capture_sim::create_winrt_device(gpu.device);
    WgcItem* item = nullptr;
    ASSERT_EQ(wgc_create_item_for_monitor(16, &item), HR_OK);
    WgcFramePool* pool = nullptr;
    // Two buffers of exactly the monitor's size, so each frame's texture can be compared with the
    // whole picture, with no border or scaling.
    ASSERT_EQ(wgc_create_free_threaded_pool(winrt, WGC_PIXEL_FORMAT_B8G8R8A8, 2, {64, 32}, &pool), HR_OK);
    WgcSession* session = nullptr;
    ASSERT_EQ(wgc_pool_create_session(pool, item, &session), HR_OK);
    ASSERT_EQ(wgc_session_start(session), HR_OK);
    // Taking and closing frames as they come; each shows the monitor's picture.
    int taken = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Ends after ten frames or five seconds, so a compositor that sends nothing fails the count
    // below instead of hanging the test.
    while (taken < 10 && std::chrono::steady_clock::now() < deadline) {
        WgcFrame* frame = nullptr;
        ASSERT_EQ(wgc_pool_try_get_next_frame(pool, &frame), HR_OK);
        // No frame yet is a success with a null frame, not an error, so the loop rests briefly and
        // asks again.
        if (frame == nullptr) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            continue;
        }
        D3d11Texture* texture = nullptr;
        ASSERT_EQ(wgc_frame_texture(frame, &texture), HR_OK);
        const auto pixels = gpu_sim::read_pixels(texture);
        // The frame number is read out of the image, and the picture for monitor 16 with that
        // number is then drawn afresh to compare each pixel. This catches an image of another
        // monitor or a mix of two frames without knowing in advance which frame comes.
        const std::uint64_t stamp = displays_sim::picture_frame(pixels.data(), 64);
        EXPECT_EQ(pixels, displays_sim::picture(16, 64, 32, stamp));
        // The texture is let go before its frame is closed. Closing gives the buffer back to the
        // pool; with only two buffers, frames kept open would soon leave the compositor none to
        // fill.
        gpu_release(texture);
        (void)wgc_close(frame);
        wgc_release(frame);
        ++taken;
    }
    EXPECT_EQ(taken, 10);
    (void)wgc_close(session);
    (void)wgc_close(pool);
    wgc_release(session);
    wgc_release(pool);
    wgc_release(item);
    wgc_release(winrt);
    gpu_release(gpu.context);
    gpu_release(gpu.device);
}

// ---------------------------------------------------------------- another process

struct ProbeRun {
    // Stays -1 when the probe could not be started, was killed at the deadline or was ended by a
    // signal. Real exit codes run from 0 to 255, so the two cannot be confused.
    int status = -1;
    std::string out;
    std::string err;
};

// Runs the probe program with a chosen machine file and collects its exit code and both outputs.
// No value leaves the variable out of the child's environment, while an empty text sets it to
// nothing; the cases below need both.
ProbeRun run_probe(const TempFolder& folder, const std::optional<std::string>& machine_file) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        // Drops an inherited value, so a machine file set for the test run itself doesn't reach
        // the child. The prefix includes the equals sign, so variables with longer names are kept.
        if (std::string_view(*e).rfind("SORVALA_SIM_MACHINE=", 0) != 0) env.emplace_back(*e);
    }
    if (machine_file) env.push_back("SORVALA_SIM_MACHINE=" + *machine_file);
    std::vector<char*> envp;
    // These pointers lead into the strings of env, so nothing may be added to env from here on:
    // growing it could move the strings and leave the pointers stale.
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string out_path = (folder / "probe.out").string();
    const std::string err_path = (folder / "probe.err").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Both outputs go to files and not to pipes: a pipe that nobody reads while the parent waits
    // could fill up and block the child.
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The argument list takes pointers to writable characters, which a literal cannot give, so the
    // path is copied into an array.
    char program[] = SV_SIM_MACHINE_PROBE;
    char* argv[] = {program, nullptr};
    pid_t pid = 0;
    ProbeRun run;
    const int spawned = ::posix_spawn(&pid, program, &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return run;
    // Bounded: a probe whose exit hung on the compositor is killed and fails the test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int status = 0;
    // With WNOHANG the call returns 0 while the child is still running; its process number or an
    // error ends the loop.
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            // The child was killed and then waited for, so no zombie remains. The run goes back
            // with status -1 and empty outputs, which fails the test's checks.
            return run;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = test_support::read_file(out_path);
    run.err = test_support::read_file(err_path);
    return run;
}

// Needs a fresh process: other tests here have already called the ports, so a load on the very
// first call can be seen only in a child that has made none.
TEST(SimMachineFileProcess, TheEnvironmentsFileLoadsOnTheFirstPortCall) {
    TempFolder folder;
    const auto good = folder / "good.txt";
    test_support::write_file(good, "adapter GPU\nmonitor 5 0 0 800 600 primary\nmonitor 9 800 0 1024 768\n");
    const auto broken = folder / "broken.txt";
    test_support::write_file(broken, "adapter GPU\nmonitor 5 0 0 800 600 sideways\n");
    struct Case {
        const char* what;
        std::optional<std::string> file;
        std::string out;
        std::string err;
    };
    // The probe prints edges, so "800 0 1024 768" in the file comes out with right edge 1824. A
    // broken file still gives "compositor yes", since the file is being watched although its
    // machine is empty; an unset or empty variable starts no compositor at all.
    const Case cases[] = {
        {"unset", std::nullopt, "before 0\ncompositor no\n", ""},
        {"empty", std::string(), "before 0\ncompositor no\n", ""},
        {"a machine", good.string(),
         "before 0\nmonitor 5 0 0 800 600 \\\\.\\DISPLAY5 primary\nmonitor 9 800 0 1824 768 \\\\.\\DISPLAY9\n"
         "compositor yes\n",
         ""},
        {"a broken file", broken.string(), "before 0\ncompositor yes\n",
         "simulated machine: " + broken.string() + ":2: monitor: unknown word \"sideways\"\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto run = run_probe(folder, c.file);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err, c.err);
    }
}

}  // namespace sv::platform::machine_file_tests
