// Rate limits of settings (rate_limit.h).
//
// The table is read on the print path without a lock: an entry is filled
// under limits_lock and published by a release store of its event; readers
// compare events with relaxed loads. A bucket's window and fill are shared
// per entry and changed with plain relaxed loads and stores, not with a
// read-modify-write: threads printing the same flag on the same terminal at
// once may let a few lines more through in a second, never fewer. What is
// suppressed is counted per thread (each thread writes only its own counts)
// and summed when announced, so the counts are exact.
#include "rate_limit.h"

#include <errno.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "guard.h"

namespace dbg {

uint32_t rate_limits_in_use = 0;

}  // namespace dbg

namespace {

constexpr size_t kMaxLimits = 64;
constexpr size_t kFlagRoom = itemname::kFlagBuf;
constexpr size_t kTtyRoom = itemname::kTtyBuf;
constexpr int kTellSeverity = 7;
constexpr const char *kTellTag = "DEBUGGING";
constexpr size_t kTellTagBound = 9;
constexpr size_t kCountRoom = 32;
constexpr int kDecimal = 10;

struct Limit {
    debug_event *ev;     // null: free; release-stored last when filled
    uint32_t bit;
    uint32_t rate;       // lines per second
    uint64_t window;     // second of the window `used` counts in
    uint32_t used;       // lines let through in that window
    // Under limits_lock:
    uint64_t base;       // the slot's count when the entry was filled
    uint64_t announced;  // of the entry's count, what the terminal was told
    char flag[kFlagRoom];
    char tty[kTtyRoom];
};

Limit table[kMaxLimits];
size_t high_water = 0;  // entries at or past it were never used
pthread_mutex_t limits_lock = PTHREAD_MUTEX_INITIALIZER;

// Suppressed lines per slot, per thread. A thread's block is written by that
// thread alone (relaxed stores) and read by the announcer.
struct ThreadCounts {
    ThreadCounts *next;
    uint64_t n[kMaxLimits];
};
ThreadCounts *thread_blocks = nullptr;       // under limits_lock
uint64_t retired[kMaxLimits];                // of threads that ended, under limits_lock
uint64_t unblocked[kMaxLimits];              // threads without a block (allocation failed)

struct ThreadSlot {
    ThreadCounts *block = nullptr;
    bool tried = false;
    ~ThreadSlot() {
        if (block == nullptr) return;
        pthread_mutex_lock(&limits_lock);
        for (size_t i = 0; i < kMaxLimits; i++)
            retired[i] += __atomic_load_n(&block->n[i], __ATOMIC_RELAXED);
        for (ThreadCounts **p = &thread_blocks; *p != nullptr; p = &(*p)->next)
            if (*p == block) {
                *p = block->next;
                break;
            }
        pthread_mutex_unlock(&limits_lock);
        free(block);
    }
};
thread_local ThreadSlot thread_slot;

ThreadCounts *thread_counts() {
    ThreadSlot &s = thread_slot;
    if (s.block != nullptr || s.tried) return s.block;
    s.tried = true;
    auto *b = static_cast<ThreadCounts *>(calloc(1, sizeof(ThreadCounts)));
    if (b == nullptr) return nullptr;
    pthread_mutex_lock(&limits_lock);
    b->next = thread_blocks;
    thread_blocks = b;
    pthread_mutex_unlock(&limits_lock);
    s.block = b;
    return b;
}

void count_suppressed(size_t slot) {
    if (ThreadCounts *b = thread_counts()) {
        __atomic_store_n(&b->n[slot], __atomic_load_n(&b->n[slot], __ATOMIC_RELAXED) + 1,
                         __ATOMIC_RELAXED);
        return;
    }
    __atomic_fetch_add(&unblocked[slot], 1, __ATOMIC_RELAXED);
}

// Every thread's count of a slot, ever. Under limits_lock.
uint64_t slot_total(size_t slot) {
    uint64_t sum = retired[slot] + __atomic_load_n(&unblocked[slot], __ATOMIC_RELAXED);
    for (ThreadCounts *b = thread_blocks; b != nullptr; b = b->next)
        sum += __atomic_load_n(&b->n[slot], __ATOMIC_RELAXED);
    return sum;
}

uint64_t now_second() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return static_cast<uint64_t>(ts.tv_sec);
}

