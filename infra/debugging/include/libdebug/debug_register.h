/* Registration of debug flags, teardown, and event-handler hookup. */
#ifndef DEBUG_REGISTER_H
#define DEBUG_REGISTER_H

#include <stdint.h>
#include <pthread.h>

#include "libdebug/debug_types.h"
#include "libdebug/export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Prepares ev and appends it to the chain that begins at first (first may be
 * ev itself). */
DEBUG_API uint32_t debug_init_event(debug_event *ev, debug_event *first, uint64_t user_data,
                                    void *unused, const char *name, uint32_t flags);
/* Registers the chain at first under path ("/debug/..."). plane -1 asks for
 * the admin plane. evh may be 0. */
DEBUG_API uint32_t debug_register(const char *path, debug_event *first, uint64_t evh,
                                  void *unused1, void *unused2, debug_request_callback cb,
                                  int32_t plane);
/* debug_register on the admin plane; always 0. */
DEBUG_API uint32_t debug_register_admin(const char *path, debug_event *first, uint64_t evh,
                                        void *unused1, void *unused2, debug_request_callback cb);
/* Ends the registration made under path; 0 also when there is none. */
DEBUG_API uint32_t debug_cleanup(const char *path);
/* Hands a late event-manager handle to the library. */
DEBUG_API uint32_t debug_dll_hook(uint64_t evh);
DEBUG_API void debug_get_snapshot(void);

/* Event-manager switches: which event-manager handle the library's
 * registrations use, and when they first connect. Each stores the handle
 * and answers the address of the word it set.
 *  - debug_events_evh(h): every later registration uses h instead of the
 *    handle its caller passes (h 0: callers' handles again).
 *  - debug_defer_connect(h): as debug_events_evh(h) unless a handle is set
 *    already, and every later registration skips its first connect attempt
 *    (it connects when the event manager runs its retry).
 *  - debug_defer_connect_without_override(h): registrations skip their first
 *    connect attempt; the callers' handles are used unchanged.
 * A registration without any handle (evh 0 and none set) waits on the
 * pending list, registered directly on a shared sysdb connection, until
 * debug_dll_hook hands the library a handle. */
DEBUG_API uint64_t *debug_events_evh(uint64_t evh);
DEBUG_API uint64_t *debug_defer_connect(uint64_t evh);
DEBUG_API uint64_t *debug_defer_connect_without_override(uint64_t evh);
/* Turns on the library's trace messages (severity 6). */
DEBUG_API void debug_libdebug(void);
/* Three names of one function that does nothing. */
DEBUG_API void debug_process_pending_event(void);
DEBUG_API void debug_process_pending_event_async(void);
DEBUG_API void debug_process_pending_event_signal(void);

/* The library's own generic flag, registered by the library itself. The
 * library's other exported state is declared in libdebug/debug_private.h. */
DEBUG_API extern debug_event debug_generic_event;

#ifdef __cplusplus
}
#endif

#endif
