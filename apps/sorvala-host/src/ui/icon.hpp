// The notification-area icon, drawn at run time: two overlapping rounded panes as outlines
// (a back pane up and to the right, a front pane down and to the left); "connected" fills
// the front pane, "sharing off" strikes the picture through with a diagonal.
#pragma once

#include <cstdint>
#include <vector>

#include "ui/frontend.hpp"

namespace sorvala {

// The icon sizes the tray asks for (the small-icon metric, clamped).
inline constexpr std::uint32_t TRAY_ICON_MIN_SIZE = 16;
inline constexpr std::uint32_t TRAY_ICON_MAX_SIZE = 64;

// size × size pixels, rows from the top, each R, G, B, A with straight alpha. The colour is
// white on a dark theme and black on a light one; only the alpha varies: the number c of
// the pixel's 16 samples that the shape covers, as (c · 255) >> 4.
//
// Every sample is computed in single precision with no fused multiply-add (the file is
// built with -ffp-contract=off), so every compiler gives the same bytes.
std::vector<std::uint8_t> render_tray_icon(IconState state, std::uint32_t size, bool light);

}  // namespace sorvala
