/*
 * Checks how monitors become a list of displays, and how a cache keeps that list. For the listing,
 * a test hands the simulation a machine, calls list_displays() and compares the records, their
 * labels and their order. The simulated machine and the process's DPI awareness are shared state,
 * so the fixture sets and clears them around each of its tests. The tests that build their own
 * cache use no simulation: they pass in a clock and a listing function, and number each list
 * through its id to tell which listing it came from. Where threads take part, a mutex and a
 * condition variable hold a listing at a chosen point.
 */
#include "sv-capture/displays.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <stdexcept>

#include "sv-platform/displays_sim.hpp"
#include "sv-platform/process_setup.hpp"
#include "sv-platform/process_setup_sim.hpp"

namespace sv::capture {
namespace {

namespace dsim = sv::platform::displays_sim;
using dsim::SimMachine;
using dsim::SimMonitor;
using dsim::SimPath;

// Takes a position and a size, but the simulation stores edges: x -1920, y -200, 1920 x 1080
// becomes left -1920, top -200, right 0, bottom 880. Fields not set here keep their defaults, and
// tests change them on the returned value.
SimMonitor monitor(sv::platform::MonitorHandle handle, std::u16string device, std::int32_t x, std::int32_t y,
                   std::int32_t w, std::int32_t h, bool primary = false) {
    SimMonitor m;
    m.handle = handle;
    m.device = std::move(device);
    m.rect = {x, y, x + w, y + h};
    m.primary = primary;
    return m;
}

// As the program's start-up makes it: a process that is per-monitor DPI-aware.
class Displays : public ::testing::Test {
protected:
    void SetUp() override {
        sv::platform::process_setup_sim::reset();
        // A fatal failure in SetUp keeps the test body from running, so no test of this fixture
        // compares sizes under the wrong awareness.
        ASSERT_EQ(sv::platform::set_per_monitor_dpi_awareness(), sv::platform::HR_OK);
    }
    void TearDown() override {
        dsim::reset();
        sv::platform::process_setup_sim::reset();
    }
};

std::uint32_t plain_fnv1a(std::string_view s) {
    std::uint32_t h = 0x811C9DC5u;
    // The cast matters for bytes above 0x7F: where char is signed, 0xE4 would widen to 0xFFFFFFE4
    // and flip the upper 24 bits of the hash. The unsigned product wraps modulo 2^32, as FNV-1a
    // requires.
    for (const char c : s) h = (h ^ static_cast<unsigned char>(c)) * 0x01000193u;
    return h;
}

TEST(DisplayId, IsFnv1aOfTheNameAvoidingTheReservedValues) {
    EXPECT_EQ(display_id("\\\\.\\DISPLAY1"), 0xC08027AAu);
    EXPECT_EQ(display_id("\\\\.\\DISPLAY2"), 0xBF802617u);
    EXPECT_EQ(display_id(""), 0x811C9DC5u);
    for (const std::string_view name : {"a", "\\\\.\\DISPLAY7", "x\xC3\xA9"}) {
        EXPECT_EQ(display_id(name), plain_fnv1a(name)) << name;
    }
    // Names whose FNV-1a is a reserved value (found by solving the last byte) are moved.
    const struct {
        std::string_view name;
        std::uint32_t fnv;
        // The expected id is the hash XOR 0x5A5A5A5A: 0xFFFFFF01 gives 0xA5A5A55B, and 0 gives the
        // mask itself.
        std::uint32_t id;
    } reserved[] = {{"MEPIRAI", 0u, 0x5A5A5A5Au},
                    {"WZQQFA\x94", 0xFFFFFF01u, 0xA5A5A55Bu},
                    {"FQBFTB\xE4", 0xFFFFFF02u, 0xA5A5A558u}};
    for (const auto& r : reserved) {
        // Proves that the name really hashes to the reserved value; otherwise the next check would
        // pass or fail for an ordinary name and say nothing about the move.
        ASSERT_EQ(plain_fnv1a(r.name), r.fnv) << r.name;
        EXPECT_EQ(display_id(r.name), r.id) << r.name;
    }
}

TEST_F(Displays, NoMonitorGivesAnEmptyList) {
    dsim::set_machine({});
    EXPECT_TRUE(list_displays().empty());
}

// The fixture's process is per-monitor DPI-aware; should the awareness not be set, Windows
// shows it every monitor scaled to 96 DPI, and the list carries those sizes and the scale 1.
TEST_F(Displays, TheRecordCarriesRectangleScaleIdAndPrimary) {
    SimMonitor a = monitor(0x10, u"\\\\.\\DISPLAY1", -1920, -200, 1920, 1080, true);
    // 144 / 96 is the scale 1.5 expected of the aware process.
    a.dpi = 144;
    SimMonitor b = monitor(0x20, u"\\\\.\\DISPLAY2", 0, 0, 2560, 1440);
    // A monitor without a DPI value is expected at scale 1.0 and full size in both cases, so one
    // expected record serves both.
    b.dpi = std::nullopt;
    dsim::set_machine({{a, b}, {}, false, false, {}});
    const WindowsDisplay second{"\\\\.\\DISPLAY2", "Display 2", 0x20, 0, 0, 2560, 1440, 1.0, 0xBF802617u, false};
    const struct {
        const char* name;
        bool aware;
        // In the unaware case the rounded edges -133 and 587 lie 720 apart, which agrees with the
        // height 1080 x 96 / 144 = 720.
        WindowsDisplay first;
    } cases[] = {
        {"per-monitor aware",
         true,
         {"\\\\.\\DISPLAY1", "Display 1", 0x10, -1920, -200, 1920, 1080, 1.5, 0xC08027AAu, true}},
        // -200 x 96 / 144 = -133.3 and 880 x 96 / 144 = 586.7, each rounded.
        {"not DPI-aware",
         false,
         {"\\\\.\\DISPLAY1", "Display 1", 0x10, -1280, -133, 1280, 720, 1.0, 0xC08027AAu, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Undoes the awareness that SetUp gave. Nothing in the loop sets it again, so the unaware
        // case has to come last.
        if (!c.aware) sv::platform::process_setup_sim::reset();
        const auto list = list_displays();
        ASSERT_EQ(list.size(), 2u);
        EXPECT_EQ(list[0], c.first);
        EXPECT_EQ(list[1], second);
        // The short records keep the order of the list and carry label, id and size; position,
        // scale and the primary mark are left behind. The sizes turn from signed to unsigned on
        // the way.
        EXPECT_EQ(to_display_infos(list),
                  (std::vector<DisplayInfo>{{"Display 1", 0xC08027AAu, static_cast<std::uint32_t>(c.first.width),
                                             static_cast<std::uint32_t>(c.first.height)},
                                            {"Display 2", 0xBF802617u, 2560, 1440}}));
    }
}

TEST_F(Displays, AMonitorWhoseInformationFailsIsLeftOutButStillCounted) {
    SimMonitor broken = monitor(0x10, u"\\\\.\\DISPLAY1", 0, 0, 100, 100);
    broken.info_fails = true;
    // The failing monitor is enumerated first on purpose: if it used up a number, the remaining
    // one would be labelled "Display 2".
    dsim::set_machine({{broken, monitor(0x20, u"\\\\.\\DISPLAY2", 0, 0, 100, 100)}, {}, false, false, {}});
    const auto list = list_displays();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].gdi_name, "\\\\.\\DISPLAY2");
    // Numbers count the listed monitors only.
    EXPECT_EQ(list[0].label, "Display 1");
}

TEST_F(Displays, DeviceNamesAreReadUpTo32UnitsAndUnpairedSurrogatesReplaced) {
    std::u16string long_name(40, u'A');
    std::u16string bad = u"\\\\.\\D";
    bad.push_back(static_cast<char16_t>(0xD800));
    bad += u"X";
    dsim::set_machine({{monitor(1, long_name, 0, 0, 10, 10), monitor(2, bad, 20, 0, 10, 10)}, {}, false, false, {}});
    const auto list = list_displays();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].gdi_name, std::string(32, 'A'));
    // EF BF BD is U+FFFD in UTF-8, one replacement for the one bad unit, with the X kept. The
    // letter after \xBD must not be a hex digit, or the escape would swallow it.
    EXPECT_EQ(list[1].gdi_name, "\\\\.\\D\xEF\xBF\xBDX");
}

