/* Test control of the sysdb. */
#ifndef PLATFORM_TEST_SYSDB_CTL_H
#define PLATFORM_TEST_SYSDB_CTL_H

#include <stdint.h>

#include "platform/export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Forgets every item, connection and registration (no loss reported), waits
 * for callbacks in flight (but for the caller's own), stops the notification
 * thread, and drops the store: the next bind chooses it again from SYSDB_URL. */
PLAT_TESTCTL_API void sysdb_test_reset(void);
/* Breaks a connection as a lost store would: later calls on it answer
 * SYSDB_ERR_CONN_LOST, its registrations stop, and the event connection that
 * connected with its connection id hears EVENT_CONN_LOST. Answers 0,
 * SYSDB_ERR_CONN_LOST when it was broken already, SYSDB_ERR_UNKNOWN_CONN. */
PLAT_TESTCTL_API uint32_t sysdb_test_break_connection(uint64_t conn);
/* Breaks every live connection; answers how many. */
PLAT_TESTCTL_API uint32_t sysdb_test_break_all(void);
/* Reports the loss of the whole store, as a backend does whose store went
 * away: every live connection breaks as with sysdb_test_break_all. */
PLAT_TESTCTL_API void sysdb_test_store_lost(void);
/* Removes every item this process owns, as its death would (each removal is
 * notified to all); later owned writes are owned again. */
PLAT_TESTCTL_API uint32_t sysdb_test_release_owned(void);
/* Number of items whose absolute path begins with prefix ("" = all). */
PLAT_TESTCTL_API uint32_t sysdb_test_count(const char *prefix);
/* Calls fn for each item whose absolute path begins with prefix, in path order. */
PLAT_TESTCTL_API void sysdb_test_foreach(const char *prefix,
                                 void (*fn)(const char *path, uint32_t data_type, const void *value,
                                            uint32_t length, void *ctx),
                                 void *ctx);
/* Live (bound, not broken) connections and notification registrations. */
PLAT_TESTCTL_API uint32_t sysdb_test_conn_count(void);
PLAT_TESTCTL_API uint32_t sysdb_test_registration_count(void);
/* Waits until every notification queued so far for the notification thread
 * has been delivered (loop deliveries are run by their loops). Called on the
 * notification thread itself, answers at once. */
PLAT_TESTCTL_API void sysdb_test_flush(void);

#ifdef __cplusplus
}
#endif

#endif
