// The name of the calling thread as debuggers and process viewers show it:
// pthread_setname_np on Linux (cut to its 15 bytes), SetThreadDescription on Windows (looked
// up at run time: Windows 10 before 1607 and Wine 8 builds without it simply keep no name).
#pragma once

#include <string_view>

namespace sv::platform {

void set_current_thread_name(std::string_view name) noexcept;

}  // namespace sv::platform
