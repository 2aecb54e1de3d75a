// Read-copy-update: the read-side sections, retired records and their
// deferred freeing. See rcu.h for the rules.
//
// What the dependency costs a process: liburcu-bp (about 28 KB of code, no
// dependency but the C library). Loading it asks the kernel once for private
// expedited memory barriers, which keep the read side free of fences. It
// starts no thread (the library uses neither call_rcu nor defer_rcu); each
// thread that runs a check gets a registry slot of two cache lines on its
// first section, given back when the thread exits. Nothing is asked of the
// process: no registration, no quiescent states. Around fork() the
// registry's locks are taken and the child forgets the parent's other
// threads (handlers installed below).
//
// A thread sanitizer does not see the library's barriers; the release at the
// end of each section and the acquire after each grace period below tell it
// what the grace period guarantees.
#include "rcu.h"

#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>

#include <urcu/urcu-bp.h>

#include "alloc.h"
#include "guard.h"
#include "internal.h"

#if defined(__SANITIZE_THREAD__)
#define DEBUG_RCU_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define DEBUG_RCU_TSAN 1
#endif
#endif

#ifdef DEBUG_RCU_TSAN
#include <sanitizer/tsan_interface.h>
#endif

namespace {

struct Retired {
    Retired *next;
    void *p;
    void (*free_fn)(void *);
};

// Writers only: records waiting for a grace period, newest first.
pthread_mutex_t retired_lock = PTHREAD_MUTEX_INITIALIZER;
Retired *retired = nullptr;
// One reclaim at a time, so that a reclaim returns only after the records
// retired before it are freed, also when another writer took them.
pthread_mutex_t reclaim_lock = PTHREAD_MUTEX_INITIALIZER;

// Set while this thread frees a batch: a free that retires more (a request
// giving back its terminal) leaves it to the batch loop instead of waiting on
// the reclaim this thread already runs.
thread_local bool reclaiming = false;

#ifdef DEBUG_RCU_TSAN
// The sanitizer's stand-in for "every section before this grace period".
char grace_token;
#endif

void synchronize() {
    urcu_bp_synchronize_rcu();
#ifdef DEBUG_RCU_TSAN
    __tsan_acquire(&grace_token);
#endif
}

void free_batch(Retired *batch) {
    while (batch != nullptr) {
        Retired *next = batch->next;
        batch->free_fn(batch->p);
        free(batch);
        batch = next;
    }
}

__attribute__((constructor)) void install_fork_handlers() {
    pthread_atfork(urcu_bp_before_fork, urcu_bp_after_fork_parent, urcu_bp_after_fork_child);
}

}  // namespace

namespace dbg {

Version versions[VERSION_STRIPES + 1];

void rcu_read_begin() noexcept { urcu_bp_read_lock(); }

void rcu_read_end() noexcept {
#ifdef DEBUG_RCU_TSAN
    __tsan_release(&grace_token);
#endif
    urcu_bp_read_unlock();
}

bool rcu_read_inside() noexcept { return urcu_bp_read_ongoing() != 0; }

void rcu_retire(void *p, void (*free_fn)(void *)) {
    if (p == nullptr) return;
    auto *node = alloc_record<Retired>();
    if (node == nullptr) {
        // No room to wait in the list: wait here instead.
        if (!rcu_read_inside()) {
            synchronize();
            free_fn(p);
        } else {
            vo_syslog(LOG_NOMEM, "%s: Cannot alloc %d bytes to retire a record; it is kept",
                      "rcu_retire", static_cast<int>(sizeof(Retired)));
        }
        return;
    }
    node->p = p;
    node->free_fn = free_fn;
    auto g = lock(&retired_lock, "rcu_retire", __LINE__);
    if (!g) {
        free(node);
        if (!rcu_read_inside()) {
            synchronize();
            free_fn(p);
        }
        return;
    }
    node->next = retired;
    retired = node;
}

void rcu_reclaim() {
    if (reclaiming || rcu_read_inside()) return;
    auto serial = lock(&reclaim_lock, "rcu_reclaim", __LINE__);
    if (!serial) return;
    reclaiming = true;
    struct Done {
        ~Done() { reclaiming = false; }
    } done;
    for (;;) {
        Retired *batch = nullptr;
        {
            auto g = lock(&retired_lock, "rcu_reclaim", __LINE__);
            if (!g) return;
            batch = retired;
            retired = nullptr;
        }
        if (batch == nullptr) return;
        synchronize();
        free_batch(batch);
    }
}

}  // namespace dbg
