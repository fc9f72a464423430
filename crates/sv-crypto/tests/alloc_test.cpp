// The packet path must not touch the heap once warm: count every allocation
// of this test program and look at the count around sealing and opening.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "sv-crypto/seal.hpp"

namespace {
std::atomic<long> allocations{0};
}

void* operator new(std::size_t n) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace sv::crypto {
namespace {

TEST(HotPath, SealAndOpenIntoAllocateNothing) {
    Array32 k{};
    k[0] = 1;
    const SecretKey key(k);
    ReplayWindow window(key);
    Bytes plain(1144, 0x42);
    Bytes datagram(plain.size() + SEALED_OVERHEAD);
    Bytes opened(plain.size());
    // Warm up once (library start-up may allocate).
    ASSERT_EQ(seal_datagram_into(key, 1, plain, datagram), datagram.size());
    ASSERT_TRUE(open_datagram_into(window, ByteView(datagram).subspan(4), opened));

    const long before = allocations.load();
    for (std::uint64_t seq = 2; seq < 50; ++seq) {
        ASSERT_EQ(seal_datagram_into(key, seq, plain, datagram), datagram.size());
        ASSERT_EQ(open_datagram_into(window, ByteView(datagram).subspan(4), opened), plain.size());
        // A replay is refused without work either.
        ASSERT_FALSE(open_datagram_into(window, ByteView(datagram).subspan(4), opened));
    }
    EXPECT_EQ(allocations.load(), before);
    EXPECT_EQ(opened, plain);

    // The owning forms allocate exactly their result.
    const long owning_before = allocations.load();
    const Bytes sealed = seal_datagram(key, 100, plain);
    const auto back = open_datagram(window, ByteView(sealed).subspan(4));
    ASSERT_TRUE(back);
    EXPECT_EQ(allocations.load() - owning_before, 2);
}

}  // namespace
}  // namespace sv::crypto
