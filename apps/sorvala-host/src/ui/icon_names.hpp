// File names of the tray icon's pictures: "<state>-<theme>-<size>.png", shared by the golden
// pictures of the tests and the program that writes the pictures and their contact sheet.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "ui/frontend.hpp"

namespace sorvala {

inline constexpr std::array<IconState, 3> TRAY_ICON_STATES{IconState::SharingOff, IconState::Waiting,
                                                           IconState::Connected};
inline constexpr std::array<std::uint32_t, 5> TRAY_ICON_GOLDEN_SIZES{16, 24, 32, 48, 64};

inline const char* tray_icon_state_name(IconState state) {
    switch (state) {
        case IconState::SharingOff:
            return "off";
        case IconState::Waiting:
            return "waiting";
        case IconState::Connected:
            return "connected";
    }
    return "unknown";
}

inline std::string tray_icon_file_name(IconState state, bool light, std::uint32_t size) {
    return std::string(tray_icon_state_name(state)) + (light ? "-light-" : "-dark-") + std::to_string(size) + ".png";
}

}  // namespace sorvala
