/*
 * Holds one exception slot per thread, empty until a callback throws.
 */
#include "callback_edge.hpp"

namespace sv::platform::callback_edge {

std::exception_ptr& pending() {
    thread_local std::exception_ptr kept;
    return kept;
}

}  // namespace sv::platform::callback_edge
