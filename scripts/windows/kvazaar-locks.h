/* Force-included into every source of the Windows build of Kvazaar (scripts/setup-windows
 * gives it to the compiler with -include); part of Kvazaar's recipe there, so a change to it
 * needs a new recipe revision for Kvazaar, which builds the library again.
 *
 * Kvazaar's worker threads hand each other jobs through pthread mutexes and condition
 * variables thousands of times a frame. winpthreads builds those on kernel events and
 * semaphores, so every contended lock, wait and wake-up is a call into the kernel, and under
 * Wine a round trip to the wineserver, which serialises them all: at 1080p seven threads
 * encoded no faster than one. Windows' slim reader/writer locks and condition variables stay
 * in the process until a thread must sleep. Threads themselves, their attributes and join
 * stay winpthreads'.
 *
 * Kvazaar initialises every lock with a call (no static initialisers) and uses none of the
 * timed or try variants; those are made a link error below rather than handed to winpthreads
 * with a type it does not know. */
#ifndef SV_KVAZAAR_LOCKS_H
#define SV_KVAZAAR_LOCKS_H

#include <errno.h>
#include <pthread.h>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

typedef struct {
    SRWLOCK lock;
} sv_kvz_mutex;

typedef struct {
    CONDITION_VARIABLE cv;
} sv_kvz_cond;

/* pthread_rwlock_unlock does not say how the lock is held. While the writer holds it no
 * reader does, so the flag the writer sets after taking it tells the two apart. */
typedef struct {
    SRWLOCK lock;
    int writer;
} sv_kvz_rwlock;

static inline int sv_kvz_mutex_init(sv_kvz_mutex* m, const pthread_mutexattr_t* attr) {
    (void)attr;
    InitializeSRWLock(&m->lock);
    return 0;
}
static inline int sv_kvz_mutex_destroy(sv_kvz_mutex* m) {
    (void)m; /* a slim lock holds no resources */
    return 0;
}
static inline int sv_kvz_mutex_lock(sv_kvz_mutex* m) {
    AcquireSRWLockExclusive(&m->lock);
    return 0;
}
static inline int sv_kvz_mutex_unlock(sv_kvz_mutex* m) {
    ReleaseSRWLockExclusive(&m->lock);
    return 0;
}

static inline int sv_kvz_cond_init(sv_kvz_cond* c, const pthread_condattr_t* attr) {
    (void)attr;
    InitializeConditionVariable(&c->cv);
    return 0;
}
static inline int sv_kvz_cond_destroy(sv_kvz_cond* c) {
    (void)c;
    return 0;
}
static inline int sv_kvz_cond_signal(sv_kvz_cond* c) {
    WakeConditionVariable(&c->cv);
    return 0;
}
static inline int sv_kvz_cond_broadcast(sv_kvz_cond* c) {
    WakeAllConditionVariable(&c->cv);
    return 0;
}
static inline int sv_kvz_cond_wait(sv_kvz_cond* c, sv_kvz_mutex* m) {
    /* Without a timeout it fails only on misuse; the lock is held again either way. */
    return SleepConditionVariableSRW(&c->cv, &m->lock, INFINITE, 0) ? 0 : EINVAL;
}

static inline int sv_kvz_rwlock_init(sv_kvz_rwlock* l, const pthread_rwlockattr_t* attr) {
    (void)attr;
    InitializeSRWLock(&l->lock);
    l->writer = 0;
    return 0;
}
static inline int sv_kvz_rwlock_destroy(sv_kvz_rwlock* l) {
    (void)l;
    return 0;
}
static inline int sv_kvz_rwlock_rdlock(sv_kvz_rwlock* l) {
    AcquireSRWLockShared(&l->lock);
    return 0;
}
static inline int sv_kvz_rwlock_wrlock(sv_kvz_rwlock* l) {
    AcquireSRWLockExclusive(&l->lock);
    l->writer = 1;
    return 0;
}
static inline int sv_kvz_rwlock_unlock(sv_kvz_rwlock* l) {
    if (l->writer) {
        l->writer = 0;
        ReleaseSRWLockExclusive(&l->lock);
    } else {
        ReleaseSRWLockShared(&l->lock);
    }
    return 0;
}

#define pthread_mutex_t sv_kvz_mutex
#define pthread_mutex_init sv_kvz_mutex_init
#define pthread_mutex_destroy sv_kvz_mutex_destroy
#define pthread_mutex_lock sv_kvz_mutex_lock
#define pthread_mutex_unlock sv_kvz_mutex_unlock
#define pthread_cond_t sv_kvz_cond
#define pthread_cond_init sv_kvz_cond_init
#define pthread_cond_destroy sv_kvz_cond_destroy
#define pthread_cond_signal sv_kvz_cond_signal
#define pthread_cond_broadcast sv_kvz_cond_broadcast
#define pthread_cond_wait sv_kvz_cond_wait
#define pthread_rwlock_t sv_kvz_rwlock
#define pthread_rwlock_init sv_kvz_rwlock_init
#define pthread_rwlock_destroy sv_kvz_rwlock_destroy
#define pthread_rwlock_rdlock sv_kvz_rwlock_rdlock
#define pthread_rwlock_wrlock sv_kvz_rwlock_wrlock
#define pthread_rwlock_unlock sv_kvz_rwlock_unlock
#define pthread_mutex_trylock sv_kvz_lock_call_not_provided
#define pthread_mutex_timedlock sv_kvz_lock_call_not_provided
#define pthread_cond_timedwait sv_kvz_lock_call_not_provided
#define pthread_rwlock_tryrdlock sv_kvz_lock_call_not_provided
#define pthread_rwlock_trywrlock sv_kvz_lock_call_not_provided
#define pthread_rwlock_timedrdlock sv_kvz_lock_call_not_provided
#define pthread_rwlock_timedwrlock sv_kvz_lock_call_not_provided

#endif
