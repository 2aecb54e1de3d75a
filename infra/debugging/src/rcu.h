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
#ifndef DEBUG_SRC_RCU_H
#define DEBUG_SRC_RCU_H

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

}  // namespace dbg

#endif
