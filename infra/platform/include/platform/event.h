/* Event manager and event connections.
 *
 * An event manager is one loop: posted work, file descriptors and timers,
 * run by whichever thread calls event_manager_run or _run_once. Handles are
 * opaque 64-bit values, 0 meaning none.
 *
 * Bad input: null pointer, zero handle or bad mode gives EVENT_ERR_INVALID_ARG;
 * a handle that names nothing (destroyed, never made) gives EVENT_ERR_UNKNOWN.
 */
#ifndef PLATFORM_EVENT_H
#define PLATFORM_EVENT_H

#include <stdint.h>
#include <stddef.h>

#include "platform/export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Event code of a lost connection, for event_conn_notify. */
#define EVENT_CONN_LOST 0x2000u

/* File-descriptor interest and readiness bits. */
#define EVENT_FD_READ  0x1u
#define EVENT_FD_WRITE 0x2u
#define EVENT_FD_ERROR 0x4u

PLAT_API uint64_t event_manager_create(void);          /* 0 on failure */
/* Destroys a loop; pending work is dropped and the handle is unknown at
 * once. Meant for a loop that no thread runs; a run still going (the loop's
 * own callback destroying it, say) returns after the callback. */
PLAT_API void event_manager_destroy(uint64_t evh);
/* Runs until event_manager_stop; 0, or -1 for an unknown handle or a loop
 * that some run (on any thread, this one included) already runs. */
PLAT_API int event_manager_run(uint64_t evh);
/* Waits at most timeout_ms (-1 = no limit, 0 = poll) for work, runs what is
 * ready; returns the number of callbacks run, or -1 as for _run. */
PLAT_API int event_manager_run_once(uint64_t evh, int timeout_ms);
/* Any thread. The stop holds until a run sees it: a stop that comes before
 * event_manager_run makes that run return at once. */
PLAT_API void event_manager_stop(uint64_t evh);
/* Queues fn(arg) to run on the loop; any thread. */
PLAT_API uint32_t event_manager_post(uint64_t evh, void (*fn)(void *), void *arg);
/* evh when it is live, else the process default, else 0. */
PLAT_API uint64_t event_manager_handle(uint64_t evh);
PLAT_API void event_manager_set_default(uint64_t evh);
/* 1 when the calling thread is running evh's loop now. */
PLAT_API int event_manager_in_loop(uint64_t evh);

/* Watches fd (level-triggered); fn runs on the loop with the ready bits
 * (EVENT_FD_ERROR also for a hang-up). One watch per fd: a second answers
 * EVENT_ERR_STATE; an fd that cannot be watched, EVENT_ERR_INVALID_ARG.
 * Removing a watch, or cancelling a timer, on the loop's own thread means
 * no later call; from another thread a call already started may finish. */
PLAT_API uint32_t event_manager_add_fd(uint64_t evh, int fd, uint32_t events,
                                       void (*fn)(int fd, uint32_t revents, void *ctx), void *ctx);
PLAT_API uint32_t event_manager_remove_fd(uint64_t evh, int fd);
/* One-shot (period_ms 0) or periodic timer; *id names it for cancelling.
 * A one-shot timer that fired is gone (cancel answers EVENT_ERR_UNKNOWN). */
PLAT_API uint32_t event_manager_add_timer(uint64_t evh, uint32_t delay_ms, uint32_t period_ms,
                                          void (*fn)(void *ctx), void *ctx, uint32_t *id);
PLAT_API uint32_t event_manager_cancel_timer(uint64_t evh, uint32_t id);

/* Event connections. connect(ctx) runs on the loop and answers a connection
 * id (from sysdb_conn_to_coid) when up, or a negative value (-1) to be called
 * again after a back-off. The loss of that connection id calls the notify
 * handler with EVENT_CONN_LOST on the loop, then connect again at once. A
 * loss reported while connect runs counts for the id it then answers. mode
 * must be 2. The loop must outlive its connections' use: on a destroyed
 * loop nothing of them runs and open answers EVENT_ERR_STATE. */
PLAT_API uint32_t event_conn_create(uint64_t *conn, uint64_t evh, int32_t (*connect)(void *ctx),
                                    void *ctx, uint32_t mode);
/* events: EVENT_CONN_LOST (the only event); replaces an earlier handler. */
PLAT_API uint32_t event_conn_notify(uint64_t conn, uint32_t events,
                                    void (*fn)(uint64_t conn, uint32_t event, void *ctx));
/* Schedules the first connect on the loop (never calls it inline): 0.
 * Opening a connection that is already open or connecting answers
 * EVENT_CONN_OPEN_PENDING, which callers treat as success. */
PLAT_API uint32_t event_conn_open(uint64_t conn);
/* After 0, no callback of the connection runs or will run. From another
 * thread while one of its callbacks runs, waits for that callback (so the
 * caller must not hold a lock that the callback takes); from inside its own
 * callback, answers at once, and nothing of it runs after that callback. */
PLAT_API uint32_t event_conn_destroy(uint64_t conn);

/* Reports that the connection with this connection id broke. Called by the
 * sysdb when a connection is lost; any thread. */
PLAT_API void event_conn_report_loss(int32_t coid);

#ifdef __cplusplus
}
#endif

#endif
