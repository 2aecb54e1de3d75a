/*
 * Wraps the C heap calls so that tests can count allocations and make a chosen one fail. Each
 * wrapper first asks one shared gate, which counts the attempt and steps the countdown; a refused
 * attempt returns NULL without reaching the heap.
 */
#include "alloc.h"

#include <atomic>
#include <stdlib.h>
#include <string.h>

#include "test_hooks.h"

namespace {

// Countdown to the allocation that fails; 0 = disarmed.
std::atomic<uint32_t> fail_countdown{0};
std::atomic<bool> fail_sticky{false};
std::atomic<uint64_t> alloc_calls{0};

bool should_fail() {
    alloc_calls.fetch_add(1, std::memory_order_relaxed);
    uint32_t n = fail_countdown.load(std::memory_order_relaxed);
    while (n != 0) {
        // Sticky mode leaves the countdown at 1, so this and later attempts fail until it is
        // re-armed.
        if (n == 1 && fail_sticky.load(std::memory_order_relaxed)) return true;
        // A lost race reloads n and retries, so one thread alone takes the step from 1 to 0. Armed
        // with 3: 3->2 and 2->1 succeed, 1->0 fails.
        if (fail_countdown.compare_exchange_weak(n, n - 1, std::memory_order_relaxed))
            return n == 1;
    }
    return false;
}

}  // namespace

namespace dbg {

void *alloc_zeroed(size_t size) { return should_fail() ? nullptr : calloc(1, size); }

void *alloc_bytes(size_t size) { return should_fail() ? nullptr : malloc(size); }

char *alloc_strdup(const char *s) {
    if (s == nullptr) return nullptr;
    return alloc_strndup(s, strlen(s));
}

char *alloc_strndup(const char *s, size_t n) {
    if (s == nullptr) return nullptr;
    size_t len = strnlen(s, n);
    char *p = static_cast<char *>(alloc_bytes(len + 1));
    if (p == nullptr) return nullptr;
    memcpy(p, s, len);
    p[len] = '\0';
    return p;
}

// On NULL from a refusal the old block is untouched and still the caller's to free.
void *alloc_resize(void *p, size_t size) { return should_fail() ? nullptr : realloc(p, size); }

}  // namespace dbg

extern "C" {

void debug_test_fail_alloc(uint32_t nth) {
    fail_sticky.store(false, std::memory_order_relaxed);
    fail_countdown.store(nth, std::memory_order_relaxed);
}

void debug_test_fail_alloc_from(uint32_t nth) {
    fail_sticky.store(nth != 0, std::memory_order_relaxed);
    fail_countdown.store(nth, std::memory_order_relaxed);
}

uint64_t debug_test_alloc_count(void) { return alloc_calls.load(std::memory_order_relaxed); }

void debug_test_alloc_reset(void) {
    alloc_calls.store(0, std::memory_order_relaxed);
    debug_test_fail_alloc(0);
}
}