// The expected order is primary first, then x, then y, then place in the enumeration, while labels
// are numbered before that sort. In the first case 0xB is enumerated first and becomes "Display
// 1", yet 0xA, being primary, leads the list as "Display 2". Coordinates compare as signed: -100
// comes before 0.
TEST_F(Displays, NumbersFollowTheEnumerationAndTheOrderTheSort) {
    const struct {
        const char* name;
        std::vector<SimMonitor> monitors;
        std::vector<std::pair<sv::platform::MonitorHandle, std::string>> expected;  // handle, label
    } cases[] = {
        {"primary first, number from enumeration",
         {monitor(0xB, u"B", -1920, 0, 1920, 1080), monitor(0xA, u"A", 0, 0, 1920, 1080, true)},
         {{0xA, "Display 2"}, {0xB, "Display 1"}}},
        {"same x: by y",
         {monitor(1, u"P", 0, 0, 10, 10, true), monitor(2, u"L", 500, 300, 10, 10),
          monitor(3, u"U", 500, -300, 10, 10)},
         {{1, "Display 1"}, {3, "Display 3"}, {2, "Display 2"}}},
        {"equal keys keep the enumeration order",
         {monitor(7, u"S1", 10, 10, 10, 10), monitor(8, u"S2", 10, 10, 10, 10), monitor(9, u"S0", -5, 10, 10, 10)},
         {{9, "Display 3"}, {7, "Display 1"}, {8, "Display 2"}}},
        {"signed coordinates",
         {monitor(1, u"R", 100, 0, 10, 10), monitor(2, u"L", -100, 0, 10, 10), monitor(3, u"M", 0, 0, 10, 10)},
         {{2, "Display 2"}, {3, "Display 3"}, {1, "Display 1"}}},
    };
    for (const auto& c : cases) {
        dsim::set_machine({c.monitors, {}, false, false, {}});
        const auto list = list_displays();
        // Equal sizes are required before the loop, which indexes the expected entries by the
        // places of the list.
        ASSERT_EQ(list.size(), c.expected.size()) << c.name;
        for (std::size_t i = 0; i < list.size(); ++i) {
            EXPECT_EQ(list[i].monitor, c.expected[i].first) << c.name << ", place " << i;
            EXPECT_EQ(list[i].label, c.expected[i].second) << c.name << ", place " << i;
        }
    }
}

