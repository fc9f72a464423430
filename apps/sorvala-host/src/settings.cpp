/*
 * Converts between a HostSettings and lines of key=value text, and moves that text to and from the
 * disk. Loading reads the whole file, checks its encoding once, then lets each recognised line
 * overwrite one field of a struct that starts with the defaults. Saving formats the struct afresh,
 * so lines the parser skipped do not survive a load followed by a save.
 */
#include "settings.hpp"

#include <fmt/core.h>

#include "shell.hpp"
#include "text_utf.hpp"

namespace sorvala {

std::optional<bool> parse_setting_bool(std::string_view text) {
    const std::string v = trim_unicode_white_space(text);
    if (v == "1" || v == "on" || v == "true") return true;
    if (v == "0" || v == "off" || v == "false") return false;
    return std::nullopt;
}

HostSettings parse_host_settings(std::string_view text) {
    HostSettings settings;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        const bool last = end == std::string_view::npos;
        if (last) end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (!last && line.ends_with('\r')) line.remove_suffix(1);
        // For "sharing=0\n" end is 9 and start becomes 10, the text's size, so the loop stops
        // without parsing an empty last line.
        start = last ? text.size() : end + 1;

        const std::size_t eq = line.find('=');
        // The heading line has no '=' and is skipped here; "#sharing=0" would pass, but its key
        // "#sharing" matches nothing below.
        if (eq == std::string_view::npos) continue;
        const std::string key = trim_unicode_white_space(line.substr(0, eq));
        const std::string_view value = line.substr(eq + 1);
        if (key == "sharing") {
            // An unusable value leaves the field as it stands, which need not be the default:
            // after "sharing=0", a line "sharing=maybe" keeps false. Of several usable lines the
            // last one wins.
            if (auto on = parse_setting_bool(value)) settings.sharing = *on;
        } else if (key == "clipboard-sync") {
            if (auto on = parse_setting_bool(value)) settings.clipboard_sync = *on;
        } else if (key == "command-key") {
            const std::string mode = trim_unicode_white_space(value);
            if (mode == "win")
                settings.command_key = COMMAND_KEY_AUTOMATIC;
            else if (mode == "ctrl")
                settings.command_key = COMMAND_KEY_ALWAYS_CTRL;
        }
    }
    return settings;
}

std::string host_settings_text(const HostSettings& settings) {
    return fmt::format("# Sorvala Host\nsharing={}\nclipboard-sync={}\ncommand-key={}\n", settings.sharing ? 1 : 0,
                       settings.clipboard_sync ? 1 : 0,
                       settings.command_key == COMMAND_KEY_ALWAYS_CTRL ? "ctrl" : "win");
}

HostSettings load_host_settings(const std::filesystem::path& data_folder) {
    const FileContents file = read_whole_file(data_folder / SETTINGS_FILE_NAME);
    if (file.outcome != FileContents::Outcome::Read || !is_valid_utf8(file.bytes)) return HostSettings{};
    return parse_host_settings(file.bytes);
}

std::expected<void, Error> save_host_settings(const HostSettings& settings, const std::filesystem::path& data_folder) {
    // The folder must come first, because replace_file opens its temporary file there and makes no
    // folders.
    if (auto made = create_private_folders(data_folder); !made) return made;
    return replace_file(data_folder / SETTINGS_FILE_NAME, data_folder / SETTINGS_TEMP_FILE_NAME,
                        host_settings_text(settings), FileAccess::OwnerOnly, false);
}

}  // namespace sorvala
