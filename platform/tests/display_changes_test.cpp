// The simulated display-change watch: a new machine whose monitors differ (a mode, a monitor
// come or gone, a new primary) calls every watch; one whose monitors stay as they were calls
// none; a watch destroyed is called no more.
#include "sv-platform/display_changes.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "sv-platform/displays_sim.hpp"

namespace sv::platform {
namespace {

// The rectangle holds edges, not sizes: x 1280 with width 800 gives right 2080. The device name
// gets one character, '0' plus the handle, so a handle must be from 0 to 9 to give a digit.
displays_sim::SimMonitor monitor(MonitorHandle handle, std::int32_t x, std::int32_t width, std::int32_t height,
                                 bool primary) {
    displays_sim::SimMonitor m;
    m.handle = handle;
    m.device = u"\\\\.\\DISPLAY" + std::u16string(1, static_cast<char16_t>(u'0' + handle));
    m.rect = {x, 0, x + width, height};
    m.primary = primary;
    return m;
}

displays_sim::SimMachine machine_of(std::vector<displays_sim::SimMonitor> monitors) {
    displays_sim::SimMachine m;
    m.monitors = std::move(monitors);
    m.adapters = {{u"GPU", {1, 0}, false}};
    return m;
}

TEST(SimDisplayChanges, ChangedMonitorsCallEveryWatchAndUnchangedOnesNone) {
    // The machine is set before either watch exists, so it is the state the first step is compared
    // with and causes no call itself.
    displays_sim::set_machine(machine_of({monitor(1, 0, 640, 360, true)}));
    std::atomic<int> first{0};
    std::atomic<int> second{0};
    auto a = watch_display_changes([&] { ++first; });
    // This callback throws after counting. Its total must still keep step with the first one's, so
    // an exception neither reaches set_machine's caller nor ends the watch.
    auto b = watch_display_changes([&] {
        ++second;
        throw std::runtime_error("dropped at the edge");
    });
    ASSERT_TRUE(a && b);

    struct Step {
        const char* what;
        displays_sim::SimMachine machine;
        // A running total over the steps so far, because each machine is compared with the one set
        // just before it.
        int calls_after;
    };
    displays_sim::SimMachine other_paths = machine_of({monitor(1, 0, 640, 360, true)});
    other_paths.paths = {{u"\\\\.\\DISPLAY1", u"Renamed", false, false}};
    const Step steps[] = {
        {"the same monitors again", machine_of({monitor(1, 0, 640, 360, true)}), 0},
        {"only the display configuration's names", other_paths, 0},
        {"a new mode", machine_of({monitor(1, 0, 1280, 720, true)}), 1},
        {"a monitor comes", machine_of({monitor(1, 0, 1280, 720, true), monitor(2, 1280, 800, 600, false)}), 2},
        {"the primary moves", machine_of({monitor(1, 0, 1280, 720, false), monitor(2, 1280, 800, 600, true)}), 3},
        {"a monitor goes", machine_of({monitor(2, 1280, 800, 600, true)}), 4},
    };
    for (const Step& s : steps) {
        // The counters are read with no wait, so the callbacks must have run by the time
        // set_machine returns.
        displays_sim::set_machine(s.machine);
        EXPECT_EQ(first.load(), s.calls_after) << s.what;
        EXPECT_EQ(second.load(), s.calls_after) << s.what;
    }

    // The arrow reaches the watch held inside the result and destroys it. From here the totals
    // part: first stays at 4, second goes to 5.
    a->reset();
    displays_sim::set_machine(machine_of({monitor(3, 0, 640, 480, true)}));
    EXPECT_EQ(first.load(), 4) << "a watch gone is not called";
    EXPECT_EQ(second.load(), 5);
    b->reset();
    displays_sim::reset();
}

TEST(SimDisplayChanges, AnEmptyCallbackIsRefused) { EXPECT_FALSE(watch_display_changes({})); }

}  // namespace
}  // namespace sv::platform