TEST_F(Displays, FriendlyNamesComeFromTheDisplayConfiguration) {
    // The primary monitor stands first here and in the list, so in each case below the first label
    // belongs to DISPLAY1 and the second to DISPLAY2.
    const std::vector<SimMonitor> monitors = {monitor(1, u"\\\\.\\DISPLAY1", 0, 0, 10, 10, true),
                                              monitor(2, u"\\\\.\\DISPLAY2", 10, 0, 10, 10)};
    // The two flags make the source query or the target query of a path fail. Its friendly name
    // would show up as the label of DISPLAY2 if a failed path were still used.
    SimPath failing_source{u"\\\\.\\DISPLAY2", u"Never Seen", true, false};
    SimPath failing_target{u"\\\\.\\DISPLAY2", u"Never Seen", false, true};
    const struct {
        const char* name;
        // After the monitors and the paths, the first flag makes the buffer size call fail and the
        // second the query itself. Either way the listing still succeeds and falls back to
        // numbered labels.
        SimMachine machine;
        std::string first;
        std::string second;
    } cases[] = {
        {"names match without regard to case",
         {monitors, {{u"\\\\.\\display1", u"DELL U2720Q", false, false}}, false, false, {}},
         "DELL U2720Q",
         "Display 2"},
        {"the first matching path wins",
         {monitors,
          {{u"\\\\.\\DISPLAY2", u"First", false, false}, {u"\\\\.\\DISPLAY2", u"Second", false, false}},
          false,
          false,
          {}},
         "Display 1",
         "First"},
        {"an empty friendly name gives no label",
         {monitors,
          {{u"\\\\.\\DISPLAY1", u"", false, false}, {u"\\\\.\\DISPLAY2", u"LG", false, false}},
          false,
          false,
          {}},
         "Display 1",
         "LG"},
        {"a failing source or target query skips the path",
         {monitors, {failing_source, failing_target, {u"\\\\.\\DISPLAY1", u"Ok", false, false}}, false, false, {}},
         "Ok",
         "Display 2"},
        {"failing buffer sizes: no friendly names",
         {monitors, {{u"\\\\.\\DISPLAY1", u"Hidden", false, false}}, true, false, {}},
         "Display 1",
         "Display 2"},
        {"failing query: no friendly names",
         {monitors, {{u"\\\\.\\DISPLAY1", u"Hidden", false, false}}, false, true, {}},
         "Display 1",
         "Display 2"},
    };
    for (const auto& c : cases) {
        dsim::set_machine(c.machine);
        const auto list = list_displays();
        ASSERT_EQ(list.size(), 2u) << c.name;
        EXPECT_EQ(list[0].label, c.first) << c.name;
        EXPECT_EQ(list[1].label, c.second) << c.name;
    }
}

