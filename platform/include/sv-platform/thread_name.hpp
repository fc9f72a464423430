// The name of the calling thread as debuggers and process viewers show it:
// pthread_setname_np on Linux (cut to its 15 bytes), SetThreadDescription on Windows (looked
// up at run time: Windows 10 before 1607 and Wine 8 builds without it simply keep no name).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace sv::platform {

// The longest name the system keeps, in bytes of UTF-8: 15 on Linux; on Windows no limit
// that the host's names come near.
std::size_t thread_name_limit() noexcept;

void set_current_thread_name(std::string_view name) noexcept;

// The calling thread's name as the system keeps it (empty when it has none or the system
// cannot tell).
std::string current_thread_name();

}  // namespace sv::platform
