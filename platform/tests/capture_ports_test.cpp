// What the simulated capture ports refuse because Windows refuses it: a duplication made with
// a device of another adapter, a second one of an output, DuplicateOutput1 in a process that is
// not per-monitor DPI-aware; Direct3D 11 objects of one device handed to another; and the
// monitors as a process that is not DPI-aware sees them. Also the frames of a duplication that
// carry a move of the pointer alone.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include "sv-platform/desktop_duplication.hpp"
#include "sv-platform/desktop_duplication_sim.hpp"
#include "sv-platform/displays.hpp"
#include "sv-platform/displays_sim.hpp"
#include "sv-platform/gpu.hpp"
#include "sv-platform/gpu_draw.hpp"
#include "sv-platform/gpu_sim.hpp"
#include "sv-platform/process_setup.hpp"
#include "sv-platform/process_setup_sim.hpp"

namespace sv::platform {
namespace {

// Each handle is sixteen times a small number, which monitor() turns into a digit of the device
// name. The handle and adapter number are what the tests pick a monitor and a device by.
constexpr MonitorHandle SHARP = 0x10;   // adapter 0, 2880 x 1620 at 144 DPI, primary
constexpr MonitorHandle PLAIN = 0x20;   // adapter 1, 1920 x 1080 at 96 DPI
constexpr MonitorHandle LEFT = 0x30;    // adapter 0, 1500 x 900 at 120 DPI, left of the primary
constexpr MonitorHandle NO_DPI = 0x40;  // adapter 0, its DPI query fails
// What a second acquisition gets while the frame before it is still held.
constexpr HResult INVALID_CALL = static_cast<HResult>(0x887A0001u);

// Builds one simulated monitor. The device name ends in handle / 16 as a digit, so SHARP (0x10)
// becomes DISPLAY1 and NO_DPI (0x40) DISPLAY4; this works only for multiples of 16 up to 0x90. An
// empty dpi stands for a monitor whose DPI query fails.
displays_sim::SimMonitor monitor(MonitorHandle handle, ScreenRect rect, std::optional<std::uint32_t> dpi,
                                 std::uint32_t adapter) {
    displays_sim::SimMonitor m;
    m.handle = handle;
    m.device = u"\\\\.\\DISPLAY" + std::u16string(1, static_cast<char16_t>(u'0' + handle / 16));
    m.rect = rect;
    m.primary = handle == SHARP;
    m.dpi = dpi;
    m.adapter = adapter;
    return m;
}

// Sets up two adapters and four monitors afresh for each test and keeps what the helpers hand out
// until the end. Duplications and devices go back in TearDown, outputs in the destructor, which
// gtest runs after TearDown. A test that releases a duplication itself must also take it out of
// made, or TearDown releases it a second time.
class CapturePorts : public ::testing::Test {
protected:
    void SetUp() override {
        process_setup_sim::reset();
        desktop_duplication_sim::reset();
        displays_sim::SimMachine machine;
        machine.adapters = {{u"First card", {1, 0}, false}, {u"Second card", {2, 0}, false}};
        // The rectangles are in physical pixels on one desktop: LEFT ends at x = 0 where SHARP
        // begins, PLAIN starts at SHARP's right edge, 2880, and NO_DPI at PLAIN's, 4800. Only
        // PLAIN hangs on the second adapter, so it serves as the output that a device of adapter 0
        // cannot duplicate.
        machine.monitors = {monitor(SHARP, {0, 0, 2880, 1620}, 144, 0), monitor(PLAIN, {2880, 0, 4800, 1080}, 96, 1),
                            monitor(LEFT, {-1500, 100, 0, 1000}, 120, 0),
                            monitor(NO_DPI, {4800, 0, 5440, 480}, std::nullopt, 0)};
        displays_sim::set_machine(machine);
    }
    void TearDown() override {
        // Duplications go before the devices they were made with.
        for (auto* d : made) dxgi_release(d);
        for (auto& device : devices) {
            // The context is null here when a test has taken it over and left nullptr in its
            // place.
            gpu_release(device.context);
            gpu_release(device.device);
        }
        displays_sim::reset();
        desktop_duplication_sim::reset();
        process_setup_sim::reset();
    }

