/* Test control of the event manager. */
#ifndef PLATFORM_TEST_EVENT_CTL_H
#define PLATFORM_TEST_EVENT_CTL_H

#include <stdint.h>

#include "platform/export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Back-off between connect attempts: starts at min_ms, doubles up to max_ms.
 * Default 100 and 5000. */
PLAT_TESTCTL_API void event_test_set_backoff(uint32_t min_ms, uint32_t max_ms);
/* Live event connections (created, not destroyed). */
PLAT_TESTCTL_API uint32_t event_test_conn_count(void);
/* How many times the connect callback of conn has been called. */
PLAT_TESTCTL_API uint32_t event_test_connect_calls(uint64_t conn);
/* 1 when conn is up (its last connect answered a connection id). */
PLAT_TESTCTL_API int event_test_conn_is_up(uint64_t conn);

#ifdef __cplusplus
}
#endif

#endif
