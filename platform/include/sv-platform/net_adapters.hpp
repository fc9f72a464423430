// The network adapters as IP Helper's GetAdaptersAddresses lists them, into the caller's
// buffer: when it is too small the call gives ERROR_BUFFER_OVERFLOW and the size it needs.
// Of each adapter the host reads the name (its GUID text), description, physical address,
// interface type and operational state.
//
// Here the adapters come from fixtures (net_adapters_sim.hpp); the size they need is
// computed like Windows lays them out, and a fixture can make the list grow between calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace sv::platform {

inline constexpr std::uint32_t kErrorBufferOverflow = 111;
inline constexpr std::uint32_t kErrorNoData = 232;
inline constexpr std::uint32_t kErrorNotEnoughMemory = 8;

inline constexpr std::uint32_t kAfUnspec = 0;
inline constexpr std::uint32_t kGaaFlagSkipAnycast = 0x0002;
inline constexpr std::uint32_t kGaaFlagSkipMulticast = 0x0004;
inline constexpr std::uint32_t kGaaFlagSkipDnsServer = 0x0008;

inline constexpr std::uint32_t kIfTypeEthernet = 6;
inline constexpr std::uint32_t kIfTypeIeee80211 = 71;
inline constexpr std::uint32_t kIfOperStatusUp = 1;

// What the host reads of one IP_ADAPTER_ADDRESSES entry, copied out of the buffer.
struct AdapterAddresses {
    std::optional<std::string> adapter_name;     // AdapterName bytes; none for a null pointer
    std::optional<std::u16string> description;   // Description; none for a null pointer
    std::vector<std::uint8_t> physical_address;  // the first PhysicalAddressLength bytes (at most 8)
    std::uint32_t if_type = 0;
    std::uint32_t oper_status = 0;
};

// GetAdaptersAddresses(family, flags, NULL, buffer, &size): on success (0) the adapters, in
// the system's order, are appended to `out`; on ERROR_BUFFER_OVERFLOW `*size` holds the size
// needed. `buffer` must hold at least `*size` bytes, aligned to 8.
std::uint32_t get_adapters_addresses(std::uint32_t family, std::uint32_t flags, std::span<std::byte> buffer,
                                     std::uint32_t* size, std::vector<AdapterAddresses>* out);

}  // namespace sv::platform
