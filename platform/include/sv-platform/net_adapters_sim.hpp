// The fixtures behind net_adapters.hpp (Linux builds only).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "sv-platform/net_adapters.hpp"

namespace sv::platform::net_adapters_sim {

// The adapters the next calls report; the default is none (ERROR_NO_DATA).
void set_adapters(std::vector<AdapterAddresses> adapters);
// The next `times` calls find the list grown by one more adapter's worth of bytes than the
// size asked for, as when an adapter appears between two calls.
void grow_between_calls(std::uint32_t times);
// Every call fails with this error (none: the fixtures answer).
void set_failure(std::optional<std::uint32_t> error);
std::uint32_t calls();
void reset();

}  // namespace sv::platform::net_adapters_sim
