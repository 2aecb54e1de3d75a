/* Process identity and platform facts.
 *
 * The job id and respawn count come from the launcher's environment
 * (SYSMGR_JOB_ID, SYSMGR_RESPAWN_COUNT, decimal). PLATFORM_TYPE gives
 * platform_get_type (default 0).
 */
#ifndef PLATFORM_PROC_H
#define PLATFORM_PROC_H

#include <stdint.h>
#include <stddef.h>

#include "platform/export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The executable path of process pid (its command name when the path cannot
 * be read). SYSMGR_ERR_INVALID_ARG for a null buffer or size 0,
 * SYSMGR_ERR_NOT_FOUND for no such process (pid 0 or negative too),
 * SYSMGR_ERR_TOO_SMALL when it does not fit (buffer then holds the cut,
 * terminated name). */
PLAT_API uint32_t procfs_get_name(int32_t pid, char *buf, uint32_t size);
/* SYSMGR_ERR_NO_LAUNCHER when the setting is absent, SYSMGR_ERR_BAD_VALUE
 * when it is not a decimal number; *out is then 0. */
PLAT_API uint32_t sysmgr_get_job_id(uint32_t *job_id);
PLAT_API uint32_t sysmgr_get_respawn_count(uint32_t *count);
/* PLATFORM_TYPE as a decimal number; 0 when unset or not a number. */
PLAT_API uint32_t platform_get_type(void);
/* The name of the machine the process runs on: PLATFORM_NODE, else the host
 * name, else "localhost". Writes at most size - 1 bytes and a terminating
 * NUL (a longer name is cut) and answers the length written; 0 for a null
 * buffer or size 0. */
PLAT_API uint32_t platform_get_node(char *buf, uint32_t size);

#ifdef __cplusplus
}
#endif

#endif
