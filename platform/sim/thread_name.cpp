#include "sv-platform/thread_name.hpp"

#include <pthread.h>

#include <string>

namespace sv::platform {

std::size_t thread_name_limit() noexcept { return 15; }

void set_current_thread_name(std::string_view name) noexcept {
    // Linux allows 15 bytes plus the terminator; a longer name is cut, never refused.
    const std::string cut(name.substr(0, thread_name_limit()));
    ::pthread_setname_np(::pthread_self(), cut.c_str());
}

std::string current_thread_name() {
    char buffer[32] = {};
    if (::pthread_getname_np(::pthread_self(), buffer, sizeof buffer) != 0) return {};
    return buffer;
}

}  // namespace sv::platform
