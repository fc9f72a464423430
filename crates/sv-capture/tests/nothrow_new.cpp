// This test program replaces the plain operator new and delete (to count allocations). The
// nothrow forms must then allocate through the same operator new, as the standard's own
// definition does: the encoders' glue allocates with new (std::nothrow) and releases with a
// plain delete, which would otherwise free memory of another allocator.
#include <cstddef>
#include <new>

void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return ::operator new(size);
    } catch (...) {
        return nullptr;
    }
}

void operator delete(void* p, const std::nothrow_t&) noexcept { ::operator delete(p); }
