// RAII guards over the lock wrappers. They keep the wrappers' result codes
// and messages: `auto g = dbg::lock(&r->lock, __func__, __LINE__); if (!g)
// return g.code();`
#ifndef DEBUG_SRC_GUARD_H
#define DEBUG_SRC_GUARD_H

#include <pthread.h>
#include <stdint.h>

#include "libdebug/debug_lock.h"

namespace dbg {

// Ties a mutex or read-write lock to a scope: the constructor calls the lock wrapper and keeps its
// result code, and the destructor unlocks only if that code was 0. Callers get a guard from the
// helper functions at the end, test it, and return code() on failure, since a failed guard still
// exists but holds nothing. The function name and line given at locking are passed again at
// unlocking.
class MutexGuard {
public:
    MutexGuard(pthread_mutex_t *m, const char *fn, uint32_t line)
        : m_(m), fn_(fn), line_(line), code_(debug_mutex_lock(m, fn, line)) {}
    // The source's pointer is cleared so that one guard alone unlocks; its code stays, so a
    // moved-from guard still tests true.
    MutexGuard(MutexGuard &&o) noexcept : m_(o.m_), fn_(o.fn_), line_(o.line_), code_(o.code_) {
        o.m_ = nullptr;
    }
    MutexGuard(const MutexGuard &) = delete;
    MutexGuard &operator=(const MutexGuard &) = delete;
    ~MutexGuard() { unlock(); }

    explicit operator bool() const { return code_ == 0; }
    uint32_t code() const { return code_; }
    // Clearing the pointer makes a second call, or the destructor after an early unlock, do
    // nothing.
    void unlock() {
        if (m_ != nullptr && code_ == 0) debug_mutex_unlock(m_, fn_, line_);
        m_ = nullptr;
    }

private:
    pthread_mutex_t *m_;
    const char *fn_;
    uint32_t line_;
    uint32_t code_;
};

enum class RwMode { read, write, try_write };

class RwGuard {
public:
    RwGuard(pthread_rwlock_t *l, RwMode mode, const char *fn, uint32_t line)
        : l_(l), fn_(fn), line_(line), code_(take(l, mode, fn, line)) {}
    RwGuard(RwGuard &&o) noexcept : l_(o.l_), fn_(o.fn_), line_(o.line_), code_(o.code_) {
        o.l_ = nullptr;
    }
    RwGuard(const RwGuard &) = delete;
    RwGuard &operator=(const RwGuard &) = delete;
    ~RwGuard() { unlock(); }

    explicit operator bool() const { return code_ == 0; }
    uint32_t code() const { return code_; }
    // One unlock call serves both shared and exclusive holds, so the mode need not be stored.
    void unlock() {
        if (l_ != nullptr && code_ == 0) debug_rwlock_unlock(l_, fn_, line_);
        l_ = nullptr;
    }

private:
    static uint32_t take(pthread_rwlock_t *l, RwMode mode, const char *fn, uint32_t line) {
        switch (mode) {
        case RwMode::read: return debug_rwlock_rdlock(l, fn, line);
        case RwMode::write: return debug_rwlock_wrlock(l, fn, line);
        case RwMode::try_write: return debug_rwlock_trywrlock(l, fn, line);
        }
        // Reached only by a value outside the enumerators; it takes the exclusive lock.
        return debug_rwlock_wrlock(l, fn, line);
    }

    pthread_rwlock_t *l_;
    const char *fn_;
    uint32_t line_;
    uint32_t code_;
};

[[nodiscard]] inline MutexGuard lock(pthread_mutex_t *m, const char *fn, uint32_t line) {
    return MutexGuard(m, fn, line);
}
[[nodiscard]] inline RwGuard read_lock(pthread_rwlock_t *l, const char *fn, uint32_t line) {
    return RwGuard(l, RwMode::read, fn, line);
}
[[nodiscard]] inline RwGuard write_lock(pthread_rwlock_t *l, const char *fn, uint32_t line) {
    return RwGuard(l, RwMode::write, fn, line);
}
// Test the result before touching the guarded data: after a failed attempt the caller runs on
// without the lock.
[[nodiscard]] inline RwGuard try_write_lock(pthread_rwlock_t *l, const char *fn, uint32_t line) {
    return RwGuard(l, RwMode::try_write, fn, line);
}

}  // namespace dbg

#endif
