// Lock wrappers: one conduct for every lock of the library. Callers name
// themselves for the messages; failures become DEBUG_ERR_LOCK; a real wait is
// announced to the platform; a failed unlock stops the process.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <stdio.h>

#include "internal.h"

namespace {

// The format string in log_lock_traceback holds thirty %lx conversions and its call names s[0] to
// s[29] one by one, so this number can change only together with both.
constexpr int TRACE_SLOTS = 30;

// Fills the 30 trace slots and logs the lock failure with all of them.
void log_lock_traceback(const char *name, uint32_t line, int err) {
    // Zeroed first, so that a slot the traceback does not fill prints as 0 instead of leftover
    // stack contents.
    uint64_t s[TRACE_SLOTS] = {};
    traceback_v2(s, TRACE_SLOTS);
    vo_syslog(LOG_FAIL,
              "%s:%d: failed to lock mutex - Error %d(%s), -Traceback="
              "%lx %lx %lx %lx %lx %lx %lx %lx %lx %lx %lx %lx %lx %lx %lx "
              "%lx %lx %lx %lx %lx %lx %lx %lx %lx %lx %lx %lx %lx %lx %lx ",
              name, static_cast<int>(line), err, strerror(err), (unsigned long)s[0],
              (unsigned long)s[1], (unsigned long)s[2], (unsigned long)s[3], (unsigned long)s[4],
              (unsigned long)s[5], (unsigned long)s[6], (unsigned long)s[7], (unsigned long)s[8],
              (unsigned long)s[9], (unsigned long)s[10], (unsigned long)s[11],
              (unsigned long)s[12], (unsigned long)s[13], (unsigned long)s[14],
              (unsigned long)s[15], (unsigned long)s[16], (unsigned long)s[17],
              (unsigned long)s[18], (unsigned long)s[19], (unsigned long)s[20],
              (unsigned long)s[21], (unsigned long)s[22], (unsigned long)s[23],
              (unsigned long)s[24], (unsigned long)s[25], (unsigned long)s[26],
              (unsigned long)s[27], (unsigned long)s[28], (unsigned long)s[29]);
}

}  // namespace

