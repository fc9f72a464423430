#include "sv-platform/thread_name.hpp"

#include <pthread.h>

#include <string>

namespace sv::platform {

void set_current_thread_name(std::string_view name) noexcept {
    // Linux allows 15 bytes plus the terminator; a longer name is cut, never refused.
    const std::string cut(name.substr(0, 15));
    ::pthread_setname_np(::pthread_self(), cut.c_str());
}

}  // namespace sv::platform
