// The host facts the client is told: the Wake-on-LAN addresses and setting. Written only by
// facts.cpp.
#pragma once

#include <vector>

#include "sv-host/interfaces.hpp"

namespace sv::host {

struct FactsState {
    std::vector<MacAddress> wake_macs;
    bool wake_on_lan_on = false;
};

}  // namespace sv::host
