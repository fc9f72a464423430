// The three user settings kept between runs in "host-settings.txt" in the data folder:
// sharing, clipboard sync and the command-key mode. Reading never fails: whatever cannot
// be used is replaced by the default.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "result.hpp"

namespace sorvala {

// What the client's Super and Meta keys become (the key injector's mode byte).
inline constexpr std::uint8_t COMMAND_KEY_AUTOMATIC = 0;    // settings value "win"
inline constexpr std::uint8_t COMMAND_KEY_ALWAYS_CTRL = 1;  // settings value "ctrl"

struct HostSettings {
    bool sharing = true;
    bool clipboard_sync = true;
    std::uint8_t command_key = COMMAND_KEY_AUTOMATIC;

    friend bool operator==(const HostSettings&, const HostSettings&) = default;
};

inline constexpr std::string_view SETTINGS_FILE_NAME = "host-settings.txt";
inline constexpr std::string_view SETTINGS_TEMP_FILE_NAME = "host-settings.txt.tmp";

// "1", "on", "true" give true; "0", "off", "false" give false, after white space is trimmed
// from both ends; anything else gives none. Case counts.
std::optional<bool> parse_setting_bool(std::string_view text);

// The settings a file's text gives, starting from the defaults.
HostSettings parse_host_settings(std::string_view text);

// The file as written: "# Sorvala Host", then "sharing=", "clipboard-sync=" and
// "command-key=" lines, each line ended by "\n".
std::string host_settings_text(const HostSettings& settings);

// Reads data_folder / "host-settings.txt"; any failure (no file, no access, bytes that are
// not UTF-8) gives the defaults, silently.
HostSettings load_host_settings(const std::filesystem::path& data_folder);

// Creates the data folder when needed, writes "host-settings.txt.tmp", then renames it over
// "host-settings.txt". The error text names the file and the system's reason.
std::expected<void, Error> save_host_settings(const HostSettings& settings, const std::filesystem::path& data_folder);

}  // namespace sorvala
