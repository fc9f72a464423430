// The inner messages of sealed datagrams and their byte forms.
#pragma once

#include <cstdint>
#include <string>

#include "sv-proto/bytes.hpp"

namespace sv::proto {

// One display as the client sees it.
struct DisplayInfo {
    std::string name;
    std::uint32_t id = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    friend bool operator==(const DisplayInfo&, const DisplayInfo&) = default;
};

}  // namespace sv::proto
