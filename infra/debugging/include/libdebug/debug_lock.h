/* Lock wrappers: every lock of the library goes through these. Each takes the
 * caller's function name and source line for its messages. */
#ifndef DEBUG_LOCK_H
#define DEBUG_LOCK_H

#include <stdint.h>
#include <pthread.h>

#include "libdebug/export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Recursive mutex; 0 or DEBUG_ERR_LOCK. */
DEBUG_API uint32_t debug_mutex_init(pthread_mutex_t *mutex, const char *name, uint32_t line);
/* Tries first; a real wait is announced to the platform. 0 or DEBUG_ERR_LOCK. */
DEBUG_API uint32_t debug_mutex_lock(pthread_mutex_t *mutex, const char *name, uint32_t line);
/* Aborts the process on failure. */
DEBUG_API uint32_t debug_mutex_unlock(pthread_mutex_t *mutex, const char *name, uint32_t line);
DEBUG_API uint32_t debug_mutex_destroy(pthread_mutex_t *mutex, const char *name, uint32_t line);
DEBUG_API uint32_t debug_rwlock_rdlock(pthread_rwlock_t *lock, const char *name, uint32_t line);
DEBUG_API uint32_t debug_rwlock_wrlock(pthread_rwlock_t *lock, const char *name, uint32_t line);
/* Never waits: DEBUG_ERR_LOCK_BUSY when held elsewhere. */
DEBUG_API uint32_t debug_rwlock_trywrlock(pthread_rwlock_t *lock, const char *name, uint32_t line);
/* Aborts the process on failure. */
DEBUG_API uint32_t debug_rwlock_unlock(pthread_rwlock_t *lock, const char *name, uint32_t line);

#ifdef __cplusplus
}
#endif

#endif
