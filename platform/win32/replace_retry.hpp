// A replacement that a reader holds up for a moment. An antivirus scanning the file just
// written, a backup or the search indexer may hold the file being replaced open without
// FILE_SHARE_DELETE; MoveFileExW then fails with ERROR_SHARING_VIOLATION or
// ERROR_ACCESS_DENIED until it lets go, which is usually a matter of milliseconds. So the
// move is tried again over about 200 ms before its error stands (whoever saves tries again
// later on its own).
#pragma once

#include <windows.h>

#include <array>
#include <functional>

namespace sv::platform::win32 {

// The pauses between the tries, 200 ms in all.
inline constexpr std::array<DWORD, 5> REPLACE_RETRY_PAUSES_MS{10, 20, 40, 60, 70};

// Calls `move` (0 when it moved, else the system's error) until it moves, fails otherwise
// than with a sharing violation or access denied, or has been tried after every pause
// (`pause` is ::Sleep outside tests). The last error, or 0.
DWORD move_despite_readers(const std::function<DWORD()>& move, const std::function<void(DWORD)>& pause);

}  // namespace sv::platform::win32