// "12345" -> "12,345".
void grouped(uint64_t v, char *out, size_t size) {
    char digits[kCountRoom];
    int n = snprintf(digits, sizeof digits, "%llu", static_cast<unsigned long long>(v));
    size_t o = 0;
    for (int i = 0; i < n && o + 1 < size; i++) {
        if (i > 0 && (n - i) % 3 == 0 && o + 2 < size) out[o++] = ',';
        out[o++] = digits[i];
    }
    out[o] = '\0';
}

void tell(const char *tty, const char *fmt, ...) {
    syslog_record record;
    memset(&record, 0, sizeof record);
    record.severity = kTellSeverity;
    sstrncpy(record.ttys, tty, sizeof record.ttys);
    sstrncpy(record.tag, kTellTag, kTellTagBound);
    va_list ap;
    va_start(ap, fmt);
    evsyslog(&record, fmt, ap);
    va_end(ap);
}

// What one announcement says, copied out so that it is told unlocked.
struct Announcement {
    uint64_t lines = 0;
    char flag[kFlagRoom];
    char tty[kTtyRoom];
};

// Takes the entry's count not yet announced. Under limits_lock.
Announcement take_unannounced(size_t slot) {
    Announcement a;
    Limit &e = table[slot];
    const uint64_t count = slot_total(slot) - e.base;
    a.lines = count - e.announced;
    e.announced = count;
    memcpy(a.flag, e.flag, sizeof a.flag);
    memcpy(a.tty, e.tty, sizeof a.tty);
    return a;
}

void announce(const Announcement &a) {
    if (a.lines == 0) return;
    debug_fill_identity();
    char n[kCountRoom];
    grouped(a.lines, n, sizeof n);
    tell(a.tty, "[%s: %s %s suppressed by rate limit in %s]\n", a.flag, n,
         a.lines == 1 ? "line" : "lines", debug_proc_name);
}

ssize_t find_entry(debug_event *ev, uint32_t bit) {
    for (size_t i = 0; i < high_water; i++)
        if (table[i].ev == ev && table[i].bit == bit) return static_cast<ssize_t>(i);
    return -1;
}

// Clears entry i and answers what it has still to announce. Under limits_lock.
Announcement clear_locked(size_t i) {
    Announcement a = take_unannounced(i);
    __atomic_store_n(&table[i].ev, static_cast<debug_event *>(nullptr), __ATOMIC_RELEASE);
    __atomic_store_n(&dbg::rate_limits_in_use, dbg::rate_limits_in_use - 1, __ATOMIC_RELAXED);
    return a;
}

}  // namespace

