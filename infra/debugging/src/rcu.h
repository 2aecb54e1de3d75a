// Read-copy-update for the hot path: flag checks and prints read requests,
// condition links, condition values and the terminal table without a lock;
// writers keep their locks, publish new records with release stores, and
// hand what they unlink to rcu_retire, which frees it only once no check
// that could still be looking at it is running.
//
// The read side is the "bulletproof" flavour of the userspace RCU library:
// a thread is registered on its first read-side section, so a process that
// links this library calls nothing for its threads. Each reader thread owns
// its counter on a cache line of its own; a section costs two library calls
// and writes only that counter.
//
// Rules for the code that uses it:
// - A reader enters a ReadSection, loads every published pointer with
//   rcu_load (acquire), and keeps no pointer past the section.
// - A writer stores every published pointer with rcu_store (release) after
//   the record it points at is complete; it unlinks with the list helpers'
//   rcu_unlink_after, which leaves the unlinked record's `next` intact for a
//   reader that stands on it.
// - A writer retires what it unlinked and calls rcu_reclaim after it has
//   given up the locks it no longer needs; rcu_reclaim returns when every
//   record retired before the call is freed.
//
// Read-side sections alone keep every record alive and whole, but a walk may
// still combine two changes of one writer in a way no moment ever showed: it
// passes the head before a new request is pushed there, and finds the old
// request of the same terminal already unlinked further down. So writers
// also count their changes in a Version (see below), and a check that saw
// the count move while it walked walks again.
#ifndef DEBUG_SRC_RCU_H
#define DEBUG_SRC_RCU_H

#include <stddef.h>
#include <stdint.h>

namespace dbg {

void rcu_read_begin() noexcept;
void rcu_read_end() noexcept;
// True while the calling thread is inside a read-side section.
bool rcu_read_inside() noexcept;

class ReadSection {
public:
    ReadSection() noexcept { rcu_read_begin(); }
    ~ReadSection() { rcu_read_end(); }
    ReadSection(const ReadSection &) = delete;
    ReadSection &operator=(const ReadSection &) = delete;
};

template <class T>
inline T rcu_load(const T *slot) {
    return __atomic_load_n(slot, __ATOMIC_ACQUIRE);
}

template <class T, class V>
inline void rcu_store(T *slot, V value) {
    __atomic_store_n(slot, static_cast<T>(value), __ATOMIC_RELEASE);
}

// free_fn(p) runs once every read-side section that may have seen p has
// ended, at the latest in the next rcu_reclaim.
void rcu_retire(void *p, void (*free_fn)(void *));

// Waits for the read-side sections running now, then frees everything that
// was retired before the call (and whatever those frees retire in turn).
// Inside a read-side section it cannot wait for itself: it returns at once
// and the records wait for the next reclaim.
void rcu_reclaim();

// A change counter that checks read and never write. A writer holds a
// WriteScope around each change of a list that checks read: the count moves
// when the change begins and when it ends, and `writers` says a change is
// under way. A check notes the count before it walks (begin_read) and
// compares after (still_unchanged); if a change began or ended in between,
// or was under way at the start, it walks again. Versions are shared by
// stripes of keys (a key's changes may make checks of another key of the
// same stripe walk again, nothing more), each on a cache line of its own.
struct alignas(64) Version {
    uint32_t count;
    uint32_t writers;
};

inline constexpr size_t VERSION_STRIPES = 64;
extern Version versions[VERSION_STRIPES + 1];

// The stripe of a debug event's request list and its requests' links.
inline Version *version_of(const void *key) {
    uint64_t h = reinterpret_cast<uintptr_t>(key);
    h ^= h >> 29;
    h *= 0x9e3779b97f4a7c15ull;
    return &versions[(h >> 32) % VERSION_STRIPES];
}

// The version of every condition's values.
inline Version *condition_values_version() { return &versions[VERSION_STRIPES]; }

class WriteScope {
public:
    explicit WriteScope(Version *v) noexcept : v_(v) {
        __atomic_fetch_add(&v_->writers, 1u, __ATOMIC_ACQ_REL);
        __atomic_fetch_add(&v_->count, 1u, __ATOMIC_ACQ_REL);
    }
    ~WriteScope() {
        __atomic_fetch_add(&v_->count, 1u, __ATOMIC_RELEASE);
        __atomic_fetch_sub(&v_->writers, 1u, __ATOMIC_RELEASE);
    }
    WriteScope(const WriteScope &) = delete;
    WriteScope &operator=(const WriteScope &) = delete;

private:
    Version *v_;
};

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    __asm__ __volatile__("yield");
#endif
}

// False when a change is under way: the walk would be wasted.
inline bool begin_read(const Version *v, uint32_t *seen) {
    *seen = __atomic_load_n(&v->count, __ATOMIC_ACQUIRE);
    return __atomic_load_n(&v->writers, __ATOMIC_ACQUIRE) == 0;
}

// Every changing field a walk reads is read with acquire (rcu_load): a walk
// that saw any store of a change therefore sees that change's count here.
inline bool still_unchanged(const Version *v, uint32_t seen) {
    return __atomic_load_n(&v->count, __ATOMIC_ACQUIRE) == seen;
}

}  // namespace dbg

#endif
