// The tray's popup menu with 500 paired devices: the menu model built from the state and
// inserted into a (simulated) popup menu, then destroyed. It is built each time the user
// opens the menu; it should stay under 10 ms.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "ui/menu.hpp"
#include "ui/tray_menu.hpp"

namespace {

void BM_TrayMenuWith500Devices(benchmark::State& bench) {
    sorvala::UiState state = sorvala::initial_ui_state(sorvala::UiLanguage::English, sorvala::HostSettings{}, false);
    state.sharing_active = true;
    std::vector<sorvala::MenuDevice> devices;
    for (int i = 0; i < 500; ++i) {
        sorvala::MenuDevice device{"Paired phone & tablet number " + std::to_string(i), {}};
        device.key[0] = static_cast<std::uint8_t>(i);
        device.key[1] = static_cast<std::uint8_t>(i >> 8);
        devices.push_back(device);
    }
    for (auto _ : bench) {
        const auto items = sorvala::build_tray_menu(state, devices, "1.0.1");
        const auto menu = sorvala::build_popup_menu(items);
        benchmark::DoNotOptimize(menu);
        sv::platform::destroy_menu(menu);
    }
}

BENCHMARK(BM_TrayMenuWith500Devices)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
