// Process-level pieces of start-up: the single-instance guard, the wait for the UDP port,
// and the ending of the process once the host has shut down.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "sv-platform/single_instance.hpp"

namespace sorvala {

// The name of the one host per logon session.
inline constexpr std::string_view SINGLE_INSTANCE_NAME = "Local\\Sorvala.Host.SingleInstance";

// Said once, as soon as the first try finds the port taken ("{}": the port, then the
// longest wait in whole seconds).
inline constexpr std::string_view PORT_WAIT_LINE = "UDP port {} is taken; waiting up to {} s for it to come free";

// A host that is still ending holds its port for a moment: tries to bind a UDP socket to
// 0.0.0.0 on the port, closing it at once, until a try finds the port not held by another
// socket (any other failure, a family the machine lacks too, ends the wait: the server start
// decides). IPv6 is not waited for: a port held there alone is told by the server start. When
// the first try finds the port held, `on_wait` is called once, with the longest wait, before
// waiting; after each failed try (the last one included) waits `interval`. True when a try
// succeeded.
bool wait_for_udp_port(std::uint16_t port, const std::function<void(std::chrono::seconds longest)>& on_wait,
                       int tries = 20, std::chrono::milliseconds interval = std::chrono::milliseconds(500));

}  // namespace sorvala
