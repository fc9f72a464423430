// Display texts shared by the menu, the tooltip, the event texts and the pairing prompts:
// the cleaning of outside text (device and file names) before it is shown, and the status
// line and tooltip of a UiState.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "ui/ui_state.hpp"

namespace sorvala {

// Drops U+00AD, U+061C, U+200B..U+200F, U+202A..U+202E, U+2066..U+2069 and U+FEFF.
std::string strip_invisible_chars(std::string_view text);

// Outside text made safe to show: invisible characters dropped, other control characters
// (C0, DEL, C1) as blanks, white space runs as one blank and trimmed, cut to 48 characters
// with "…" appended, "?" when nothing is left. Ill-formed UTF-8 becomes U+FFFD.
inline constexpr std::size_t LABEL_MAX_CHARS = 48;
std::string sanitize_label(std::string_view text);

// "Sharing Off", "Connected: {}" or "Waiting for a device" in the state's language;
// follows sharing_active, not the saved setting.
std::string tray_status_line(const UiState& state);

// The warnings of saves that are failing, in the state's language, each with "⚠ " in front:
// "The paired devices are not saved yet: {reason}; trying again", then the settings' one.
std::vector<std::string> unsaved_warnings(const UiState& state);

// "{title} — {status line}", then a line feed and each unsaved warning, then a line feed and
// stats_line_1 when present, cut to 127 UTF-16 code units.
inline constexpr std::size_t TOOLTIP_MAX_UNITS = 127;
std::string tray_tooltip_text(const UiState& state);

}  // namespace sorvala