TEST(DisplayCacheTest, KeepsTheListForOneSecondFromTheEndOfTheEnumeration) {
    using namespace std::chrono;
    steady_clock::time_point now{seconds(100)};
    int enumerations = 0;
    DisplayCache cache([&] { return now; },
                       [&] {
                           ++enumerations;
                           // Moving the clock inside the listing separates its start from its end.
                           // Counted from the start, the list would already be 1029 ms old at the
                           // third step and be listed again.
                           now += milliseconds(30);  // the enumeration itself takes time
                           return std::vector<WindowsDisplay>{WindowsDisplay{
                               "n", "l", 1, 0, 0, 1, 1, 1.0, static_cast<std::uint32_t>(enumerations), true}};
                       });
    const struct {
        // Added to the current time, which the listings also move. The first list is stored at
        // 100.030 s; the steps reach 100.530 and 101.029 (999 ms old, kept), then 101.030 (1000
        // ms, listed again and stored at 101.060). Next come 102.059 (999 ms, kept), 97.059
        // (before the stored time, kept) and 103.060 (2 s old, listed a third time).
        milliseconds advance;
        int enumerations;
    } steps[] = {{milliseconds(0), 1},   {milliseconds(500), 1},   {milliseconds(499), 1},
                 {milliseconds(1), 2},  // 1.0 s after the stored time (end of the first enumeration)
                 {milliseconds(999), 2}, {milliseconds(-5000), 2},  // a clock behind the stored time
                 {milliseconds(6001), 3}};
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        now += steps[i].advance;
        const auto list = cache.get();
        EXPECT_EQ(enumerations, steps[i].enumerations) << "step " << i;
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0].id, static_cast<std::uint32_t>(enumerations)) << "step " << i;
    }
}

TEST(DisplayCacheTest, AFailingEnumerationLeavesTheStoredListForLaterCallers) {
    using namespace std::chrono;
    steady_clock::time_point now{seconds(10)};
    bool fail = false;
    DisplayCache cache([&] { return now; },
                       [&] {
                           if (fail) throw std::runtime_error("enumeration failed");
                           return std::vector<WindowsDisplay>{WindowsDisplay{}};
                       });
    EXPECT_EQ(cache.get().size(), 1u);
    // Makes the stored list older than a second, so that the next get() has to list and meets the
    // exception.
    now += seconds(2);
    fail = true;
    EXPECT_THROW(cache.get(), std::runtime_error);
    fail = false;
    // A lock still held after the exception would keep this call from returning.
    EXPECT_EQ(cache.get().size(), 1u) << "the cache lock is usable again";
}

