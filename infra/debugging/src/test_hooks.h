// TEST HOOKS: calls that only the library's tests make. The library defines
// them beside the code they steer (alloc.cc, registry.cc); nothing in the
// library calls them, and they are not part of its exported interface.
// Each is inert until a test arms it.
#ifndef DEBUG_SRC_TEST_HOOKS_H
#define DEBUG_SRC_TEST_HOOKS_H

#include <stdint.h>

extern "C" {

// Allocation choke point (alloc.cc). The nth next allocation (1 = the next
// one) fails; 0 disarms. Thread-safe.
void debug_test_fail_alloc(uint32_t nth);
// Every allocation from the nth next one on fails, until disarmed.
void debug_test_fail_alloc_from(uint32_t nth);
// Allocations made since the last reset, failed ones included.
uint64_t debug_test_alloc_count(void);
// Disarms and sets the count to 0.
void debug_test_alloc_reset(void);

// Registration (registry.cc): the nth next mutex initialisation it makes (a
// record's reg_lock and lock, a debug event's lock; 1 = the next one) fails
// with err instead of initialising. 0 disarms. Thread-safe.
void debug_test_fail_mutex_init(uint32_t nth, int err);

}  // extern "C"

#endif
