#include "instance.hpp"

#include <thread>

#include "sv-platform/udp.hpp"

namespace sorvala {

namespace {

// Whether another socket holds the port on IPv4. A family the machine lacks, a port the
// system refuses, or any other failure, is not a port taken: the server start decides about
// it.
bool held_on_ipv4(std::uint16_t port) {
    auto socket = sv::platform::UdpSocket::open(sv::platform::IpFamily::V4);
    if (!socket) return false;
    sv::platform::IpEndpoint any;
    any.family = sv::platform::IpFamily::V4;
    any.port = port;
    return sv::platform::address_in_use(socket->bind(any));  // closed on leaving
}

}  // namespace

bool wait_for_udp_port(std::uint16_t port, const std::function<void(std::chrono::seconds longest)>& on_wait, int tries,
                       std::chrono::milliseconds interval) {
    for (int i = 0; i < tries; ++i) {
        if (!held_on_ipv4(port)) return true;
        if (i == 0 && on_wait) on_wait(std::chrono::ceil<std::chrono::seconds>(interval * tries));
        std::this_thread::sleep_for(interval);
    }
    return false;
}

}  // namespace sorvala
