// Open at Sign-In: a value in the user's Run key makes the system start the host in the
// background at sign-in; the same name under StartupApproved\Run records that the user
// switched the entry off elsewhere. The registry is the only record of the state.
#pragma once

#include <sv-platform/registry.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include "result.hpp"

namespace sorvala {

inline constexpr std::u16string_view RUN_KEY = u"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr std::u16string_view STARTUP_APPROVED_RUN_KEY =
    u"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";
inline constexpr std::string_view RUN_VALUE_NAME = "Sorvala Host";

// The bytes of a value under HKEY_CURRENT_USER, read with the given type filter
// (sv::platform::kRrfRtRegSz or kRrfRtRegBinary); nothing on any failure.
std::optional<std::vector<std::uint8_t>> reg_read_hkcu(std::u16string_view key_path, std::u16string_view value_name,
                                                       std::uint32_t type_filter);
std::optional<std::vector<std::uint8_t>> reg_read_hkcu(sv::platform::UserRegistry& registry,
                                                       std::u16string_view key_path, std::u16string_view value_name,
                                                       std::uint32_t type_filter);

// On when the Run value holds a non-blank text and StartupApproved does not record a
// switch-off (absent, empty, or an even first byte). Never fails: errors read as absent.
bool open_at_sign_in_enabled(std::string_view value_name);
bool open_at_sign_in_enabled(sv::platform::UserRegistry& registry, std::string_view value_name);

// The Run value for a program: the path in double quotes, a blank and "--background".
std::string run_command_for(std::string_view program_path);

// Enable writes the Run value and clears a switch-off recorded under StartupApproved;
// disable deletes the Run value ("not found" counts as done). The error is the system's
// message text.
std::expected<void, Error> set_open_at_sign_in(std::string_view value_name, bool enable, std::string_view program_path);
std::expected<void, Error> set_open_at_sign_in(sv::platform::UserRegistry& registry, std::string_view value_name,
                                               bool enable, std::string_view program_path);

// The full path of the running program file (/proc/self/exe), ill-formed UTF-8 replaced
// by U+FFFD; the error's text on failure.
std::expected<std::string, Error> current_program_path();

// set_open_at_sign_in for the running program under "Sorvala Host".
std::expected<void, Error> set_open_at_sign_in_for_exe(bool enable);
std::expected<void, Error> set_open_at_sign_in_for_exe(sv::platform::UserRegistry& registry, bool enable);

}  // namespace sorvala
