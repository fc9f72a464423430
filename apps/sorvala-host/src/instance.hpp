// Process-level pieces of start-up: the single-instance guard, the wait for the UDP port,
// and the ending of the process once the host has shut down.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "sv-platform/single_instance.hpp"

namespace sorvala {

// The name of the one host per logon session.
inline constexpr std::string_view SINGLE_INSTANCE_NAME = "Local\\Sorvala.Host.SingleInstance";

// Tries to bind a UDP socket to [::] (IPv6 only) and one to 0.0.0.0 on the port, closing them
// at once; a try succeeds when neither family finds the port held by another socket (a family
// the machine lacks counts as free). After each failed try (the last one included) waits
// `interval`. True when a try succeeded.
bool wait_for_udp_port(std::uint16_t port, int tries = 20,
                       std::chrono::milliseconds interval = std::chrono::milliseconds(500));

}  // namespace sorvala