extern "C" {

// Makes a recursive mutex: its holder may lock it again and must unlock it once for each lock. The
// old contents of the storage are wiped, so the mutex must not be in use when this is called.
DEBUG_API uint32_t debug_mutex_init(pthread_mutex_t *mutex, const char *name, uint32_t line) {
    pthread_mutexattr_t attr;
    int err = pthread_mutexattr_init(&attr);
    if (err == 0) {
        err = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
        // Only an attribute that was initialized may be destroyed, so this is done here; the
        // shared failure branch below cannot tell which of the two calls failed.
        if (err != 0) pthread_mutexattr_destroy(&attr);
    }
    if (err != 0) {
        vo_syslog(LOG_FAIL, "%s:%d: failed to initialize mutex attr - Error %d(%s)", name,
                  static_cast<int>(line), err, strerror(err));
        return DEBUG_ERR_LOCK;
    }
    // The recursive type is the one that counts.
    err = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    if (err != 0) {
        pthread_mutexattr_destroy(&attr);
        vo_syslog(LOG_FAIL, "%s:%d: failed to set mutex attr - Error %d(%s)", name,
                  static_cast<int>(line), err, strerror(err));
        return DEBUG_ERR_LOCK;
    }
    // Has to come before pthread_mutex_init, since wiping afterwards would erase the type just set
    // up.
    memset(static_cast<void *>(mutex), 0, sizeof(*mutex));
    err = pthread_mutex_init(mutex, &attr);
    // The mutex keeps nothing of the attribute object, so it is released before the result is
    // looked at, which covers success and failure alike.
    pthread_mutexattr_destroy(&attr);
    if (err != 0) {
        vo_syslog(LOG_FAIL, "%s:%d: failed to initialize mutex - Error %d(%s)", name,
                  static_cast<int>(line), err, strerror(err));
        return DEBUG_ERR_LOCK;
    }
    return DEBUG_OK;
}

// Tries first, so a free mutex, or a recursive one this thread already holds, is taken without
// telling the platform of a wait. An error-checking mutex such as debug_sysdb_special_lock
// differs: a second lock by its holder gives EBUSY here, then EDEADLK from the blocking call, and
// ends in the traceback and DEBUG_ERR_LOCK.
DEBUG_API uint32_t debug_mutex_lock(pthread_mutex_t *mutex, const char *name, uint32_t line) {
    int err = pthread_mutex_trylock(mutex);
    if (err == 0) return DEBUG_OK;
    if (err == EBUSY) {
        ptd_set_mutex_block(mutex, "debug_mutex_lock", __LINE__);
        err = pthread_mutex_lock(mutex);
        // Withdrawn before the result is tested, so a failed wait does not leave the thread marked
        // as blocked.
        ptd_unset_mutex_block();
        if (err == 0) return DEBUG_OK;
    }
    log_lock_traceback(name, line, err);
    return DEBUG_ERR_LOCK;
}

// Returns only on success; unlocking a recursive mutex the thread does not hold gives EPERM and
// ends the process.
DEBUG_API uint32_t debug_mutex_unlock(pthread_mutex_t *mutex, const char *name, uint32_t line) {
    int err = pthread_mutex_unlock(mutex);
    if (err != 0) {
        vo_syslog(LOG_ABORT, "%s:%d: failed to unlock mutex, error %d(%s) - aborting", name,
                  static_cast<int>(line), err, strerror(err));
        abort();
    }
    return DEBUG_OK;
}

// A Linux mutex has no extra platform word to clear before destroying.
DEBUG_API uint32_t debug_mutex_destroy(pthread_mutex_t *mutex, const char *name, uint32_t line) {
    int err = pthread_mutex_destroy(mutex);
    if (err != 0) {
        vo_syslog(LOG_FAIL, "%s:%d: failed to destroy mutex, error %d(%s)", name,
                  static_cast<int>(line), err, strerror(err));
        return DEBUG_ERR_LOCK;
    }
    return DEBUG_OK;
}

DEBUG_API uint32_t debug_rwlock_rdlock(pthread_rwlock_t *lock, const char *name, uint32_t line) {
    int err = pthread_rwlock_rdlock(lock);
    if (err != 0) {
        vo_syslog(LOG_FAIL, "%s:%d: failed to rdlock rwlock - Error %d(%s)", name,
                  static_cast<int>(line), err, strerror(err));
        return DEBUG_ERR_LOCK;
    }
    return DEBUG_OK;
}

// A thread must give up its own read hold before calling this, because pthread rwlocks have no
// upgrade and it could wait for itself.
DEBUG_API uint32_t debug_rwlock_wrlock(pthread_rwlock_t *lock, const char *name, uint32_t line) {
    int err = pthread_rwlock_wrlock(lock);
    if (err != 0) {
        vo_syslog(LOG_FAIL, "%s:%d: failed to wrlock rwlock - Error %d(%s)", name,
                  static_cast<int>(line), err, strerror(err));
        return DEBUG_ERR_LOCK;
    }
    return DEBUG_OK;
}

DEBUG_API uint32_t debug_rwlock_trywrlock(pthread_rwlock_t *lock, const char *name,
                                          uint32_t line) {
    int err = pthread_rwlock_trywrlock(lock);
    if (err == 0) return DEBUG_OK;
    if (err == EBUSY) {
        // One more try whose deadline is now: no further time is granted.
        struct timespec now;
        // pthread_rwlock_timedwrlock measures its absolute deadline against CLOCK_REALTIME, so the
        // time must come from that clock.
        int retval = clock_gettime(CLOCK_REALTIME, &now);
        if (retval != 0) {
            fprintf(stderr, "%s:%d: %s: Assertion `retval == 0' failed.\n", __FILE__, __LINE__,
                    __func__);
            abort();
        }
        err = pthread_rwlock_timedwrlock(lock, &now);
        if (err == 0) return DEBUG_OK;
        // Plain contention has its own code and is not logged, so callers can tell it from a real
        // failure.
        if (err == ETIMEDOUT) return DEBUG_ERR_LOCK_BUSY;
    }
    if (err != EBUSY)
        vo_syslog(LOG_CORRUPT, "%s:%d: failed to trywrlock rwlock - Error %d(%s)", name,
                  static_cast<int>(line), err, strerror(err));
    // The low byte carries the errno: EDEADLK, 35 on most Linux platforms, adds 0x23 to
    // DEBUG_ERR_LOCK. Callers should therefore not test for failure by comparing with
    // DEBUG_ERR_LOCK alone.
    return DEBUG_ERR_LOCK | (static_cast<uint32_t>(err) & 0xffu);
}

// Releases a read or a write hold alike.
DEBUG_API uint32_t debug_rwlock_unlock(pthread_rwlock_t *lock, const char *name, uint32_t line) {
    int err = pthread_rwlock_unlock(lock);
    if (err != 0) {
        vo_syslog(LOG_ABORT, "%s:%d: failed to unlock rwlock, error %d(%s) - aborting", name,
                  static_cast<int>(line), err, strerror(err));
        abort();
    }
    return DEBUG_OK;
}

}  // extern "C"
