// Memory for large pictures that a core reads whole once a frame, such as the synthetic
// source's frames. Reading 8 MB of 4 KiB pages costs a page-table walk every 4 KiB, which on
// a virtual machine is a walk of two tables; 2 MiB pages leave a few walks per frame.
// - Linux: from 2 MiB on, a block aligned to 2 MiB and rounded up to whole 2 MiB pages, which
//   the kernel is asked to back with transparent huge pages (madvise MADV_HUGEPAGE) before
//   anything touches it; the system may still give small pages. Smaller blocks are plain heap
//   memory.
// - Windows: plain heap memory (large pages there need the lock-pages privilege, which a
//   user's program does not hold).
#pragma once

#include <cstddef>

namespace sv::platform {

// Throws std::bad_alloc when there is no memory.
void* allocate_picture_memory(std::size_t bytes);
// `bytes` as given to allocate_picture_memory.
void free_picture_memory(void* memory, std::size_t bytes) noexcept;

}  // namespace sv::platform
