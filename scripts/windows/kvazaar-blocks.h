/* Force-included into every source of the Windows build of Kvazaar (scripts/setup-windows
 * gives it to the compiler with -include, beside kvazaar-locks.h); part of Kvazaar's recipe
 * there, so a change to it needs a new recipe revision for Kvazaar.
 *
 * For every picture Kvazaar allocates and frees some 8 MB in blocks of a few hundred KB to a
 * few MB (the input copy, the reconstruction, the coding-unit arrays). glibc keeps such
 * blocks in its heap once one has been freed; the Windows heap hands every block beyond
 * about 512 KB to VirtualAlloc and back to VirtualFree, so each picture touched some two
 * thousand fresh pages, and every page fault cost time (most under Wine on a loaded machine,
 * where it took a fifth of the frame rate). Freed blocks of 256 KB and more are kept here,
 * up to 32 of them and 64 MB together, and handed out again for a request of their size or up
 * to a quarter less. They are the C runtime's own heap blocks (_msize tells their size), so a
 * block from anywhere (strdup, realloc) may come to this free, and any block may go to
 * realloc. */
#ifndef SV_KVAZAAR_BLOCKS_H
#define SV_KVAZAAR_BLOCKS_H

#include <malloc.h>
#include <stdlib.h>
#include <string.h>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#define SV_KVZ_KEEP_FROM ((size_t)256 * 1024)
#define SV_KVZ_KEEP_SLOTS 32
#define SV_KVZ_KEEP_BYTES ((size_t)64 * 1024 * 1024)

/* One store for the whole library, not one per source file: selectany folds the definitions
 * of every object file into one. */
__declspec(selectany) SRWLOCK sv_kvz_keep_lock = SRWLOCK_INIT;
__declspec(selectany) void* sv_kvz_keep[SV_KVZ_KEEP_SLOTS] = {0};
__declspec(selectany) size_t sv_kvz_keep_size[SV_KVZ_KEEP_SLOTS] = {0};
__declspec(selectany) size_t sv_kvz_keep_total = 0;

/* A kept block of at least n bytes and at most a quarter more, or NULL. */
static inline void* sv_kvz_keep_take(size_t n) {
    void* got = NULL;
    AcquireSRWLockExclusive(&sv_kvz_keep_lock);
    for (int i = 0; i < SV_KVZ_KEEP_SLOTS; ++i) {
        const size_t m = sv_kvz_keep_size[i];
        if (sv_kvz_keep[i] != NULL && m >= n && m - n <= n / 4) {
            got = sv_kvz_keep[i];
            sv_kvz_keep[i] = NULL;
            sv_kvz_keep_total -= m;
            break;
        }
    }
    ReleaseSRWLockExclusive(&sv_kvz_keep_lock);
    return got;
}

static inline void* sv_kvz_malloc(size_t n) {
    void* p = n >= SV_KVZ_KEEP_FROM ? sv_kvz_keep_take(n) : NULL;
    return p != NULL ? p : malloc(n);
}

static inline void* sv_kvz_calloc(size_t count, size_t size) {
    if (size != 0 && count > (size_t)-1 / size) return NULL;
    const size_t n = count * size;
    void* p = n >= SV_KVZ_KEEP_FROM ? sv_kvz_keep_take(n) : NULL;
    if (p == NULL) return calloc(count, size);
    memset(p, 0, n);
    return p;
}

static inline void sv_kvz_free(void* p) {
    if (p == NULL) return;
    const size_t m = _msize(p);
    if (m >= SV_KVZ_KEEP_FROM && m != (size_t)-1) {
        AcquireSRWLockExclusive(&sv_kvz_keep_lock);
        if (sv_kvz_keep_total + m <= SV_KVZ_KEEP_BYTES) {
            for (int i = 0; i < SV_KVZ_KEEP_SLOTS; ++i) {
                if (sv_kvz_keep[i] == NULL) {
                    sv_kvz_keep[i] = p;
                    sv_kvz_keep_size[i] = m;
                    sv_kvz_keep_total += m;
                    p = NULL;
                    break;
                }
            }
        }
        ReleaseSRWLockExclusive(&sv_kvz_keep_lock);
    }
    if (p != NULL) free(p);
}

#define malloc sv_kvz_malloc
#define calloc sv_kvz_calloc
#define free sv_kvz_free

#endif
