// The Windows shell and console calls of the host program: ShellExecuteW with the verb
// "open", starting "explorer.exe" with one argument, AttachConsole(ATTACH_PARENT_PROCESS)
// and a warning MessageBoxW.
//
// Here "open" runs the desktop's opener (xdg-open, or the program named by
// SORVALA_SHELL_OPENER) with the path as its one argument, started directly with an
// argument vector, never through a shell. Explorer is played by the same opener: a folder
// argument opens that folder, "/select,{path}" opens the folder that holds the path. The
// started program inherits no descriptor beyond the standard three and nobody waits for it
// (it is reaped in the background). The warning box is written to standard error.
#pragma once

#include <filesystem>
#include <string>

namespace sv::platform {

// ShellExecuteW(no owner, "open", path, no parameters, no folder, SW_SHOWNORMAL).
// True when the opener was started.
bool shell_execute_open(const std::filesystem::path& path);

// CreateProcessW of "explorer.exe" with the single argument; the handles are closed at
// once. True when it was started.
bool start_explorer(const std::string& argument);

// AttachConsole(ATTACH_PARENT_PROCESS): true when the process now writes to a console
// (here: its standard output is a terminal). On Windows the standard streams its starter
// did not hand over (none, for a program started from a command prompt) go to that console,
// whose output code page becomes UTF-8.
bool attach_parent_console();

// MessageBoxW(no owner, body, caption, MB_ICONWARNING); returns when it is dismissed. Linux
// has no desktop to show it on: "{caption}: {body}" (the body alone when it begins with the
// caption) goes to standard error, a line as a console program writes it.
void message_box_warning(const std::string& caption, const std::string& body);

}  // namespace sv::platform