namespace dbg {

uint32_t rate_default() {
    static const uint32_t value = [] {
        const char *env = getenv(kRateDefaultEnv);
        if (env == nullptr || *env == '\0') return 0u;
        char *end = nullptr;
        errno = 0;
        unsigned long v = strtoul(env, &end, kDecimal);
        // "N" or "N/s"; anything else sets no default.
        if (errno != 0 || end == env || v > UINT32_MAX || (*end != '\0' && strcmp(end, "/s") != 0))
            return 0u;
        return static_cast<uint32_t>(v);
    }();
    return value;
}

void rate_set(debug_event *ev, uint32_t tty_bit, uint32_t rate, const char *flag,
              const char *tty) {
    if (ev == nullptr || tty_bit == 0) return;
    if (rate == 0) rate = rate_default();
    Announcement told;
    pthread_mutex_lock(&limits_lock);
    ssize_t at = find_entry(ev, tty_bit);
    if (rate == 0) {
        if (at >= 0) told = clear_locked(static_cast<size_t>(at));
        pthread_mutex_unlock(&limits_lock);
        announce(told);
        return;
    }
    if (at >= 0) {
        __atomic_store_n(&table[at].rate, rate, __ATOMIC_RELAXED);
        pthread_mutex_unlock(&limits_lock);
        return;
    }
    for (size_t i = 0; i < kMaxLimits; i++) {
        if (table[i].ev != nullptr) continue;
        Limit &e = table[i];
        e.bit = tty_bit;
        __atomic_store_n(&e.rate, rate, __ATOMIC_RELAXED);
        __atomic_store_n(&e.window, static_cast<uint64_t>(0), __ATOMIC_RELAXED);
        __atomic_store_n(&e.used, 0u, __ATOMIC_RELAXED);
        e.base = slot_total(i);
        e.announced = 0;
        sstrncpy(e.flag, flag != nullptr ? flag : (ev->name != nullptr ? ev->name : ""),
                 sizeof e.flag);
        sstrncpy(e.tty, tty != nullptr ? tty : "", sizeof e.tty);
        if (i >= high_water) __atomic_store_n(&high_water, i + 1, __ATOMIC_RELEASE);
        __atomic_store_n(&e.ev, ev, __ATOMIC_RELEASE);
        __atomic_store_n(&rate_limits_in_use, rate_limits_in_use + 1, __ATOMIC_RELAXED);
        pthread_mutex_unlock(&limits_lock);
        return;
    }
    pthread_mutex_unlock(&limits_lock);
    vo_syslog(LOG_FAIL, "%s: no room for the rate limit of %s on %s", "rate_set",
              flag != nullptr ? flag : "", tty != nullptr ? tty : "");
}

void rate_clear(debug_event *ev, uint32_t tty_bit) {
    if (ev == nullptr || tty_bit == 0) return;
    Announcement told;
    pthread_mutex_lock(&limits_lock);
    ssize_t at = find_entry(ev, tty_bit);
    if (at >= 0) told = clear_locked(static_cast<size_t>(at));
    pthread_mutex_unlock(&limits_lock);
    announce(told);
}

ttylist rate_admit_slow(debug_event *ev, ttylist selected) {
    const size_t n = __atomic_load_n(&high_water, __ATOMIC_ACQUIRE);
    uint64_t now = 0;
    size_t rolled[kMaxLimits];
    size_t n_rolled = 0;
    for (size_t i = 0; i < n; i++) {
        Limit &e = table[i];
        if (__atomic_load_n(&e.ev, __ATOMIC_ACQUIRE) != ev) continue;
        const uint32_t bit = e.bit;
        if ((selected & bit) == 0) continue;
        if (now == 0) now = now_second();
        if (__atomic_load_n(&e.window, __ATOMIC_RELAXED) != now) {
            __atomic_store_n(&e.window, now, __ATOMIC_RELAXED);
            __atomic_store_n(&e.used, 0u, __ATOMIC_RELAXED);
            rolled[n_rolled++] = i;
        }
        const uint32_t used = __atomic_load_n(&e.used, __ATOMIC_RELAXED);
        if (used < __atomic_load_n(&e.rate, __ATOMIC_RELAXED)) {
            __atomic_store_n(&e.used, used + 1, __ATOMIC_RELAXED);
        } else {
            selected &= ~bit;
            count_suppressed(i);
        }
    }
    // A new second: what the last ones suppressed is told, by one thread; a
    // thread that finds the lock taken leaves it to the one holding it.
    for (size_t k = 0; k < n_rolled; k++) {
        if (pthread_mutex_trylock(&limits_lock) != 0) break;
        Announcement a;
        if (table[rolled[k]].ev == ev) a = take_unannounced(rolled[k]);
        pthread_mutex_unlock(&limits_lock);
        announce(a);
    }
    return selected;
}

uint64_t rate_suppressed(debug_event *ev, uint32_t tty_bit) {
    pthread_mutex_lock(&limits_lock);
    ssize_t at = find_entry(ev, tty_bit);
    uint64_t v = at >= 0 ? slot_total(static_cast<size_t>(at)) - table[at].base : 0;
    pthread_mutex_unlock(&limits_lock);
    return v;
}

}  // namespace dbg
