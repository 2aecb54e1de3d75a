/* Test control of the process identity and the blocked-wait bookkeeping. */
#ifndef PLATFORM_TEST_PROC_CTL_H
#define PLATFORM_TEST_PROC_CTL_H

#include <stdint.h>

#include "platform/export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* procfs_get_name of the calling process answers this path instead of the
 * real one; NULL restores the real one. */
PLAT_TESTCTL_API void proc_test_set_name(const char *path);

/* Calls of ptd_set_mutex_block and ptd_unset_mutex_block since the reset. */
PLAT_TESTCTL_API void ptd_test_reset(void);
PLAT_TESTCTL_API uint32_t ptd_test_set_count(void);
PLAT_TESTCTL_API uint32_t ptd_test_unset_count(void);
/* Name and line of the calling thread's last ptd_set_mutex_block since the
 * reset ("" and 0 when none; a copy owned by the calling thread, valid until
 * its next call). */
PLAT_TESTCTL_API const char *ptd_test_last_name(uint32_t *line);
/* Threads that announced a wait and have not withdrawn it yet: lets a test
 * wait until another thread really blocks. A null mutex is not announced. */
PLAT_TESTCTL_API uint32_t ptd_test_waiting(void);

#ifdef __cplusplus
}
#endif

#endif
