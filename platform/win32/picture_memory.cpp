// Plain heap memory: large pages need SeLockMemoryPrivilege, which a user's program lacks.
#include "sv-platform/picture_memory.hpp"

#include <cstdlib>
#include <new>

namespace sv::platform {

void* allocate_picture_memory(std::size_t bytes) {
    if (void* p = std::malloc(bytes == 0 ? 1 : bytes)) return p;
    throw std::bad_alloc();
}

void free_picture_memory(void* memory, std::size_t) noexcept { std::free(memory); }

}  // namespace sv::platform
