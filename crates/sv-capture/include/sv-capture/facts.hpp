// The Wake-on-LAN facts of the PC: its network adapters with their physical address,
// description, type, state and Wake-on-LAN setting (from the network class keys of the
// registry), the adapters that look like real hardware, and what is reported to the
// client: at most four distinct MAC addresses in a fixed order, and whether a physical
// adapter has Wake-on-LAN on.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sv-proto/wire.hpp"

namespace sv::capture {

enum class WakeOnLanState : std::uint8_t { Off = 0, On = 1, Unknown = 2 };

struct WakeOnLanAdapter {
    std::vector<std::uint8_t> mac;  // at most 8 bytes; empty when the adapter has none
    std::string description;        // empty when missing or not valid UTF-16
    std::uint32_t if_type = 0;      // 6 Ethernet, 71 IEEE 802.11
    bool up = false;
    WakeOnLanState wake_on_lan = WakeOnLanState::Unknown;
};

struct NetworkFacts {
    std::vector<proto::MacAddress> wake_macs;  // at most 4, distinct
    bool wake_on_lan_on = false;
    friend bool operator==(const NetworkFacts&, const NetworkFacts&) = default;
};

// The adapters as the system lists them; empty when they cannot be read.
std::vector<WakeOnLanAdapter> list_network_adapters();
// The registry's Wake-on-LAN setting of the adapter with this name (its GUID text).
WakeOnLanState read_wake_on_lan(const std::string& adapter_name);
// The state from the two registry values: "*WakeOnMagicPacket" (none when missing or
// unreadable) and "PnPCapabilities" (none likewise).
WakeOnLanState wake_on_lan_from_values(const std::optional<std::string>& wake_on_magic_packet,
                                       std::optional<std::uint32_t> pnp_capabilities);

bool adapter_is_physical(const WakeOnLanAdapter& adapter);
std::vector<const WakeOnLanAdapter*> physical_adapters(const std::vector<WakeOnLanAdapter>& adapters);
std::vector<proto::MacAddress> wake_macs(const std::vector<WakeOnLanAdapter>& adapters);
NetworkFacts network_facts_of(const std::vector<WakeOnLanAdapter>& adapters);
NetworkFacts collect_network_facts();

}  // namespace sv::capture
