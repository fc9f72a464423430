// Linux has the facility: transparent huge pages, asked for per block.
#include "sv-platform/picture_memory.hpp"

#include <sys/mman.h>

#include <cstdlib>
#include <new>

namespace sv::platform {
namespace {

constexpr std::size_t HUGE_PAGE = std::size_t{2} << 20;

}  // namespace

void* allocate_picture_memory(std::size_t bytes) {
    if (bytes < HUGE_PAGE) {
        if (void* p = std::malloc(bytes == 0 ? 1 : bytes)) return p;
        throw std::bad_alloc();
    }
    const std::size_t rounded = (bytes + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE;
    void* p = std::aligned_alloc(HUGE_PAGE, rounded);
    if (p == nullptr) throw std::bad_alloc();
    // Only a hint: without it (or with transparent huge pages off) the block is small pages.
    (void)::madvise(p, rounded, MADV_HUGEPAGE);
    return p;
}

void free_picture_memory(void* memory, std::size_t) noexcept { std::free(memory); }

}  // namespace sv::platform
