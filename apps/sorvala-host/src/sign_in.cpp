/*
 * Reads and writes the registry values that decide whether the host starts at sign-in. The state
 * is on only if two values agree: a command under the Run key and no switch-off under
 * StartupApproved, so enabling touches both while disabling removes just the command. Text crosses
 * the registry as UTF-16 bytes and is UTF-8 elsewhere. Overloads without a registry argument pass
 * the current user's to the ones that do the work.
 */
#include "sign_in.hpp"

#include "text_utf.hpp"

#include <cerrno>
#include <cstring>

#include "sv-platform/process.hpp"

namespace sorvala {

namespace reg = sv::platform;

std::optional<std::vector<std::uint8_t>> reg_read_hkcu(reg::UserRegistry& registry, std::u16string_view key_path,
                                                       std::u16string_view value_name, std::uint32_t type_filter) {
    // The first call passes no buffer and only learns the size; the second fills a buffer of that
    // size. On the way in, size tells the second call how much room there is.
    std::uint32_t size = 0;
    if (registry.get_value(key_path, value_name, type_filter, nullptr, nullptr, &size) != reg::kErrorSuccess) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> data(size);
    // The value may change between the two calls; whatever fails reads as absent.
    if (registry.get_value(key_path, value_name, type_filter, nullptr, data.data(), &size) != reg::kErrorSuccess) {
        return std::nullopt;
    }
    // The second call may report fewer bytes than the first, so the unused tail is cut off.
    data.resize(size);
    return data;
}

std::optional<std::vector<std::uint8_t>> reg_read_hkcu(std::u16string_view key_path, std::u16string_view value_name,
                                                       std::uint32_t type_filter) {
    return reg_read_hkcu(reg::UserRegistry::current_user(), key_path, value_name, type_filter);
}

bool open_at_sign_in_enabled(reg::UserRegistry& registry, std::string_view value_name) {
    const std::u16string name = utf8_to_utf16_lossy(value_name);
    std::optional<std::string> run_text;
    if (const auto run = reg_read_hkcu(registry, RUN_KEY, name, reg::kRrfRtRegSz)) {
        std::u16string wide;
        // Joins two bytes into one unit, low byte first: 0x43 0x00 becomes 0x0043, "C". The bound
        // i + 1 leaves out an odd last byte, so 5 bytes give two units at most and nothing is read
        // past the end.
        for (std::size_t i = 0; i + 1 < run->size(); i += 2) {
            const auto c = static_cast<char16_t>((*run)[i] | ((*run)[i + 1] << 8));
            // Stored text carries its terminating zero in the data; it must not become part of the
            // string.
            if (c == 0) break;
            wide.push_back(c);
        }
        run_text = utf16_to_utf8_lossy(wide);
    }
    const auto approved = reg_read_hkcu(registry, STARTUP_APPROVED_RUN_KEY, name, reg::kRrfRtRegBinary);
    const bool run_on = run_text && !trim_unicode_white_space(*run_text).empty();
    // Only the lowest bit of the first byte counts: 0x02 leaves the entry on, 0x03 means switched
    // off. The later bytes are ignored.
    const bool not_switched_off = !approved || approved->empty() || ((*approved)[0] & 1) == 0;
    return run_on && not_switched_off;
}

bool open_at_sign_in_enabled(std::string_view value_name) {
    return open_at_sign_in_enabled(reg::UserRegistry::current_user(), value_name);
}

// The quotes keep a path with blanks in one piece: C:\My Apps\h.exe becomes "C:\My Apps\h.exe"
// --background. The path is inserted without escaping.
std::string run_command_for(std::string_view program_path) {
    std::string command = "\"";
    command += program_path;
    command += "\" --background";
    return command;
}

std::expected<void, Error> set_open_at_sign_in(reg::UserRegistry& registry, std::string_view value_name, bool enable,
                                               std::string_view program_path) {
    const std::u16string name = utf8_to_utf16_lossy(value_name);
    if (!enable) {
        const reg::RegStatus s = registry.delete_key_value(RUN_KEY, name);
        // Disabling twice therefore succeeds both times. A switch-off under StartupApproved is
        // left in place, which changes nothing while there is no Run value.
        if (s == reg::kErrorSuccess || s == reg::kErrorFileNotFound) return {};
        return std::unexpected(Error{reg::reg_error_message(s)});
    }
    reg::RegKey key;
    reg::RegStatus s = registry.create_key(RUN_KEY, reg::kRegOptionNonVolatile,
                                           reg::kKeyRead | reg::kKeyCreateSubKey | reg::kKeySetValue, &key, nullptr);
    if (s != reg::kErrorSuccess) return std::unexpected(Error{reg::reg_error_message(s)});
    // REG_SZ data: UTF-16 little-endian with its terminating NUL counted in the size.
    const std::u16string wide = utf8_to_utf16_lossy(run_command_for(program_path));
    std::vector<std::uint8_t> bytes;
    // One more unit for the terminator, two bytes each: a command of 30 units takes 62 bytes, and
    // that full size is passed to set_value.
    bytes.reserve((wide.size() + 1) * 2);
    for (char16_t c : wide) {
        bytes.push_back(static_cast<std::uint8_t>(c & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    bytes.push_back(0);
    bytes.push_back(0);
    s = registry.set_value(key, name, reg::RegType::Sz, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    // Closed before the status is examined, so a failed write releases the key too.
    registry.close_key(key);
    if (s != reg::kErrorSuccess) return std::unexpected(Error{reg::reg_error_message(s)});
    // A switch-off recorded earlier would otherwise keep the entry from running.
    (void)registry.delete_key_value(STARTUP_APPROVED_RUN_KEY, name);
    return {};
}

std::expected<void, Error> set_open_at_sign_in(std::string_view value_name, bool enable,
                                               std::string_view program_path) {
    return set_open_at_sign_in(reg::UserRegistry::current_user(), value_name, enable, program_path);
}

std::expected<std::string, Error> current_program_path() {
    auto path = sv::platform::executable_path();
    if (!path) return std::unexpected(Error{std::move(path.error().text)});
    return sanitize_utf8(*path);
}

// The path is looked up at each call, so enabling again after the program has moved records its
// new place.
std::expected<void, Error> set_open_at_sign_in_for_exe(reg::UserRegistry& registry, bool enable) {
    const auto path = current_program_path();
    if (!path) return std::unexpected(path.error());
    return set_open_at_sign_in(registry, RUN_VALUE_NAME, enable, *path);
}

std::expected<void, Error> set_open_at_sign_in_for_exe(bool enable) {
    return set_open_at_sign_in_for_exe(reg::UserRegistry::current_user(), enable);
}

}  // namespace sorvala
