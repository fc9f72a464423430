/*
 * Answers Windows-style questions about folders, environment variables and the UI language on a
 * POSIX system. A variable that is really set wins; after it come the XDG variables, then paths
 * below the home folder, which itself falls back to the user database. An empty optional reports
 * that no source had an answer.
 */
#include "sv-platform/known_folders.hpp"

#include <pwd.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace sv::platform {
namespace {

// Copies the value, as a later change of the environment may overwrite the storage. A variable set
// to nothing comes back as an empty string, not as missing.
std::optional<std::string> raw_env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

// An XDG folder variable counts only when it holds an absolute path.
std::optional<std::filesystem::path> absolute_env(const char* name) {
    auto value = raw_env(name);
    if (!value || value->empty()) return std::nullopt;
    std::filesystem::path p(*value);
    if (!p.is_absolute()) return std::nullopt;
    return p;
}

std::optional<std::filesystem::path> home_folder() {
    if (auto home = raw_env("HOME"); home && !home->empty()) return std::filesystem::path(*home);
    // Backs the strings in entry, so pw_dir must be copied into a path before this goes out of
    // scope. If it is too small the lookup fails and there is no home folder.
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && found->pw_dir[0] != '\0')
        return std::filesystem::path(found->pw_dir);
    return std::nullopt;
}

std::optional<std::string> host_name() {
    std::array<char, 256> name{};
    // Passing one byte less than the zeroed array leaves a terminator even when the name is cut
    // off.
    if (::gethostname(name.data(), name.size() - 1) != 0 || name[0] == '\0') return std::nullopt;
    return std::string(name.data());
}

}  // namespace

std::optional<std::string> environment_variable(const std::string& name) {
    // Even an empty value ends the search here, so APPDATA set to nothing does not reach the
    // fallback.
    if (auto value = raw_env(name.c_str())) return value;
    if (name == "APPDATA") {
        if (auto data = absolute_env("XDG_DATA_HOME")) return data->string();
        if (auto home = home_folder()) return (*home / ".local" / "share").string();
        return std::nullopt;
    }
    if (name == "USERPROFILE") {
        if (auto home = home_folder()) return home->string();
        return std::nullopt;
    }
    if (name == "COMPUTERNAME") return host_name();
    return std::nullopt;
}

std::filesystem::path temp_folder() {
    if (auto tmp = absolute_env("TMPDIR")) return *tmp;
    return "/tmp";
}

std::optional<std::filesystem::path> downloads_known_folder() {
    if (auto dir = absolute_env("XDG_DOWNLOAD_DIR")) return dir;
    if (auto home = home_folder()) return *home / "Downloads";
    return std::nullopt;
}

std::optional<std::string> user_ui_locale_name() {
    std::string value;
    // The first variable that is not empty decides: with LC_ALL set to C, LANG is not consulted.
    for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
        auto v = raw_env(name);
        if (!v || v->empty()) continue;
        value = *v;
        break;
    }
    // LANGUAGE is a list of preferences: the first one is the UI language.
    const auto first = value.find_first_not_of(':');
    value = first == std::string::npos ? std::string() : value.substr(first);
    value = value.substr(0, value.find(':'));
    // "ll_CC.codeset@modifier" names the locale "ll-CC".
    value = value.substr(0, value.find_first_of(".@"));
    // C.UTF-8 has already been cut to C by now, so it too counts as having no language.
    if (value.empty() || value == "C" || value == "POSIX") return std::nullopt;
    for (char& c : value)
        if (c == '_') c = '-';
    return value;
}

}  // namespace sv::platform
