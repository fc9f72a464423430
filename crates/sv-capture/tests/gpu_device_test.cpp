/*
 * Creates D3D11 devices on a simulated set of graphics cards and checks what comes back, down to
 * the exact creation calls that were made. A test arranges the simulation (a failing step, a
 * changed machine), calls create_d3d11_device, then compares the device or the error with the
 * recorded calls. The machine and the call records are shared global state, so the fixture resets
 * the device simulation around each test, and a test that changes the machine midway resets the
 * records before it counts again. Teardown also checks for leftover DXGI devices, which makes
 * every test here a leak test of its own creation path.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "capture_machine.hpp"
#include "sv-capture/dxgi_duplication.hpp"
#include "sv-capture/gpu_convert.hpp"
#include "sv-capture/gpu_device.hpp"
#include "sv-platform/d3d11_device.hpp"
#include "sv-platform/d3d11_device_sim.hpp"
#include "sv-platform/gpu_draw.hpp"
#include "sv-platform/gpu_sim.hpp"

namespace sv::capture {
namespace {

using namespace test_support;
namespace device_sim = sv::platform::d3d11_device_sim;
using device_sim::Call;
using sv::platform::HResult;

// The two sets differ in bit 0x800 alone (0x820 = 0x800 + 0x20). Refusing that bit fails the first
// attempt and lets the second through.
constexpr std::uint32_t WITH_VIDEO = 0x820;
constexpr std::uint32_t WITHOUT_VIDEO = 0x20;
constexpr HResult UNSUPPORTED = sv::platform::DXGI_ERROR_UNSUPPORTED_CODE;
constexpr HResult REMOVED = sv::platform::DXGI_ERROR_DEVICE_REMOVED_CODE;

class GpuDeviceTest : public CaptureMachineTest {
protected:
    void SetUp() override {
        CaptureMachineTest::SetUp();
        // Runs after the base has set up, so a test starts with no recorded creation calls and no
        // failures armed.
        device_sim::reset();
    }
    void TearDown() override {
        // Every intermediate interface of the creation was let go.
        EXPECT_EQ(device_sim::live_dxgi_devices(), 0);
        // Comes after the count above has been read, and before the base tears down, the reverse
        // of SetUp.
        device_sim::reset();
        CaptureMachineTest::TearDown();
    }

    // Index 0 is the first card of the machine, 1 the second. The expectations do not stop the
    // test, so a failed lookup can return an empty ref; create_d3d11_device would take that null
    // as "no adapter given" and use the default one.
    static DxgiRef<sv::platform::DxgiAdapter> adapter_at(std::uint32_t index) {
        DxgiRef<sv::platform::DxgiFactory> factory;
        EXPECT_EQ(sv::platform::dxgi_create_factory(factory.put()), sv::platform::HR_OK);
        DxgiRef<sv::platform::DxgiAdapter> adapter;
        EXPECT_EQ(sv::platform::dxgi_enum_adapters(factory.get(), index, adapter.put()), sv::platform::HR_OK);
        return adapter;
    }

    // One entry per device call that was reached, in order. An attempt that fails before that call
    // leaves no entry.
    static std::vector<std::uint32_t> flags_tried() {
        std::vector<std::uint32_t> flags;
        for (const auto& call : device_sim::create_device_calls()) flags.push_back(call.flags);
        return flags;
    }

    // Whether Desktop Duplication of the monitor starts on the device.
    sv::expected<StopFlag, PlatformError> duplicate_on(const std::shared_ptr<const GpuDevice>& gpu,
                                                       sv::platform::MonitorHandle monitor) {
        // Each call builds its own settings and capture, while the slots and the clock are the
        // fixture's, so two captures of one test deliver into the same frame slot.
        auto settings = std::make_shared<CaptureSettings>();
        settings->exchange({1280, 720, 60, false});
        auto capture = active_capture_new(gpu, settings, frame_slot, event_slot, clock);
        // The callback takes a duration and does nothing, so a pause requested through it costs
        // the test no time. The returned flag ends the duplication once true is stored in it.
        return start_dxgi_duplication(gpu, monitor, capture, [](std::chrono::milliseconds) {});
    }
};

TEST_F(GpuDeviceTest, TheDefaultAdapterGivesAProtectedDeviceWithItsNameAndWinrtForm) {
    auto adapter = default_dxgi_adapter();
    ASSERT_TRUE(adapter);
    auto created = create_d3d11_device(adapter.get());
    ASSERT_TRUE(created) << platform_error_text(created.error());
    const auto& gpu = *created;
    EXPECT_EQ(gpu->adapter_name, "Simulated GPU");
    ASSERT_NE(gpu->device, nullptr);
    ASSERT_NE(gpu->context, nullptr);
    ASSERT_NE(gpu->winrt_device, nullptr);
    EXPECT_TRUE(device_sim::multithread_protected(gpu->context->context));
    // Ties the device to the adapter that was passed in, not just to one with the same name.
    EXPECT_EQ(sv::platform::gpu_sim::adapter_luid(gpu->device).low, 1u);

    const auto calls = device_sim::create_device_calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].adapter, std::optional<std::uint32_t>(0));
    // D3D11 accepts an explicit adapter only together with the UNKNOWN driver type; HARDWARE next
    // to an adapter is an invalid argument.
    EXPECT_EQ(calls[0].driver_type, sv::platform::D3D_DRIVER_TYPE_UNKNOWN_VALUE);
    EXPECT_EQ(calls[0].flags, WITH_VIDEO);
    // Order matters: D3D11 takes the first level in the list that it can provide, so 0xB100 is
    // preferred to 0xB000.
    EXPECT_EQ(calls[0].feature_levels, (std::vector<std::uint32_t>{0xB100, 0xB000}));
    EXPECT_EQ(calls[0].sdk_version, 7u);

    // The WinRT form is the same device: a Graphics Capture pool made on it works.
    sv::platform::WgcFramePool* pool = nullptr;
    EXPECT_EQ(sv::platform::wgc_create_free_threaded_pool(gpu->winrt_device, 87, 2, {64, 64}, &pool),
              sv::platform::HR_OK);
    // The pool is held by a raw pointer, with no ref to release it.
    sv::platform::wgc_release(pool);
}

TEST_F(GpuDeviceTest, TheDevicesAdapterDecidesWhichMonitorsItCanDuplicate) {
    // The first adapter drives MAIN_MONITOR, the second OTHER_CARD.
    auto first = create_d3d11_device(default_dxgi_adapter().get());
    ASSERT_TRUE(first);
    auto started = duplicate_on(*first, MAIN_MONITOR);
    ASSERT_TRUE(started) << platform_error_text(started.error());
    // Both captures share the frame slot, so the width tells them apart: 1280 is the main monitor,
    // 800 the one on the other card. A frame left from the first capture cannot satisfy the second
    // wait.
    ASSERT_TRUE(frame_arrives([](const ArrivedFrame& f) { return f.content_width == 1280; }));
    (*started)->store(true);
    auto refused = duplicate_on(*first, OTHER_CARD);
    ASSERT_FALSE(refused);
    EXPECT_EQ(platform_error_text(refused.error()), "the display is on another graphics card (0x80004001)");

    auto second = create_d3d11_device(adapter_at(1).get());
    ASSERT_TRUE(second);
    EXPECT_EQ((*second)->adapter_name, "Second card");
    // The same monitor that was refused above now starts; only the device's adapter has changed.
    auto other = duplicate_on(*second, OTHER_CARD);
    ASSERT_TRUE(other) << platform_error_text(other.error());
    ASSERT_TRUE(frame_arrives([](const ArrivedFrame& f) { return f.content_width == 800; }));
    (*other)->store(true);
    // Storing true only asks a capture to stop. Its duplication is released some time later, so
    // the count is polled instead of read once.
    for (const auto m : {MAIN_MONITOR, OTHER_CARD}) {
        EXPECT_TRUE(eventually([m] { return duplication_sim::counters(m).live_duplications == 0; }));
    }
}

TEST_F(GpuDeviceTest, WithoutAnAdapterTheHardwareDriverPicksTheSystemDefault) {
    auto created = create_d3d11_device(nullptr);
    ASSERT_TRUE(created) << platform_error_text(created.error());
    EXPECT_EQ((*created)->adapter_name, "Simulated GPU");
    const auto calls = device_sim::create_device_calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].adapter, std::nullopt);
    // Without an adapter D3D11 needs a real driver type, so HARDWARE replaces the UNKNOWN used
    // with an explicit adapter.
    EXPECT_EQ(calls[0].driver_type, sv::platform::D3D_DRIVER_TYPE_HARDWARE_VALUE);

    // A machine without any graphics adapter has no hardware device; both attempts say so.
    auto machine = displays_sim::machine();
    machine.adapters.clear();
    machine.monitors.clear();
    displays_sim::set_machine(machine);
    // Drops the record of the successful call above; otherwise flags_tried() would list three
    // calls instead of the two failed ones.
    device_sim::reset();
    EXPECT_FALSE(default_dxgi_adapter());
    auto none = create_d3d11_device(nullptr);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().code, UNSUPPORTED);
    // The retry does not depend on the reason of the first failure: leaving out video cannot help
    // a machine with no adapter, yet the second call is still made.
    EXPECT_EQ(flags_tried(), (std::vector<std::uint32_t>{WITH_VIDEO, WITHOUT_VIDEO}));
}

TEST_F(GpuDeviceTest, NoDefaultAdapterWhenTheFactoryFails) {
    duplication_sim::fail_factory(sv::platform::HR_FAIL);
    // A factory failure shows as an empty ref, with no error code for the caller.
    EXPECT_FALSE(default_dxgi_adapter());
    duplication_sim::reset();
    // The earlier failure is not remembered: the lookup asks again and succeeds.
    EXPECT_TRUE(default_dxgi_adapter());
}

// Each step of an attempt failing, in the first attempt only or in both.
TEST_F(GpuDeviceTest, AFailedStepCostsTheFirstAttemptAndTheSecondAttemptsErrorIsReturned) {
    struct Case {
        const char* name;
        // Runs after the adapter has been fetched, so an armed failure hits the creation and not
        // the lookup.
        std::function<void()> arrange;
        // Selects the columns that are read: `code` when false, `protected_context` and
        // `adapter_name` when true. `flags` is checked in both cases.
        bool created;
        std::optional<HResult> code;  // the error's code when not created
        // Two entries mean that the retry ran, one that the first attempt was kept, none that the
        // failure came before the device call.
        std::vector<std::uint32_t> flags;
        // False for the one failure that costs protection but not the device; an empty
        // `adapter_name` likewise marks a device kept without its name.
        bool protected_context = true;
        std::string adapter_name = "Simulated GPU";
    };
    // fail() arms one failure unless given a count, and each is spent by one call of that step.
    // One failure therefore costs only the first attempt, while two outlast both. An armed HR_OK
    // means that the call reports success but hands out nothing, and the error then carries HR_OK
    // as its code.
    const Case cases[] = {
        {"a driver without video support",
         [] { device_sim::refuse_flags(0x800, sv::platform::HR_INVALID_ARG); },
         true,
         {},
         {WITH_VIDEO, WITHOUT_VIDEO}},
        {"the device call fails once",
         [] { device_sim::fail(Call::CreateDevice, sv::platform::HR_OUT_OF_MEMORY); },
         true,
         {},
         {WITH_VIDEO, WITHOUT_VIDEO}},
        {"the device call fails twice",
         [] { device_sim::fail(Call::CreateDevice, sv::platform::HR_OUT_OF_MEMORY, 2); },
         false,
         sv::platform::HR_OUT_OF_MEMORY,
         {WITH_VIDEO, WITHOUT_VIDEO}},
        {"the device call gives no device",
         [] { device_sim::fail(Call::CreateDevice, sv::platform::HR_OK, 2); },
         false,
         sv::platform::HR_OK,
         {WITH_VIDEO, WITHOUT_VIDEO}},
        {"the adapter has no IDXGIAdapter",
         [] { device_sim::fail(Call::AdapterInterface, sv::platform::HR_NOT_IMPLEMENTED, 2); },
         false,
         sv::platform::HR_NOT_IMPLEMENTED,
         {}},
        {"no multithread protection",
         [] { device_sim::fail(Call::Multithread, sv::platform::HR_NOT_IMPLEMENTED, 2); },
         true,
         {},
         {WITH_VIDEO},
         false},
        {"no IDXGIDevice once",
         [] { device_sim::fail(Call::DxgiDevice, sv::platform::HR_FAIL); },
         true,
         {},
         {WITH_VIDEO, WITHOUT_VIDEO}},
        // The first attempt's refusal is discarded: the second attempt's own failure is the
        // error.
        {"the second attempt fails otherwise",
         [] {
             // The first attempt asks for 0x820 and is refused at the device call, so it never
             // reaches the DXGI step and the single failure armed there survives. The second asks
             // for 0x20, gets its device and then meets that HR_FAIL.
             device_sim::refuse_flags(0x800, sv::platform::HR_INVALID_ARG);
             device_sim::fail(Call::DxgiDevice, sv::platform::HR_FAIL);
         },
         false,
         sv::platform::HR_FAIL,
         {WITH_VIDEO, WITHOUT_VIDEO}},
        {"no WinRT device",
         [] { device_sim::fail(Call::WinrtDevice, sv::platform::HR_NOT_IMPLEMENTED, 2); },
         false,
         sv::platform::HR_NOT_IMPLEMENTED,
         {WITH_VIDEO, WITHOUT_VIDEO}},
        {"the WinRT call gives no object",
         [] { device_sim::fail(Call::WinrtDevice, sv::platform::HR_OK, 2); },
         false,
         sv::platform::HR_OK,
         {WITH_VIDEO, WITHOUT_VIDEO}},
        {"the device's adapter cannot be had",
         [] { device_sim::fail(Call::DeviceAdapter, REMOVED, 2); },
         true,
         {},
         {WITH_VIDEO},
         true,
         ""},
        {"the adapter's description cannot be read",
         [] {
             // Edits a copy and installs it. The adapter is already in hand by then, but its
             // description is read during the creation, so the name comes out empty.
             auto machine = displays_sim::machine();
             machine.adapters[0].desc_fails = true;
             displays_sim::set_machine(machine);
         },
         true,
         {},
         {WITH_VIDEO},
         true,
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        displays_sim::set_machine(two_card_machine());
        // Also clears failures that were armed but not spent: the multithread case arms two and
        // uses one, and the other would spoil the next case.
        device_sim::reset();
        auto adapter = default_dxgi_adapter();
        ASSERT_TRUE(adapter);
        c.arrange();
        auto created = create_d3d11_device(adapter.get());
        EXPECT_EQ(flags_tried(), c.flags);
        if (!c.created) {
            ASSERT_FALSE(created);
            EXPECT_EQ(created.error().code, c.code);
            // A failed creation has no device for the checks below.
            continue;
        }
        ASSERT_TRUE(created) << platform_error_text(created.error());
        EXPECT_EQ((*created)->adapter_name, c.adapter_name);
        EXPECT_EQ(device_sim::multithread_protected((*created)->context->context), c.protected_context);
        ASSERT_NE((*created)->winrt_device, nullptr);
    }
}

// Windows removes devices (a driver update or crash, a GPU reset, the adapter unplugged): the
// device says why and refuses every creation and map from then on; its context calls do
// nothing. A new device works.
TEST_F(GpuDeviceTest, ARemovedDeviceSaysWhyAndTakesNoMoreWork) {
    namespace gpu_sim = sv::platform::gpu_sim;
    auto made = [] {
        auto created = create_d3d11_device(default_dxgi_adapter().get());
        // EXPECT because ASSERT needs a function returning void; the null returned on failure is
        // caught by the caller's ASSERT_TRUE.
        EXPECT_TRUE(created);
        return created ? *created : nullptr;
    };
    const auto gpu = made();
    ASSERT_TRUE(gpu);
    EXPECT_EQ(sv::platform::d3d11_device_removed_reason(gpu->device), sv::platform::HR_OK);
    sv::platform::Texture2dDesc desc;
    desc.width = 8;
    desc.height = 8;
    desc.format = sv::platform::GPU_FORMAT_B8G8R8A8_UNORM;
    sv::platform::Texture2dDesc staging = desc;
    // Only a staging texture with CPU read access can be mapped for reading, so the refused map
    // below is due to the removal and not to the texture. Both textures are made while the device
    // still works.
    staging.usage = sv::platform::GPU_USAGE_STAGING;
    staging.cpu_access_flags = sv::platform::GPU_CPU_ACCESS_READ;
    GpuRef<sv::platform::D3d11Texture> source, readable;
    ASSERT_EQ(sv::platform::gpu_create_texture_2d(gpu->device, desc, source.put()), sv::platform::HR_OK);
    ASSERT_EQ(sv::platform::gpu_create_texture_2d(gpu->device, staging, readable.put()), sv::platform::HR_OK);

    device_sim::remove_device(gpu->device, sv::platform::DXGI_ERROR_DEVICE_HUNG_CODE);
    device_sim::remove_device(gpu->device, sv::platform::DXGI_ERROR_DRIVER_INTERNAL_ERROR_CODE);
    EXPECT_EQ(sv::platform::d3d11_device_removed_reason(gpu->device), sv::platform::DXGI_ERROR_DEVICE_HUNG_CODE)
        << "the first reason stays";
    GpuRef<sv::platform::D3d11Texture> refused;
    // Calls answer with the general "removed" code whatever the reason was; the reason itself,
    // here a hang, comes from the separate query.
    EXPECT_EQ(sv::platform::gpu_create_texture_2d(gpu->device, desc, refused.put()), REMOVED);
    EXPECT_FALSE(refused);
    sv::platform::D3d11SamplerState* sampler = nullptr;
    EXPECT_EQ(sv::platform::gpu_create_sampler_state(gpu->device, {}, &sampler), REMOVED);
    // Taken after the removal, so the textures made earlier do not count in the comparison.
    const auto before = gpu_sim::counters(gpu->device);
    {
        // Context calls are made under the context's lock. The two copies return nothing, so the
        // counters are the only sign that they did no work; the map can report its error.
        std::lock_guard lock(gpu->context->lock);
        sv::platform::gpu_copy_resource(*gpu->context, readable.get(), source.get());
        sv::platform::gpu_copy_subresource_region(*gpu->context, readable.get(), 0, 0, 0, 0, source.get(), 0, nullptr);
        sv::platform::GpuMapped mapped;
        EXPECT_EQ(sv::platform::gpu_map_read(*gpu->context, readable.get(), 0, &mapped), REMOVED);
    }
    const auto after = gpu_sim::counters(gpu->device);
    EXPECT_EQ(after.whole_copies, before.whole_copies);
    EXPECT_EQ(after.copies, before.copies);
    EXPECT_EQ(after.maps, before.maps);

    // Made on the same default adapter: the removal belonged to the one device, not to the card.
    const auto fresh = made();
    ASSERT_TRUE(fresh);
    EXPECT_EQ(sv::platform::d3d11_device_removed_reason(fresh->device), sv::platform::HR_OK);
    GpuRef<sv::platform::D3d11Texture> works;
    EXPECT_EQ(sv::platform::gpu_create_texture_2d(fresh->device, desc, works.put()), sv::platform::HR_OK);
}

TEST_F(GpuDeviceTest, LosingAnAdaptersDevicesRemovesEveryDeviceMadeOnItAndNoOther) {
    auto on = [this](std::uint32_t index) {
        auto created = create_d3d11_device(adapter_at(index).get());
        EXPECT_TRUE(created);
        return created ? *created : nullptr;
    };
    // Two devices on one card, since the loss has to reach both, and one on the second card that
    // has to stay.
    const auto a = on(0);
    const auto b = on(0);
    const auto other = on(1);
    ASSERT_TRUE(a && b && other);
    const auto luid = sv::platform::gpu_sim::adapter_luid(a->device);
    device_sim::remove_devices_of_adapter(luid);
    EXPECT_EQ(sv::platform::d3d11_device_removed_reason(a->device), sv::platform::DXGI_ERROR_DEVICE_RESET_CODE);
    EXPECT_EQ(sv::platform::d3d11_device_removed_reason(b->device), sv::platform::DXGI_ERROR_DEVICE_RESET_CODE);
    EXPECT_EQ(sv::platform::d3d11_device_removed_reason(other->device), sv::platform::HR_OK);
    // The loss hits the devices that exist at that moment; one made afterwards on the same card is
    // not affected.
    const auto later = on(0);
    ASSERT_TRUE(later);
    EXPECT_EQ(sv::platform::d3d11_device_removed_reason(later->device), sv::platform::HR_OK);
}

TEST_F(GpuDeviceTest, TheAdapterNameIsDecodedFromItsFirst128Units) {
    // The description field holds 128 UTF-16 units and needs no NUL when full: 128 letters all
    // survive, and of 130 the last two are cut. The name is UTF-8, so the euro sign U+20AC becomes
    // e2 82 ac. An unpaired surrogate becomes U+FFFD (ef bf bd), and the text after it is kept.
    struct Case {
        const char* name;
        std::u16string description;
        std::string expected;
    } cases[] = {
        {"all 128 units without a NUL", std::u16string(128, u'A'), std::string(128, 'A')},
        {"longer than the field", std::u16string(130, u'B'), std::string(128, 'B')},
        {"non-ASCII", u"Gr\u00e4fik \u20ac",
         "Gr\xc3\xa4"
         "fik \xe2\x82\xac"},
        {"a lone surrogate", u"GPU \xD800!", "GPU \xef\xbf\xbd!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts from a new machine, so no description is carried over from the previous case.
        auto machine = two_card_machine();
        machine.adapters[0].description = c.description;
        displays_sim::set_machine(machine);
        auto created = create_d3d11_device(default_dxgi_adapter().get());
        ASSERT_TRUE(created);
        EXPECT_EQ((*created)->adapter_name, c.expected);
    }
}

}  // namespace
}  // namespace sv::capture
