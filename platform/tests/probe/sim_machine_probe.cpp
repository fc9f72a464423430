// A process that sees the simulated machine the way the program does: it prints how many
// monitors the machine had before any port call, then the monitors enumerated (which is the
// first port call, and so what loads SORVALA_SIM_MACHINE), then whether the compositor thread
// runs.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../sim_test_support.hpp"
#include "sv-platform/displays.hpp"
#include "sv-platform/displays_sim.hpp"

int main() {
    namespace platform = sv::platform;
    std::printf("before %zu\n", platform::displays_sim::machine().monitors.size());
    std::vector<platform::MonitorHandle> handles;
    platform::enum_display_monitors(
        [](platform::MonitorHandle h, void* list) {
            static_cast<std::vector<platform::MonitorHandle>*>(list)->push_back(h);
            return true;
        },
        &handles);
    for (const platform::MonitorHandle h : handles) {
        platform::MonitorInfoEx info;
        info.size = platform::MONITOR_INFO_EX_SIZE;
        if (!platform::get_monitor_info(h, &info)) return 1;
        std::string device;
        for (const char16_t c : info.device) {
            if (c == 0) break;
            device += static_cast<char>(c);
        }
        std::printf("monitor %ju %d %d %d %d %s%s\n", static_cast<std::uintmax_t>(h), info.monitor.left,
                    info.monitor.top, info.monitor.right, info.monitor.bottom, device.c_str(),
                    (info.flags & platform::MONITOR_INFO_PRIMARY) != 0 ? " primary" : "");
    }
    std::printf("compositor %s\n", sv::platform::test_support::thread_named_exists("sim-compositor") ? "yes" : "no");
    return 0;
}
