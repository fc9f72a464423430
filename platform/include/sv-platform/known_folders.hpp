// The user's environment as Windows presents it: environment variables, the Downloads
// known folder, the temporary folder and the user's UI language.
//
// Here the Windows variables that a signed-in session always has are filled from the
// Linux session when they are not set: APPDATA from $XDG_DATA_HOME (or $HOME/.local/share),
// USERPROFILE from $HOME, COMPUTERNAME from the host name. A variable that is set, even to
// an empty text, is given as it is.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace sv::platform {

// GetEnvironmentVariableW: the value, or none when the variable is not set. The value is
// given as the bytes the environment holds; it need not be valid UTF-8.
std::optional<std::string> environment_variable(const std::string& name);

// GetTempPath2W: the folder for temporary files ($TMPDIR when absolute, else /tmp).
std::filesystem::path temp_folder();

// SHGetKnownFolderPath(FOLDERID_Downloads): the user's Downloads folder ($XDG_DOWNLOAD_DIR
// when absolute, else $HOME/Downloads), or none when the user has no profile folder.
std::optional<std::filesystem::path> downloads_known_folder();

// GetUserDefaultUILanguage with LCIDToLocaleName: the locale name of the user's UI
// language, such as "it-IT", from LANGUAGE, LC_ALL, LC_MESSAGES or LANG (the first that is
// set and not empty; "it_IT.UTF-8" reads as "it-IT"). None when it cannot be had, and for
// the "C" and "POSIX" locales.
std::optional<std::string> user_ui_locale_name();

}  // namespace sv::platform
