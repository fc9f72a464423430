/*
 * Answers the adapter-list query from one static fixture, which the functions in net_adapters_sim
 * fill, arm and clear under the same mutex. A query is counted first, then meets an armed failure,
 * the argument check and the empty list, and only then the size check. A caller whose size is too
 * small gets the needed size back with kErrorBufferOverflow and has to ask again with a larger
 * buffer. The records come back through the vector; the byte buffer is only measured, not written.
 */
#include "sv-platform/net_adapters.hpp"

#include <mutex>

#include "sv-platform/net_adapters_sim.hpp"

namespace sv::platform {
namespace {

struct Fixtures {
    std::mutex mutex;
    std::vector<AdapterAddresses> adapters;
    std::uint32_t grow = 0;
    std::optional<std::uint32_t> failure;
    std::uint32_t calls = 0;
};

Fixtures& fixtures() {
    static Fixtures f;
    return f;
}

// What Windows needs for the list: one 448-byte record per adapter and its strings.
std::uint32_t needed_bytes(const std::vector<AdapterAddresses>& adapters) {
    std::uint64_t n = 0;
    for (const AdapterAddresses& a : adapters) {
        n += 448;
        n += a.adapter_name ? a.adapter_name->size() + 1 : 0;
        n += a.description ? (a.description->size() + 1) * 2 : 0;
        // The running total is rounded up to 8 after each adapter: a 4-character name without a
        // description gives 448 + 5 = 453, so 456.
        n = (n + 7) / 8 * 8;
    }
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(n, 0xFFFFFFF0u));
}

}  // namespace

std::uint32_t get_adapters_addresses(std::uint32_t family, std::uint32_t, std::span<std::byte> buffer,
                                     std::uint32_t* size, std::vector<AdapterAddresses>* out) {
    Fixtures& f = fixtures();
    std::lock_guard lock(f.mutex);
    ++f.calls;
    // Stays armed for later queries until set_failure or reset clears it.
    if (f.failure) return *f.failure;
    if (size == nullptr || out == nullptr || family != kAfUnspec) return 87;  // ERROR_INVALID_PARAMETER
    if (f.adapters.empty()) return kErrorNoData;
    std::uint32_t needed = needed_bytes(f.adapters);
    if (f.grow > 0) {
        --f.grow;
        needed = std::max(needed, *size + 512);  // an adapter appeared since the size was asked
    }
    if (*size < needed || buffer.size() < needed) {
        *size = needed;
        return kErrorBufferOverflow;
    }
    // Taken by value, so cutting the address to 8 bytes leaves the fixture as it was set.
    for (AdapterAddresses a : f.adapters) {
        if (a.physical_address.size() > 8) a.physical_address.resize(8);
        out->push_back(std::move(a));
    }
    return 0;
}

namespace net_adapters_sim {

void set_adapters(std::vector<AdapterAddresses> adapters) {
    std::lock_guard lock(fixtures().mutex);
    fixtures().adapters = std::move(adapters);
}

void grow_between_calls(std::uint32_t times) {
    std::lock_guard lock(fixtures().mutex);
    fixtures().grow = times;
}

void set_failure(std::optional<std::uint32_t> error) {
    std::lock_guard lock(fixtures().mutex);
    fixtures().failure = error;
}

std::uint32_t calls() {
    std::lock_guard lock(fixtures().mutex);
    return fixtures().calls;
}

void reset() {
    std::lock_guard lock(fixtures().mutex);
    fixtures().adapters.clear();
    fixtures().grow = 0;
    fixtures().failure.reset();
    fixtures().calls = 0;
}

}  // namespace net_adapters_sim
}  // namespace sv::platform
