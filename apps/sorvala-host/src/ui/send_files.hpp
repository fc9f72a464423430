// The tray's Send Files command: the Open dialog on a thread of its own, so that the tray's
// loop keeps running, and the chosen paths handed to the tray window.
#pragma once

#include <memory>
#include <string_view>

#include "strings.hpp"
#include "sv-platform/tray_window.hpp"

namespace sorvala {

class TrayShared;

// Logged when the selection does not fit the dialog's buffer (it would otherwise vanish
// without a word).
inline constexpr std::string_view TOO_MANY_FILES_TEXT = "Too many files chosen at once";

// The file-name buffer's size in UTF-16 units.
inline constexpr std::size_t OPEN_DIALOG_BUFFER_UNITS = 65536;

// The thread's body: shows the multiple-selection Open dialog owned by the tray window in the
// language, then leaves the chosen paths (or, for a selection too large, the notice) in
// `shared` and posts the files-chosen message. A cancel or another failure does nothing.
void choose_files_to_send_dialog(std::shared_ptr<TrayShared> shared, sv::platform::WindowHandle owner,
                                 UiLanguage language);

// Starts "sorvala-open-dialog" with that body, detached; a thread that cannot start shows
// no dialog.
void start_send_files_dialog(std::shared_ptr<TrayShared> shared, sv::platform::WindowHandle owner, UiLanguage language);

}  // namespace sorvala