    // Makes a device on the adapter with the given index. The LUID's first part is the index plus
    // one, matching the {1, 0} and {2, 0} given to the adapters in SetUp, so device_on(1) lands on
    // the second card.
    gpu_sim::SimDevice& device_on(std::uint32_t adapter) {
        devices.push_back(gpu_sim::create_device("card", AdapterLuid{adapter + 1, 0}));
        return devices.back();
    }

    // The IDXGIOutput1 that shows the monitor, found as the capture finds it.
    DxgiOutput1* output_of(MonitorHandle handle) {
        DxgiFactory* factory = nullptr;
        EXPECT_EQ(dxgi_create_factory(&factory), HR_OK);
        DxgiOutput1* found = nullptr;
        // Walks every adapter and its outputs until one shows the monitor. A failed enumeration
        // call marks the end of a list, so an unknown handle ends the search with found still
        // null, which the expectation below reports.
        for (std::uint32_t a = 0; found == nullptr; ++a) {
            DxgiAdapter* adapter = nullptr;
            if (hresult_failed(dxgi_enum_adapters(factory, a, &adapter))) break;
            for (std::uint32_t o = 0; found == nullptr; ++o) {
                DxgiOutput* output = nullptr;
                if (hresult_failed(dxgi_enum_outputs(adapter, o, &output))) break;
                DxgiOutputDesc desc;
                EXPECT_EQ(dxgi_output_desc(output, &desc), HR_OK);
                if (desc.monitor == handle) {
                    EXPECT_EQ(dxgi_output1(output, &found), HR_OK);
                }
                // The match is released too: the caller keeps only the reference held by found,
                // which the destructor gives back.
                dxgi_release(output);
            }
            dxgi_release(adapter);
        }
        dxgi_release(factory);
        EXPECT_NE(found, nullptr);
        outputs.push_back(found);
        return found;
    }

    // Duplicates the monitor's output through DuplicateOutput1 or the older DuplicateOutput and
    // returns the result for the test to judge, refusals included. A successful duplication is
    // appended to made, so made.back() is the newest one and a refused call leaves the list as it
    // was.
    HResult duplicate(bool output1, MonitorHandle handle, D3d11Device* device) {
        static constexpr std::array<std::uint32_t, 1> formats{GPU_FORMAT_B8G8R8A8_UNORM};
        DxgiOutput1* output = output_of(handle);
        DxgiOutputDuplication* duplication = nullptr;
        const HResult hr = output1 ? dxgi_duplicate_output1(output, device, formats, &duplication)
                                   : dxgi_duplicate_output(output, device, &duplication);
        // A duplication comes back exactly when the call succeeds, so a refusal must leave the
        // pointer null.
        EXPECT_EQ(duplication != nullptr, !hresult_failed(hr));
        if (duplication != nullptr) made.push_back(duplication);
        return hr;
    }

    // A deque keeps references to its elements valid when more are appended; a vector could move
    // them, and tests hold one device while asking for the next.
    std::deque<gpu_sim::SimDevice> devices;  // handed out by reference
    std::vector<DxgiOutputDuplication*> made;
    std::vector<DxgiOutput1*> outputs;

