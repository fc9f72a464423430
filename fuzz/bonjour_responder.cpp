// Feeds the multicast DNS responder's core one packet per input, as the socket layer would
// hand it over, from a source and interface the input chooses. The core lives across
// inputs, so a sequence of inputs walks it through probing, conflicts, renames and answers
// the way a stream of packets on the link would.
//
// An input: a selector byte, a time step in ms, then the packet.
//   selector % 8: the source (on the link, off it, link-local, this machine; mDNS port or not)
//   selector / 8 % 3: the arrival interface (two of ours, one we do not publish on)
//   selector / 32 % 2: sent to the group or unicast to us
//   selector / 64 == 3: withdraw and register the services again after the packet
// After every input the core's output is checked: every datagram decodes, keeps to its
// size limit, goes out of an interface of ours, and unicast goes only to a source on that
// interface's link. A violation aborts.
#include "bonjour/responder_core.hpp"

#include <cstdlib>
#include <memory>

using namespace sorvala::bonjour;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

Endpoint v4(std::array<std::uint8_t, 4> a, std::uint16_t port) {
    Endpoint e;
    e.family = Family::V4;
    std::copy(a.begin(), a.end(), e.address.begin());
    e.port = port;
    return e;
}

Endpoint v6(std::array<std::uint8_t, 16> a, std::uint16_t port, std::uint32_t scope) {
    Endpoint e;
    e.family = Family::V6;
    e.address = a;
    e.port = port;
    e.scope_id = scope;
    return e;
}

constexpr std::array<std::uint8_t, 16> LINK_LOCAL{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5};
constexpr std::array<std::uint8_t, 16> GLOBAL_V6{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 5};

const Endpoint SOURCES[8] = {
    v4({10, 0, 0, 9}, MDNS_PORT),                                                // on eth0's subnet
    v4({10, 0, 0, 9}, 40000),                                                    // a legacy resolver there
    v4({192, 0, 2, 7}, MDNS_PORT),                                               // beyond a router
    v4({192, 0, 2, 7}, 40000),                                                   // the same, legacy
    v6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9}, MDNS_PORT, 2),    // link-local
    v6({0x20, 0x01, 0x0d, 0xb8, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7}, 40000, 0),  // another prefix
    v4({10, 0, 0, 5}, MDNS_PORT),                                                // this machine
    v4({192, 168, 1, 20}, 40000),                                                // on wlan0's subnet
};

// Whether each source is on the link of eth0 and of wlan0.
constexpr bool ON_LINK[8][2] = {{true, false}, {true, false},  {false, false}, {false, false},
                                {true, true},  {false, false}, {true, false},  {false, true}};

struct World {
    ResponderCore core{[state = std::uint32_t{1}]() mutable { return state = state * 1103515245u + 12345u; }};
    std::vector<NetInterface> interfaces;
    Millis now = 0;

    World() {
        NetInterface eth;
        eth.index = 2;
        eth.name = "eth0";
        eth.ipv4 = {{10, 0, 0, 5}};
        eth.ipv6 = {Ipv6Address{LINK_LOCAL, 2}, Ipv6Address{GLOBAL_V6, 0}};
        eth.subnets = {Subnet{Family::V4, {10, 0, 0, 5}, 24}, Subnet{Family::V6, GLOBAL_V6, 64}};
        eth.ipv4_joined = eth.ipv6_joined = true;
        NetInterface wlan;
        wlan.index = 3;
        wlan.name = "wlan0";
        wlan.ipv4 = {{192, 168, 1, 7}};
        wlan.subnets = {Subnet{Family::V4, {192, 168, 1, 7}, 24}};
        wlan.ipv4_joined = true;
        interfaces = {eth, wlan};
        core.set_interfaces(interfaces, now);
        register_services();
    }

    void register_services() {
        for (const auto& [key, instance, port] : {std::tuple{"a", "Test PC", 5960}, std::tuple{"b", "Other", 6000}}) {
            ServiceSpec spec;
            spec.instance = instance;
            spec.service_type = *dns::name_from_text("_tolen._udp.local.");
            spec.host_label = "test-pc";
            spec.port = static_cast<std::uint16_t>(port);
            spec.txt = {"p=win", "v=2"};
            check(!core.add_service(key, spec, now));
        }
    }

    const NetInterface* find(std::uint32_t index) const {
        for (const auto& nif : interfaces)
            if (nif.index == index) return &nif;
        return nullptr;
    }

    // What reaches the link: checked datagram by datagram.
    void check_output(int source_index, std::uint32_t arrived_on) {
        const Endpoint source = source_index >= 0 ? SOURCES[source_index] : Endpoint{};
        for (const auto& d : core.take_output()) {
            const NetInterface* nif = find(d.interface_index);
            check(nif != nullptr);
            check(!d.bytes.empty() && d.bytes.size() <= MULTICAST_PACKET_LIMIT);
            const auto m = dns::decode_message(d.bytes.data(), d.bytes.size());
            check(m.has_value());
            if (d.multicast) {
                check(d.destination.port == MDNS_PORT);
                continue;
            }
            // Unicast only answers the packet just handled, out of the interface it came in
            // on, to its source, and that source was on the link.
            check(d.interface_index == arrived_on);
            check(d.destination.address == source.address && d.destination.port == source.port);
            check(m->is_response());
            if (source.port != MDNS_PORT) check(d.bytes.size() <= LEGACY_PACKET_LIMIT);
            check(source_index >= 0 && ON_LINK[source_index][d.interface_index == 2 ? 0 : 1]);
        }
        for (const char* key : {"a", "b"}) {
            if (const auto view = core.service(key)) {
                check(!view->instance.empty() && view->instance.size() <= dns::MAX_LABEL_LENGTH);
                check(!view->host_label.empty() && view->host_label.size() <= dns::MAX_LABEL_LENGTH);
            }
        }
        if (const auto next = core.next_deadline()) check(*next >= now - 1000 * 1000);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static auto world = std::make_unique<World>();
    if (size < 2) return 0;
    World& w = *world;
    const std::uint8_t selector = data[0];
    w.now += data[1];
    const int source_index = selector % 8;
    const std::uint32_t interfaces[3] = {2, 3, 9};
    const std::uint32_t arrived_on = interfaces[selector / 8 % 3];
    const bool to_multicast = selector / 32 % 2 != 0;
    w.core.handle_packet(data + 2, size - 2, arrived_on, SOURCES[source_index], to_multicast, w.now);
    w.check_output(source_index, arrived_on);
    w.core.run_timers(w.now);
    if (selector / 64 == 3) {
        w.core.remove_all(w.now);
        w.register_services();
    }
    // Timers send only to the groups.
    w.check_output(-1, 0);
    return 0;
}