// The stored list is read without ever listing on the caller's thread: an old list is given
// as it is while the cache's thread lists afresh, and forget() empties the cache at once.
TEST(DisplayCacheTest, StoredNeverListsHereAndForgetEmptiesIt) {
    using namespace std::chrono;
    // Guards the count, the gate and the thread ids, which the cache's thread and this one both
    // touch. It is declared before the cache, as is all that the lambdas capture, so that it
    // outlives the cache.
    std::mutex mutex;
    std::condition_variable changed;
    // Atomic because the clock function reads it without the mutex, possibly on the cache's
    // thread.
    std::atomic<std::int64_t> now_ms{100'000};
    int listings = 0;
    bool gate_open = true;
    std::vector<std::thread::id> listed_on;
    DisplayCache cache([&] { return steady_clock::time_point{milliseconds(now_ms.load())}; },
                       [&] {
                           std::unique_lock lock(mutex);
                           // A closed gate stops a listing before it is counted; the wait gives
                           // the mutex up meanwhile, so the test can go on and open it.
                           changed.wait(lock, [&] { return gate_open; });
                           ++listings;
                           listed_on.push_back(std::this_thread::get_id());
                           changed.notify_all();
                           return std::vector<WindowsDisplay>{WindowsDisplay{
                               "n", "l", 1, 0, 0, 1, 1, 1.0, static_cast<std::uint32_t>(listings), true}};
                       });
    // Ids start at 1, so 0 can stand for an empty list.
    const auto id_of = [](const std::vector<WindowsDisplay>& list) { return list.empty() ? 0u : list[0].id; };
    // Tells that a listing was counted, which happens before the cache has received its result.
    // That is why a check of the stored id follows.
    const auto listed = [&](int count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, seconds(10), [&] { return listings >= count; });
    };
    const auto eventually_id = [&](std::uint32_t id) {
        // The deadline uses the real clock, since the cache's own clock stands still unless the
        // test moves it.
        for (const auto until = steady_clock::now() + seconds(10); steady_clock::now() < until;) {
            if (id_of(cache.stored()) == id) return true;
            std::this_thread::sleep_for(milliseconds(5));
        }
        return false;
    };

    EXPECT_TRUE(cache.stored().empty()) << "nothing stored before the first listing";
    ASSERT_TRUE(listed(1));  // the empty cache asked its thread
    ASSERT_TRUE(eventually_id(1));
    cache.refill();  // start-up lists on its own thread
    EXPECT_EQ(id_of(cache.stored()), 2u);
    EXPECT_EQ(id_of(cache.stored()), 2u);

    // A second later the old list is still given at once; the fresh one comes from the thread.
    now_ms += 1000;
    {
        std::lock_guard lock(mutex);
        // With the gate closed no new listing can finish, so the id 2 read next must come from the
        // old list and not from a quick fresh one. For the same reason the cache must stay empty
        // after forget().
        gate_open = false;
    }
    EXPECT_EQ(id_of(cache.stored()), 2u);
    // A display changed: the cache is empty at once, even while its thread still lists.
    cache.forget();
    EXPECT_TRUE(cache.stored().empty());
    {
        std::lock_guard lock(mutex);
        gate_open = true;
        changed.notify_all();
    }
    // The list it stores is one listed after the change (a listing begun before is dropped).
    const auto newest = [&] {
        std::lock_guard lock(mutex);
        return static_cast<std::uint32_t>(listings);
    };
    // The final number is not fixed: a third listing begun before forget() is dropped and a fourth
    // stored, while one begun after it may itself be kept. Hence the wait for at least 3 and for
    // the newest count.
    for (const auto until = steady_clock::now() + seconds(10);
         steady_clock::now() < until && !(id_of(cache.stored()) >= 3 && id_of(cache.stored()) == newest());)
        std::this_thread::sleep_for(milliseconds(5));
    EXPECT_GE(id_of(cache.stored()), 3u);
    EXPECT_EQ(id_of(cache.stored()), newest());
    std::lock_guard lock(mutex);
    ASSERT_EQ(listed_on.size(), static_cast<std::size_t>(listings));
    // Index 1 is the second listing, the one refill() made on this thread; the others must have
    // run elsewhere.
    for (std::size_t i = 0; i < listed_on.size(); ++i)
        EXPECT_EQ(listed_on[i] == std::this_thread::get_id(), i == 1) << "listing " << i;
}

