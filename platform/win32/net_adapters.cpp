/*
 * Lists the network adapters by letting the system fill the caller's buffer with linked records
 * and copying the wanted fields of each into a vector. The caller owns the buffer and handles the
 * retry when it is too small.
 */
#include "sv-platform/net_adapters.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <cwchar>

namespace sv::platform {

std::uint32_t get_adapters_addresses(std::uint32_t family, std::uint32_t flags, std::span<std::byte> buffer,
                                     std::uint32_t* size, std::vector<AdapterAddresses>* out) {
    ULONG length = *size;
    auto* first = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data());
    // length goes in as the buffer's size and comes back as the size needed on
    // ERROR_BUFFER_OVERFLOW, so it is stored before the result is checked.
    const ULONG result = GetAdaptersAddresses(family, flags, nullptr, first, &length);
    *size = length;
    if (result != NO_ERROR) return result;
    for (const IP_ADAPTER_ADDRESSES* a = first; a != nullptr; a = a->Next) {
        AdapterAddresses r;
        if (a->AdapterName != nullptr) r.adapter_name = std::string(a->AdapterName);
        if (a->Description != nullptr) {
            const std::size_t n = std::wcslen(a->Description);
            r.description = std::u16string(reinterpret_cast<const char16_t*>(a->Description), n);
        }
        // PhysicalAddress is an array of 8 bytes; an Ethernet address uses 6 of them.
        const ULONG mac_length = a->PhysicalAddressLength < 8 ? a->PhysicalAddressLength : 8;
        r.physical_address.assign(a->PhysicalAddress, a->PhysicalAddress + mac_length);
        r.if_type = a->IfType;
        r.oper_status = static_cast<std::uint32_t>(a->OperStatus);
        // Records are appended; entries already in out stay.
        out->push_back(std::move(r));
    }
    return NO_ERROR;
}

}  // namespace sv::platform
