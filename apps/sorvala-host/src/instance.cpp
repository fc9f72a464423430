#include "instance.hpp"

#include <thread>

#include "sv-platform/udp.hpp"

namespace sorvala {

namespace {

// Whether another socket holds the port on the family. A family the machine lacks, or any
// other failure, is not a port taken: the server start decides about it.
bool held_on(sv::platform::IpFamily family, std::uint16_t port) {
    auto socket = sv::platform::UdpSocket::open(family);
    if (!socket) return false;
    // As the host's own IPv6 socket: IPv6 only, so each family is asked on its own.
    if (family == sv::platform::IpFamily::V6) (void)socket->set_v6_only(true);
    sv::platform::IpEndpoint any;
    any.family = family;
    any.port = port;
    return sv::platform::address_in_use(socket->bind(any));  // closed on leaving
}

bool port_free(std::uint16_t port) {
    return !held_on(sv::platform::IpFamily::V6, port) && !held_on(sv::platform::IpFamily::V4, port);
}

}  // namespace

bool wait_for_udp_port(std::uint16_t port, int tries, std::chrono::milliseconds interval) {
    for (int i = 0; i < tries; ++i) {
        if (port_free(port)) return true;
        std::this_thread::sleep_for(interval);
    }
    return false;
}

}  // namespace sorvala
