/* Live monitors of terminal debug output.
 *
 * The processes of one machine hand each debug line to the live monitor of
 * every terminal it names, and append it to the machine's debug log. Both
 * live in the runtime directory:
 *   $PLATFORM_RUNTIME_DIR, else $XDG_RUNTIME_DIR/libdebug, else
 *   /tmp/libdebug-<uid>;
 * it and its tty/ subdirectory are created owner-only (0700) and refused
 * unless they are directories owned by the user that neither group nor
 * others may write.
 *
 *   <rundir>/tty/<name>.sock   a monitor's socket (SOCK_SEQPACKET)
 *   <rundir>/tty/<name>.lock   held (flock) by the terminal's one monitor
 *   <rundir>/debug.log         the debug log, moved to debug.log.1 once it
 *                              reaches its limit ($PLATFORM_DEBUG_LOG_MAX
 *                              bytes, default 1 MiB; 0: no debug log)
 *
 * Processes never wait for a monitor: a line that a monitor is too slow to
 * take is counted by the sending process, which sends a notice with the
 * count (TTY_MONITOR_DROPPED) as soon as the monitor takes lines again, and
 * writes the count to the debug log.
 *
 * A line is one line wherever it shows: its text holds no line end and no
 * control byte but tab (they are shown as \n, \r, \xHH), so that no text
 * can pass for a line of another process. A monitor takes at most
 * TTY_MONITOR_PER_PROCESS connections from one process and
 * TTY_MONITOR_SENDERS_MAX in all, refuses the others and says so in its
 * feed (TTY_MONITOR_REFUSED).
 *
 * Across nodes (PLATFORM_TTY_FEED=on in the monitor and the processes): a
 * monitor also serves its terminal to other nodes over gRPC at
 * PLATFORM_TTY_FEED_ADDR (host:port, default 0.0.0.0:0) and announces
 * itself in the sysdb under /platform/tty_monitor/<name> (an item of its
 * own: it vanishes with the monitor); one monitor per terminal in the whole
 * system (EBUSY otherwise). A process whose node (PLATFORM_NODE, else the
 * host name) or runtime directory differs from the announcement's queues
 * the terminal's lines and sends them from its own thread; drops are
 * counted and told as on one machine. With SYSDB_TLS_CA (and _CERT, _KEY,
 * as for the etcd store) the feed is TLS with client certificates.
 *
 * Terminal names: letters, digits, '_', '-', '.', at most TTY_MONITOR_NAME_MAX
 * characters, not "." or "..", and holding no marker of item names
 * ("__TTY__", "__RACK__", "__PROC__", "__JID__", "__SENDER__").
 *
 * Functions answering int give 0 or a positive errno value:
 *   EINVAL        bad terminal name or null pointer
 *   EBUSY         the terminal has a live monitor already
 *   ENOTDIR/EPERM the runtime directory (or tty/) is no directory, or not
 *                 owned by the user, or writable by group or others
 *   ENAMETOOLONG  a path does not fit a socket address or the buffer
 *   others        from the system call that failed
 */
#ifndef PLATFORM_TTY_MONITOR_H
#define PLATFORM_TTY_MONITOR_H

#include <stdint.h>
#include <stddef.h>

#include "platform/export.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TTY_MONITOR_NAME_MAX 31u
/* Longest node name ($PLATFORM_NODE, else the host name) a line carries. */
#define TTY_MONITOR_NODE_MAX 63u
/* Longest text of one line; longer text is cut. */
#define TTY_MONITOR_TEXT_MAX 4000u

/* 1 when name may be used as a terminal name (and so in a path). */
PLAT_API int tty_name_valid(const char *name);

/* The runtime directory, created and checked as above. */
PLAT_API int tty_runtime_dir(char *buf, size_t size);

#define TTY_MONITOR_LINE    1u /* one debug line */
#define TTY_MONITOR_DROPPED 2u /* count lines of that process were dropped */
/* The monitor refused count connections (from one process, at most
 * TTY_MONITOR_PER_PROCESS; in all, at most TTY_MONITOR_SENDERS_MAX): pid is
 * the last refused, text says why. */
#define TTY_MONITOR_REFUSED 3u
#define TTY_MONITOR_PER_PROCESS 4u
#define TTY_MONITOR_SENDERS_MAX 512u

typedef struct tty_monitor_msg {
    uint32_t kind;         /* TTY_MONITOR_LINE, _DROPPED or _REFUSED */
    int32_t pid;           /* the sending process */
    int32_t severity;
    uint64_t count;        /* _DROPPED: lines lost before this notice; _REFUSED: connections */
    int64_t time_ns;       /* when the line was made: ns since the epoch (UTC) */
    char node[TTY_MONITOR_NODE_MAX + 1]; /* the sender's node */
    char proc[64];         /* the sender's short name */
    char tag[16];
    uint32_t text_len;
    char text[TTY_MONITOR_TEXT_MAX + 1]; /* NUL-terminated, one line: no line end, and
                                          * control bytes but tab shown as \n, \r, \xHH */
} tty_monitor_msg;

typedef struct tty_monitor tty_monitor;

/* Becomes the live monitor of terminal tty. */
PLAT_API int tty_monitor_open(const char *tty, tty_monitor **out);
/* Readable when tty_monitor_read has work (for poll beside other fds). */
PLAT_API int tty_monitor_fd(const tty_monitor *m);
/* Waits at most timeout_ms (-1: no limit) for one message: 1 and *msg, 0
 * when none came in time, or a negative errno value (-EINTR when a signal
 * interrupted the wait). */
PLAT_API int tty_monitor_read(tty_monitor *m, tty_monitor_msg *msg, int timeout_ms);
/* Number of processes connected now. */
PLAT_API uint32_t tty_monitor_senders(const tty_monitor *m);
/* Stops monitoring: the socket goes, the terminal is free again. */
PLAT_API void tty_monitor_close(tty_monitor *m);

#ifdef __cplusplus
}
#endif

#endif
