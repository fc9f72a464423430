/*
 * Exercises the simulated process setup calls and checks both their result codes and the state
 * left behind. The state is shared between tests, so the fixture resets it around each one. Some
 * of it belongs to the process (DPI awareness, MTA usage) and some to a thread (the joined
 * apartment), which is why many checks run on a fresh thread, joined before the test goes on.
 */
#include "sv-platform/process_setup.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "sv-platform/graphics_capture.hpp"
#include "sv-platform/process_setup_sim.hpp"

namespace sv::platform {
namespace {

// Runs `body` on a thread of its own, which starts outside any apartment.
template <class F>
void on_new_thread(F&& body) {
    // Joining at once keeps the steps in order: the body's effects are complete before the
    // caller's next line, and locals it captures by reference outlive it.
    std::thread(std::forward<F>(body)).join();
}

class ProcessSetupSim : public ::testing::Test {
protected:
    void SetUp() override { process_setup_sim::reset(); }
    void TearDown() override { process_setup_sim::reset(); }
};

TEST_F(ProcessSetupSim, TheAwarenessIsSetOnceForTheProcess) {
    EXPECT_EQ(process_setup_sim::dpi_awareness(), process_setup_sim::DpiAwareness::Unaware);
    EXPECT_EQ(set_per_monitor_dpi_awareness(), HR_OK);
    EXPECT_EQ(process_setup_sim::dpi_awareness(), process_setup_sim::DpiAwareness::PerMonitorV2);
    // A second call, from any thread, is refused as Windows refuses it once a manifest set it.
    on_new_thread([] { EXPECT_EQ(set_per_monitor_dpi_awareness(), HR_ACCESS_DENIED); });
    EXPECT_EQ(process_setup_sim::dpi_awareness(), process_setup_sim::DpiAwareness::PerMonitorV2);
}

TEST_F(ProcessSetupSim, TheApartmentBelongsToTheThreadThatJoinedIt) {
    EXPECT_EQ(initialize_single_threaded_apartment(), HR_OK);
    // Joining again on the same thread is still a success, but HR_FALSE tells the caller it was
    // already in the apartment.
    EXPECT_EQ(initialize_single_threaded_apartment(), HR_FALSE);
    EXPECT_EQ(process_setup_sim::thread_apartment(), process_setup_sim::Apartment::SingleThreaded);
    on_new_thread([] {
        EXPECT_EQ(process_setup_sim::thread_apartment(), process_setup_sim::Apartment::None);
        EXPECT_FALSE(process_setup_sim::com_reachable());
    });
    EXPECT_TRUE(process_setup_sim::com_reachable());
}

TEST_F(ProcessSetupSim, TheMultithreadedApartmentServesEveryThread) {
    on_new_thread([] { EXPECT_EQ(increment_mta_usage(), HR_OK); });
    EXPECT_EQ(process_setup_sim::mta_usage(), 1);
    // The thread that asked has ended; the apartment stays for the process.
    on_new_thread([] {
        // This thread joined nothing itself, so COM is reachable here only through the
        // process-wide usage count.
        EXPECT_EQ(process_setup_sim::thread_apartment(), process_setup_sim::Apartment::None);
        EXPECT_TRUE(process_setup_sim::com_reachable());
    });
}

TEST_F(ProcessSetupSim, AnArmedFailureChangesNothingAndIsUsedOnce) {
    struct Case {
        process_setup_sim::Call call;
        HResult (*run)() noexcept;
    };
    for (const Case& c : {Case{process_setup_sim::Call::DpiAwareness, &set_per_monitor_dpi_awareness},
                          Case{process_setup_sim::Call::MtaUsage, &increment_mta_usage},
                          Case{process_setup_sim::Call::SingleThreadedApartment, &initialize_single_threaded_apartment},
                          Case{process_setup_sim::Call::TimerResolution, &keep_timer_resolution_when_hidden}}) {
        // Each case ends with a successful call, so without this reset the count of 1 left by
        // MtaUsage would break the next case's check for 0.
        process_setup_sim::reset();
        process_setup_sim::fail(c.call, HR_OUT_OF_MEMORY);
        EXPECT_EQ(c.run(), HR_OUT_OF_MEMORY);
        EXPECT_EQ(process_setup_sim::dpi_awareness(), process_setup_sim::DpiAwareness::Unaware);
        EXPECT_EQ(process_setup_sim::mta_usage(), 0);
        EXPECT_FALSE(process_setup_sim::com_reachable());
        EXPECT_FALSE(process_setup_sim::timer_resolution_kept_when_hidden());
        // The same call now succeeds, so the armed failure is spent. For DpiAwareness it also
        // proves the failed try did not use up the single permitted set, which would give
        // HR_ACCESS_DENIED.
        EXPECT_EQ(c.run(), HR_OK);
    }
}

TEST_F(ProcessSetupSim, GraphicsCaptureNeedsAnApartmentOnTheCallingThread) {
    on_new_thread([] {
        bool supported = false;
        EXPECT_EQ(wgc_is_supported(&supported), HR_NOT_INITIALIZED);
        // The refusal comes back as the return value alone; the callback fails the test if it is
        // run.
        EXPECT_EQ(wgc_request_borderless_access([](const WgcAccessOutcome&) { ADD_FAILURE() << "answered"; }),
                  HR_NOT_INITIALIZED);
    });
    ASSERT_EQ(increment_mta_usage(), HR_OK);
    on_new_thread([] {
        bool supported = false;
        EXPECT_EQ(wgc_is_supported(&supported), HR_OK);
        EXPECT_TRUE(supported);
    });
}

}  // namespace
}  // namespace sv::platform