    ~CapturePorts() override {
        for (auto* o : outputs) dxgi_release(o);
    }
};

TEST_F(CapturePorts, ADuplicationNeedsTheOutputsAdapterAndDuplicateOutput1PerMonitorAwareness) {
    // Each refused row breaks one rule alone: the rows with a foreign device are all DPI-aware,
    // and the row that is not aware uses the output's own adapter. The error code therefore tells
    // which check refused the call.
    struct Case {
        const char* name;
        bool aware;
        bool output1;
        MonitorHandle monitor;
        std::uint32_t device_adapter;
        HResult expected;
    } cases[] = {
        {"DuplicateOutput, the output's adapter", false, false, SHARP, 0, HR_OK},
        {"DuplicateOutput, another adapter's device", true, false, SHARP, 1, HR_INVALID_ARG},
        {"DuplicateOutput, another adapter's device the other way", true, false, PLAIN, 0, HR_INVALID_ARG},
        {"DuplicateOutput1, per-monitor aware", true, true, SHARP, 0, HR_OK},
        {"DuplicateOutput1, not DPI-aware", false, true, SHARP, 0, DXGI_ERROR_UNSUPPORTED_CODE},
        {"DuplicateOutput1, aware, another adapter's device", true, true, PLAIN, 0, HR_INVALID_ARG},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Awareness belongs to the process and would carry over from an aware row to the next, so
        // it is cleared before each one.
        process_setup_sim::reset();
        if (c.aware) {
            ASSERT_EQ(set_per_monitor_dpi_awareness(), HR_OK);
        }
        EXPECT_EQ(duplicate(c.output1, c.monitor, device_on(c.device_adapter).device), c.expected);
        // SHARP comes back in several rows, and a duplication still alive would have it refused
        // for being taken rather than for the rule under test. Clearing the list keeps TearDown
        // from releasing these again.
        for (auto* d : made) dxgi_release(d);
        made.clear();
    }
}

TEST_F(CapturePorts, AProcessDuplicatesAnOutputOnceAtATime) {
    // Without awareness DuplicateOutput1 would be refused as unsupported, which would hide the
    // refusal looked for here.
    ASSERT_EQ(set_per_monitor_dpi_awareness(), HR_OK);
    auto& device = device_on(0);
    ASSERT_EQ(duplicate(false, SHARP, device.device), HR_OK);
    // Either call is refused while the first duplication lives, whichever call made that one, and
    // even with the same device.
    EXPECT_EQ(duplicate(false, SHARP, device.device), HR_INVALID_ARG);
    EXPECT_EQ(duplicate(true, SHARP, device.device), HR_INVALID_ARG);
    // Another output of the same adapter is free, and the first once its duplication is let go.
    EXPECT_EQ(duplicate(true, LEFT, device.device), HR_OK);
    // The front entry is SHARP's: the two refused calls added nothing, and LEFT's came after it.
    dxgi_release(made.front());
    made.erase(made.begin());
    EXPECT_EQ(duplicate(true, SHARP, device.device), HR_OK);
}

TEST_F(CapturePorts, APointerMoveAloneIsAFrameWithoutPresentTimeThatMustBeReleased) {
    ASSERT_EQ(set_per_monitor_dpi_awareness(), HR_OK);
    auto& device = device_on(0);
    ASSERT_EQ(duplicate(true, SHARP, device.device), HR_OK);
    DxgiOutputDuplication* duplication = made.back();

    // Acquires one frame: its present time, and the frame number stamped into its image.
    struct Acquired {
        HResult hr;
        std::int64_t present_time;
        std::uint64_t picture;
    };
    // Tries to acquire a frame and lets go of the resource and texture at once, but not of the
    // frame itself; that stays held until dxgi_release_frame. On a refusal or timeout there is no
    // resource and picture stays 0.
    auto acquire = [&](std::uint32_t timeout_ms) {
        DxgiFrameInfo info;
        DxgiResource* resource = nullptr;
        // The members of a braced list are initialized from left to right, so last_present_time is
        // read after the call has filled in info. Putting the time before the call would read it
        // too early.
        Acquired a{dxgi_acquire_next_frame(duplication, timeout_ms, &info, &resource), info.last_present_time, 0};
        if (resource != nullptr) {
            D3d11Texture* texture = nullptr;
            EXPECT_EQ(dxgi_resource_texture(resource, &texture), HR_OK);
            // 2880 is the width SHARP was given in SetUp.
            a.picture = displays_sim::picture_frame(gpu_sim::read_pixels(texture).data(), 2880);
            gpu_release(texture);
            dxgi_release(resource);
        }
        EXPECT_EQ(resource != nullptr, !hresult_failed(a.hr));
        return a;
    };

    // The steps share one duplication and run in order, each building on the last: the image
    // number goes 1, 1, 2 because only present() makes a new image.
    const struct Step {
        const char* name;
        bool move_pointer;
        bool present;
        bool new_image;         // the frame has a present time
        std::uint64_t picture;  // the frame number of the image handed out
    } steps[] = {
        {"a new duplication: the current image at once", false, false, true, 1},
        {"a pointer move alone: no present time, the image seen last", true, false, false, 1},
        {"a move and a new image: one frame, with the image's time", true, true, true, 2},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        // Both events happen before the acquisition, so in the last step they have to arrive
        // merged in a single frame.
        if (step.move_pointer) desktop_duplication_sim::move_pointer(SHARP);
        if (step.present) desktop_duplication_sim::present(SHARP);
        const Acquired got = acquire(1000);
        ASSERT_EQ(got.hr, HR_OK);
        EXPECT_EQ(got.present_time != 0, step.new_image);
        EXPECT_EQ(got.picture, step.picture);
        // Held like any frame: the next acquisition is refused until it goes back.
        EXPECT_EQ(acquire(0).hr, INVALID_CALL);
        ASSERT_EQ(dxgi_release_frame(duplication), HR_OK);
        // With the frame returned and nothing new, a zero timeout gives up at once. A second frame
        // for the same events, such as one for the move and one for the image, would show here.
        EXPECT_EQ(acquire(0).hr, DXGI_ERROR_WAIT_TIMEOUT_CODE) << "one frame for what happened";
    }

    // Steps one and three brought an image and step two only the pointer, hence 2 and 1; all three
    // were given back. The refused and timed-out acquisitions count nowhere.
    const auto counted = desktop_duplication_sim::counters(SHARP);
    EXPECT_EQ(counted.frames_acquired, 2u);
    EXPECT_EQ(counted.pointer_frames, 1u);
    EXPECT_EQ(counted.frames_released, 3u);
}

TEST_F(CapturePorts, Direct3DObjectsServeTheDeviceThatMadeThemOnly) {
    auto& mine = device_on(0);
    auto& other = device_on(1);
    // The exchange leaves nullptr in the device's record, so TearDown does not release the context
    // that this wrapper now owns. The wrapper also carries the lock that is held below around the
    // context calls.
    GpuContext context(std::exchange(mine.context, nullptr));  // it lets the context go

    Texture2dDesc desc;
    desc.width = 16;
    desc.height = 8;
    desc.format = GPU_FORMAT_B8G8R8A8_UNORM;
    desc.bind_flags = GPU_BIND_SHADER_RESOURCE | GPU_BIND_RENDER_TARGET;
    // 16 x 8 pixels of 4 bytes make 512 bytes, in rows of 16 x 4 = 64, the pitch passed below. The
    // two fill values differ so that a copy that did go through would show.
    const std::vector<std::uint8_t> ones(16 * 8 * 4, 0x11);
    const std::vector<std::uint8_t> twos(16 * 8 * 4, 0x22);
    D3d11Texture* own = nullptr;
    D3d11Texture* foreign = nullptr;
    D3d11Texture* own_source = nullptr;
    ASSERT_EQ(gpu_create_texture_2d_with_data(mine.device, desc, ones, 64, &own), HR_OK);
    ASSERT_EQ(gpu_create_texture_2d_with_data(other.device, desc, twos, 64, &foreign), HR_OK);
    // Holds the same bytes as foreign, so the copy that succeeds later differs from the refused
    // one only in the device its source belongs to.
    ASSERT_EQ(gpu_create_texture_2d_with_data(mine.device, desc, twos, 64, &own_source), HR_OK);

    // Views: of the device's own textures only.
    D3d11ShaderResourceView* srv = nullptr;
    D3d11RenderTargetView* rtv = nullptr;
    EXPECT_EQ(gpu_create_shader_resource_view(mine.device, foreign, {GPU_FORMAT_B8G8R8A8_UNORM}, &srv), HR_INVALID_ARG);
    EXPECT_EQ(srv, nullptr);
    EXPECT_EQ(gpu_create_render_target_view(mine.device, foreign, {GPU_FORMAT_B8G8R8A8_UNORM}, &rtv), HR_INVALID_ARG);
    EXPECT_EQ(rtv, nullptr);
    // The view is valid on its own device; it is made so that binding it to the wrong context can
    // be tried.
    D3d11ShaderResourceView* foreign_view = nullptr;
    ASSERT_EQ(gpu_create_shader_resource_view(other.device, foreign, {GPU_FORMAT_B8G8R8A8_UNORM}, &foreign_view),
              HR_OK);

    {
        std::lock_guard lock(context.lock);
        // Copies between devices, either way round, leave the destination as it was.
        gpu_copy_subresource_region(context, own, 0, 0, 0, 0, foreign, 0, nullptr);
        gpu_copy_subresource_region(context, foreign, 0, 0, 0, 0, own, 0, nullptr);
        gpu_copy_resource(context, own, foreign);
        gpu_ps_set_shader_resource(context, 0, foreign_view);
        EXPECT_EQ(gpu_sim::read_pixels(own), ones);
        EXPECT_EQ(gpu_sim::read_pixels(foreign), twos);
        auto counted = gpu_sim::counters(mine.device);
        // Three copies and one binding make the four. They are counted on the device whose context
        // was used, also where the destination was the foreign texture.
        EXPECT_EQ(counted.foreign_objects, 4u);
        EXPECT_EQ(counted.copies + counted.whole_copies + counted.copies_outside_source, 0u);

        // Within the device the same copy goes through.
        gpu_copy_subresource_region(context, own, 0, 0, 0, 0, own_source, 0, nullptr);
        EXPECT_EQ(gpu_sim::read_pixels(own), twos);
        EXPECT_EQ(gpu_sim::counters(mine.device).copies, 1u);
    }
    // One reference is the test's own and one is held by foreign_view; a binding would have added
    // a third.
    EXPECT_EQ(gpu_sim::reference_count(foreign), 2) << "the foreign view was not bound";

    // Mapping through another device's context.
    Texture2dDesc staging = desc;
    // A staging texture can be read by the CPU but not bound to the pipeline, so the bind flags
    // copied from desc have to be cleared.
    staging.usage = GPU_USAGE_STAGING;
    staging.bind_flags = 0;
    staging.cpu_access_flags = GPU_CPU_ACCESS_READ;
    D3d11Texture* readable = nullptr;
    ASSERT_EQ(gpu_create_texture_2d(other.device, staging, &readable), HR_OK);
    {
        std::lock_guard lock(context.lock);
        GpuMapped mapped;
        // The texture itself can be mapped for reading; only the context is of the wrong device.
        // The refusal must leave no data pointer behind.
        EXPECT_EQ(gpu_map_read(context, readable, 0, &mapped), HR_INVALID_ARG);
        EXPECT_EQ(mapped.data, nullptr);
    }

    gpu_release(readable);
    gpu_release(foreign_view);
    gpu_release(own_source);
    gpu_release(foreign);
    gpu_release(own);
}

TEST_F(CapturePorts, AProcessThatIsNotDpiAwareSeesEveryMonitorAt96Dpi) {
    struct Expected {
        MonitorHandle monitor;
        ScreenRect unaware;
        ScreenRect aware;
        std::optional<std::uint32_t> dpi;  // as a per-monitor aware process reads it
    } expected[] = {
        {SHARP, {0, 0, 1920, 1080}, {0, 0, 2880, 1620}, 144},
        {PLAIN, {2880, 0, 4800, 1080}, {2880, 0, 4800, 1080}, 96},
        // -1500 x 96 / 120 = -1200; 100 x 96 / 120 = 80; 1000 x 96 / 120 = 800.
        {LEFT, {-1200, 80, 0, 800}, {-1500, 100, 0, 1000}, 120},
        {NO_DPI, {4800, 0, 5440, 480}, {4800, 0, 5440, 480}, std::nullopt},
    };
    auto rect_is = [](const ScreenRect& got, const ScreenRect& want) {
        return got.left == want.left && got.top == want.top && got.right == want.right && got.bottom == want.bottom;
    };
    // The unaware pass must come first: SetUp leaves the process unaware, and nothing in the loop
    // takes awareness back once it is set.
    for (const bool aware : {false, true}) {
        SCOPED_TRACE(aware ? "per-monitor aware" : "not DPI-aware");
        if (aware) {
            ASSERT_EQ(set_per_monitor_dpi_awareness(), HR_OK);
        }
        for (const auto& e : expected) {
            SCOPED_TRACE(e.monitor);
            MonitorInfoEx info;
            // GetMonitorInfo goes by the size to tell which structure it is given, so it is set
            // before the call.
            info.size = MONITOR_INFO_EX_SIZE;
            ASSERT_TRUE(get_monitor_info(e.monitor, &info));
            const ScreenRect& want = aware ? e.aware : e.unaware;
            EXPECT_TRUE(rect_is(info.monitor, want)) << info.monitor.left << "," << info.monitor.top << ","
                                                     << info.monitor.right << "," << info.monitor.bottom;
            EXPECT_TRUE(rect_is(info.work, want));
            // 7 is no monitor's DPI here, so finding it afterwards shows that a failed query left
            // both outputs alone.
            std::uint32_t x = 7, y = 7;
            EXPECT_EQ(get_dpi_for_monitor(e.monitor, &x, &y), e.dpi.has_value());
            // NO_DPI expects the untouched 7 in both passes. For the others, SHARP for example
            // reads 96 in the unaware pass and 144 in the aware one.
            const std::uint32_t dpi = !e.dpi ? 7 : aware ? *e.dpi : 96;
            EXPECT_EQ(x, dpi);
            EXPECT_EQ(y, dpi);
        }
    }
}

}  // namespace
}  // namespace sv::platform
