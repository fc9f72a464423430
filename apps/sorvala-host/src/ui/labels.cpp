/*
 * Builds the texts that the menu and tooltip show from a UiState, and cleans text that comes from
 * outside before it is displayed. Both cleaning functions decode UTF-8 to code points, filter
 * those and encode again, so no multi-byte character is ever split. The tooltip is put together
 * from the status line and the unsaved warnings, which the menu also uses, so the two agree.
 */
#include "ui/labels.hpp"

#include <string>
#include <vector>

#include "strings.hpp"
#include "text_utf.hpp"

namespace sorvala {

namespace {

// Soft hyphen, zero-width characters and bidirectional controls: they take no room of their own,
// yet can hide differences between names or reorder the text around them.
bool is_invisible(char32_t c) {
    return c == 0x00AD || c == 0x061C || (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

}  // namespace

std::string strip_invisible_chars(std::string_view text) {
    std::u32string kept;
    for (char32_t c : decode_utf8_lossy(text))
        if (!is_invisible(c)) kept.push_back(c);
    return encode_utf8(kept);
}

std::string sanitize_label(std::string_view text) {
    // Invisible characters go, every other control character becomes a blank; then runs
    // of white space become one blank and the ends are trimmed.
    std::u32string joined;
    bool pending_blank = false;
    for (char32_t c : decode_utf8_lossy(text)) {
        if (is_invisible(c)) continue;
        if (is_control(c) || is_unicode_white_space(c)) {
            // The blank is only noted here and written before the next kept character, so trailing
            // white space never gets in, and an empty `joined` suppresses leading white space: "
            // My\t PC " gives "My PC".
            pending_blank = !joined.empty();
            continue;
        }
        if (pending_blank) joined.push_back(U' ');
        pending_blank = false;
        joined.push_back(c);
    }
    // Counted in code points after cleaning: 48 stay as they are, 49 become the first 48 plus the
    // ellipsis.
    if (joined.size() > LABEL_MAX_CHARS) {
        joined.resize(LABEL_MAX_CHARS);
        joined.push_back(U'\u2026');
    }
    if (joined.empty()) return "?";
    return encode_utf8(joined);
}

std::string tray_status_line(const UiState& state) {
    // Tested first, so a device still recorded in `connected` is not named while sharing is
    // inactive.
    if (!state.sharing_active) return tr(state.language, MessageId::StatusSharingOff);
    if (state.connected) return tr_format(state.language, MessageId::StatusConnected, state.connected->label);
    return tr(state.language, MessageId::StatusWaiting);
}

std::vector<std::string> unsaved_warnings(const UiState& state) {
    std::vector<std::string> warnings;
    if (state.store_unsaved)
        warnings.push_back("\u26A0 " +
                           tr_format(state.language, MessageId::WarningStoreNotSaved, *state.store_unsaved));
    if (state.settings_unsaved)
        warnings.push_back("\u26A0 " +
                           tr_format(state.language, MessageId::WarningSettingsNotSaved, *state.settings_unsaved));
    return warnings;
}

std::string tray_tooltip_text(const UiState& state) {
    std::string text = tr(state.language, MessageId::ProgramTitle);
    text += " \u2014 ";
    text += tray_status_line(state);
    for (const std::string& warning : unsaved_warnings(state)) {
        text += '\n';
        text += warning;
    }
    if (state.stats_line_1) {
        text += '\n';
        text += *state.stats_line_1;
    }
    // The cut takes the end of the text, so the statistics go before the warnings, and the
    // warnings before the status.
    return truncate_chars(text, TOOLTIP_MAX_UNITS);
}

UiState initial_ui_state(UiLanguage language, const HostSettings& settings, bool open_at_sign_in) {
    UiState state;
    state.language = language;
    state.sharing = settings.sharing;
    state.clipboard_sync = settings.clipboard_sync;
    state.command_key = settings.command_key;
    state.open_at_sign_in = open_at_sign_in;
    // Starts false even when the saved setting is on, so the status line reads as off until
    // sharing has really begun.
    state.sharing_active = false;
    return state;
}

}  // namespace sorvala
