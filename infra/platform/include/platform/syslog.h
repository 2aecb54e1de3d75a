/* System log and debug-text delivery.
 *
 * vo_syslog writes one line per message to the process's log sink: standard
 * error by default; PLATFORM_LOG=stderr|syslog|none|file:PATH chooses another
 * (read at first use, or set with syslog_set_sink).
 *
 * evsyslog and rsyslog hand debug text to the terminal router, which gives
 * each line to every registered terminal sink, once per terminal named in the
 * record. Without any registered sink, lines go to the live monitor of each
 * terminal and the machine's debug log (platform/tty_monitor.h), and also to
 * one file per terminal in $PLATFORM_TTY_DIR when that is set (terminal names
 * validated: letters, digits, '_', '-', '.', at most 31 characters, not "."
 * or ".."), else to standard output as "<tty>: <text>" when
 * $PLATFORM_TTY_STDOUT is set (and not "0").
 */
#ifndef PLATFORM_SYSLOG_H
#define PLATFORM_SYSLOG_H

#include <stdint.h>
#include <stddef.h>
#include <stdarg.h>

#include "platform/export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The 416-byte record of evsyslog; fields at bytes 48, 116 and 164. */
typedef struct syslog_record {
    uint8_t reserved0[48];
    char tag[68];          /* byte 48: NUL-terminated tag */
    int32_t severity;      /* byte 116 */
    uint8_t reserved1[44];
    char ttys[252];        /* byte 164: terminal names separated by single spaces */
} syslog_record;

#define SYSLOG_RECORD_SIZE 416u

/* Returns the number of characters written, or -1 (null format, severity
 * outside 0..7). A message longer than a line buffer is kept whole. */
PLAT_API int vo_syslog(int severity, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
PLAT_API int vvo_syslog(int severity, const char *fmt, va_list ap);
/* Logs already formatted text; no character of it is interpreted. It goes to
 * the log sink and to the router with no terminal (tty NULL). 0 or -1 (null
 * text, severity outside 0..7). */
PLAT_API int rsyslog(int severity, const char *text);
/* Formats and delivers to each terminal of record->ttys; 0 or -1 (null
 * record or format). The tag and terminal fields are read within their
 * widths even when not terminated. A refused terminal name (see above) is
 * reported through vo_syslog and its line dropped. */
PLAT_API int evsyslog(syslog_record *record, const char *fmt, va_list ap);

/* Log sinks for vo_syslog. */
#define SYSLOG_SINK_STDERR 0
#define SYSLOG_SINK_SYSLOG 1
#define SYSLOG_SINK_FILE   2
#define SYSLOG_SINK_NONE   3
/* 0, or -1 for a bad kind or a file that cannot be opened (sink unchanged). */
PLAT_API int syslog_set_sink(int kind, const char *path);

/* One delivered debug line, for terminal sinks. */
typedef struct syslog_tty_line {
    const char *tag;       /* "DEBUGGIN" from the library's record, "" on the rsyslog road */
    int severity;
    const char *tty;       /* one terminal name; NULL on the rsyslog road */
    const char *text;      /* formatted text, as given (no newline added) */
    uint32_t road;         /* SYSLOG_ROAD_EVSYSLOG or SYSLOG_ROAD_RSYSLOG */
} syslog_tty_line;

#define SYSLOG_ROAD_EVSYSLOG 1u
#define SYSLOG_ROAD_RSYSLOG  2u

typedef void (*syslog_tty_sink_fn)(const syslog_tty_line *line, void *ctx);
/* Sinks run on the thread that prints, outside any lock of the router; an
 * id > 0, or 0 when no room (at most 16 sinks). */
PLAT_API uint32_t syslog_add_tty_sink(syslog_tty_sink_fn fn, void *ctx);
/* After it returns the sink is not called again (waits for calls in flight). */
PLAT_API void syslog_remove_tty_sink(uint32_t id);

#ifdef __cplusplus
}
#endif

#endif
