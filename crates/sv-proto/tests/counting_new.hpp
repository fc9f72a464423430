// Replaces the global operator new with one that counts calls. Include it in exactly
// one source file of an executable that measures heap allocations.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace sv::proto::test {
inline std::atomic<std::size_t> allocation_count{0};
// The largest single request seen (tests reset it before the code they watch).
inline std::atomic<std::size_t> largest_allocation{0};
}  // namespace sv::proto::test

// The replacements pair malloc with free; GCC cannot see that across them.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
    sv::proto::test::allocation_count.fetch_add(1, std::memory_order_relaxed);
    std::size_t largest = sv::proto::test::largest_allocation.load(std::memory_order_relaxed);
    while (n > largest && !sv::proto::test::largest_allocation.compare_exchange_weak(largest, n)) {}
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