// A display that changes while a list is being made makes that list an old one: get() and
// refill() hand it to their caller, but the cache never keeps it as one made after the change.
TEST(DisplayCacheTest, AListMadeBeforeAForgetIsNeverStoredAsMadeAfterIt) {
    using namespace std::chrono;
    for (const bool through_get : {true, false}) {
        SCOPED_TRACE(through_get ? "get()" : "refill()");
        std::mutex mutex;
        std::condition_variable changed;
        int listings = 0;     // begun
        int let_through = 1;  // listings allowed to end
        // The clock never moves, so no list grows old here and forget() alone can make one out of
        // date.
        DisplayCache cache([] { return steady_clock::time_point{seconds(50)}; },
                           [&] {
                               std::unique_lock lock(mutex);
                               // Numbered when it begins, not when it ends, so the id shows on
                               // which side of forget() the listing started.
                               const int mine = ++listings;
                               changed.notify_all();
                               changed.wait(lock, [&] { return mine <= let_through; });
                               return std::vector<WindowsDisplay>{WindowsDisplay{
                                   "n", "l", 1, 0, 0, 1, 1, 1.0, static_cast<std::uint32_t>(mine), true}};
                           });
        std::vector<WindowsDisplay> got;
        {
            std::unique_lock lock(mutex);
            // Holds even the first listing, so the caller stays inside it until the test has
            // called forget().
            let_through = 0;
        }
        // refill() hands back no list here, so an empty one stands in for it. The result is read
        // after join(), which makes the other thread's write visible.
        std::thread caller([&] { got = through_get ? cache.get() : (cache.refill(), std::vector<WindowsDisplay>{}); });
        {
            std::unique_lock lock(mutex);
            // Without this wait forget() could come before the listing begins, and its list would
            // rightly count as fresh.
            ASSERT_TRUE(changed.wait_for(lock, seconds(10), [&] { return listings >= 1; }));
        }
        cache.forget();  // the first listing is under way: what it makes is of before the change
        {
            std::lock_guard lock(mutex);
            // Lets listing 1 end but still holds listing 2, so anything found in the cache below
            // could only be the outdated list.
            let_through = 1;
            changed.notify_all();
        }
        caller.join();
        if (through_get) {
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0].id, 1u) << "the caller gets the list it waited for";
        }
        // The cache's own listing after the change is held: the cache has nothing fresh yet.
        const auto stored = cache.stored();
        // The message is evaluated only on failure, when the list has an element to read.
        EXPECT_TRUE(stored.empty()) << "a list made before the change was kept: id " << stored[0].id;
        {
            std::lock_guard lock(mutex);
            let_through = 1000;
            changed.notify_all();
        }
        bool fresh = false;
        for (const auto until = steady_clock::now() + seconds(10); steady_clock::now() < until && !fresh;) {
            const auto now_stored = cache.stored();
            // Listing 1 began before forget(), so an id of 2 or more proves a later one.
            fresh = !now_stored.empty() && now_stored[0].id >= 2;
            if (!fresh) std::this_thread::sleep_for(milliseconds(5));
        }
        EXPECT_TRUE(fresh) << "the cache's thread stores a list made after the change";
    }
}

TEST_F(Displays, TheProcessCacheEnumeratesOnceWithinASecond) {
    dsim::set_machine({{monitor(1, u"\\\\.\\DISPLAY1", 0, 0, 10, 10, true)}, {}, false, false, {}});
    const auto before = dsim::enumerations();
    const auto first = cached_displays();
    const auto second = cached_displays();
    EXPECT_EQ(first, second);
    // The cache is shared by the process and may already hold a list, so no enumeration at all is
    // as valid as one. That is also why the two results are compared with each other and not with
    // the machine set above.
    EXPECT_LE(dsim::enumerations() - before, 1u);
}

}  // namespace
}  // namespace sv::capture
