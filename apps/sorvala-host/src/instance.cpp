#include "instance.hpp"

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "log.hpp"
#include "sv-platform/udp.hpp"

namespace sorvala {

namespace {

bool try_bind_udp4(std::uint16_t port) {
    auto socket = sv::platform::UdpSocket::open(sv::platform::IpFamily::V4);
    if (!socket) return false;
    sv::platform::IpEndpoint any;
    any.port = port;
    return !socket->bind(any);  // closed on leaving
}

}  // namespace

bool wait_for_udp_port(std::uint16_t port, int tries, std::chrono::milliseconds interval) {
    for (int i = 0; i < tries; ++i) {
        if (try_bind_udp4(port)) return true;
        std::this_thread::sleep_for(interval);
    }
    return false;
}

void end_process(int code) {
    // Standard output is the console thread's alone (it may be held by a paused terminal):
    // its lines and the log's are given a bounded time, and stdout itself is not touched.
    flush_output_for_exit();
    std::fflush(stderr);
    // No static destructor and no exit handler runs under the threads still working.
    std::_Exit(code);
}

}  // namespace sorvala
