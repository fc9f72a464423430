// The selection rules of the network facts; platform-free.
#include <algorithm>

#include "sv-capture/facts.hpp"

namespace sv::capture {

namespace {

// Searched for as substrings of the lowercased description, so entries must be lowercase; "vpn"
// also matches inside a longer word.
constexpr const char* EXCLUDED_WORDS[] = {"virtual", "hyper-v", "vmware",   "virtualbox", "tailscale", "wireguard",
                                          "wintun",  "tap-",    "loopback", "bluetooth",  "vpn",       "zerotier"};

std::string ascii_lower(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

// Strips both ends, so " 1\n" becomes "1"; a string of only white space becomes empty.
std::string trim_white(const std::string& s) {
    auto white = [](unsigned char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    };
    std::size_t b = 0;
    std::size_t e = s.size();
    while (b < e && white(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && white(static_cast<unsigned char>(s[e - 1]))) --e;
    return s.substr(b, e - b);
}

}  // namespace

// Only a lone 0 or 1, after trimming, is understood: " 1 " gives On, while "01", an empty value or
// a missing one gives Unknown. Capabilities of 0x118 turn a "1" into Off, and missing capabilities
// leave it On.
WakeOnLanState wake_on_lan_from_values(const std::optional<std::string>& wake_on_magic_packet,
                                       std::optional<std::uint32_t> pnp_capabilities) {
    if (!wake_on_magic_packet) return WakeOnLanState::Unknown;
    const std::string value = trim_white(*wake_on_magic_packet);
    if (value.size() != 1) return WakeOnLanState::Unknown;
    if (value == "0") return WakeOnLanState::Off;
    if (value != "1") return WakeOnLanState::Unknown;
    // Bit 0x100 of PnPCapabilities: the system may not wake the PC through the adapter.
    if (pnp_capabilities && (*pnp_capabilities & 0x100) != 0) return WakeOnLanState::Off;
    return WakeOnLanState::On;
}

bool adapter_is_physical(const WakeOnLanAdapter& adapter) {
    // Checked first, because mac[0] below and the six-byte copy in wake_macs() rely on this
    // length.
    if (adapter.mac.size() != 6) return false;
    if (adapter.if_type != 6 && adapter.if_type != 71) return false;
    // The low two bits of the first byte mark group and locally administered addresses, so 0x02 is
    // rejected. An all-zero address passes this test and needs the next one.
    if ((adapter.mac[0] & 0x03) != 0) return false;
    if (std::all_of(adapter.mac.begin(), adapter.mac.end(), [](std::uint8_t b) { return b == 0; })) return false;
    const std::string description = ascii_lower(adapter.description);
    for (const char* word : EXCLUDED_WORDS) {
        if (description.find(word) != std::string::npos) return false;
    }
    return true;
}

// The pointers refer into `adapters`, so they hold only while that vector lives and is not
// resized.
std::vector<const WakeOnLanAdapter*> physical_adapters(const std::vector<WakeOnLanAdapter>& adapters) {
    std::vector<const WakeOnLanAdapter*> out;
    for (const WakeOnLanAdapter& a : adapters) {
        if (adapter_is_physical(a)) out.push_back(&a);
    }
    return out;
}

// Returns at most four distinct addresses. The order decides which ones remain when there are
// more, so the sort must come before the cut.
std::vector<proto::MacAddress> wake_macs(const std::vector<WakeOnLanAdapter>& adapters) {
    std::vector<const WakeOnLanAdapter*> chosen = physical_adapters(adapters);
    // Up before down; among the same state, Ethernet before the rest; otherwise listing order.
    std::stable_sort(chosen.begin(), chosen.end(), [](const WakeOnLanAdapter* a, const WakeOnLanAdapter* b) {
        if (a->up != b->up) return a->up;
        return (a->if_type == 6) && (b->if_type != 6);
    });
    std::vector<proto::MacAddress> out;
    for (const WakeOnLanAdapter* a : chosen) {
        proto::MacAddress mac{};
        std::copy_n(a->mac.begin(), 6, mac.begin());
        // A repeated address is skipped and does not use up one of the four places.
        if (std::find(out.begin(), out.end(), mac) == out.end()) out.push_back(mac);
        if (out.size() == 4) break;
    }
    return out;
}

NetworkFacts network_facts_of(const std::vector<WakeOnLanAdapter>& adapters) {
    NetworkFacts facts;
    facts.wake_macs = wake_macs(adapters);
    // Looks at every physical adapter, not just those whose address made the list, so this can be
    // true because of a fifth one. Unknown does not count as on, and no adapters give false.
    facts.wake_on_lan_on = std::any_of(adapters.begin(), adapters.end(), [](const WakeOnLanAdapter& a) {
        return adapter_is_physical(a) && a.wake_on_lan == WakeOnLanState::On;
    });
    return facts;
}

NetworkFacts collect_network_facts() { return network_facts_of(list_network_adapters()); }

}  // namespace sv::capture
