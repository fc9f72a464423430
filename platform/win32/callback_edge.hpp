// The edge between the system's frames and ours for the plain callbacks the Windows side hands
// to the system (window procedures, enumeration procedures, hooks, the task dialog's callback).
// No C++ exception may unwind through the system's frames: a callback catches whatever our
// code throws, keeps it for its thread and gives the system its neutral answer; the port call
// that entered the system throws it again once the system has returned, so our caller meets the
// exception as if the callback had thrown it straight to them.
#pragma once

#include <exception>
#include <type_traits>
#include <utility>

namespace sv::platform::callback_edge {

// This thread's kept exception (defined once, in callback_edge.cpp).
std::exception_ptr& pending();

// Runs `body`; when it throws, keeps the first exception of this thread and answers
// `neutral()` instead.
template <class Body, class Neutral>
auto guarded(Body&& body, Neutral&& neutral) noexcept -> decltype(body()) {
    try {
        return body();
    } catch (...) {
        if (!pending()) pending() = std::current_exception();
    }
    try {
        return neutral();
    } catch (...) {
        return decltype(body()){};
    }
}

// After a call into the system: throws what one of our callbacks kept on this thread.
inline void rethrow_pending() {
    if (std::exception_ptr e = std::exchange(pending(), nullptr)) std::rethrow_exception(e);
}

// Makes a system call and then throws what a callback kept during it.
template <class Call>
auto through_system(Call&& call) -> decltype(call()) {
    if constexpr (std::is_void_v<decltype(call())>) {
        call();
        rethrow_pending();
    } else {
        auto answer = call();
        rethrow_pending();
        return answer;
    }
}

}  // namespace sv::platform::callback_edge
