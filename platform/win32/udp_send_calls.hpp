// The Winsock calls by which send_batch and send_to hand datagrams to the system, behind one
// table: the program keeps the real ones, and the Windows side's tests put recording stand-ins
// in their place (Wine offers no UDP segmentation offload to see it work or fail).
#pragma once

#include <winsock2.h>

namespace sv::platform::win32 {

struct WinsockSendCalls {
    decltype(&::sendto) send_to = &::sendto;
    decltype(&::WSASendTo) wsa_send_to = &::WSASendTo;
    decltype(&::setsockopt) set_option = &::setsockopt;
    decltype(&::getsockopt) get_option = &::getsockopt;
};

// The table in use; tests replace it for the time they run and put it back.
WinsockSendCalls& winsock_send_calls() noexcept;

}  // namespace sv::platform::win32
