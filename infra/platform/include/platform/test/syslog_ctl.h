/* Test control of the system log and the terminal router. */
#ifndef PLATFORM_TEST_SYSLOG_CTL_H
#define PLATFORM_TEST_SYSLOG_CTL_H

#include <stdint.h>

#include "platform/export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* While on, vo_syslog and rsyslog lines are kept here instead of written. */
PLAT_TESTCTL_API void syslog_test_capture_log(int on);
PLAT_TESTCTL_API uint32_t syslog_test_log_count(void);
/* Line i (without a trailing newline added by the sink) and its severity;
 * NULL past the end. Valid until the next clear. */
PLAT_TESTCTL_API const char *syslog_test_log_line(uint32_t i, int *severity);
/* Index of the first kept line containing text, or -1. */
PLAT_TESTCTL_API int syslog_test_log_find(const char *text);
/* Number of kept lines containing text. */
PLAT_TESTCTL_API uint32_t syslog_test_log_count_matching(const char *text);
PLAT_TESTCTL_API void syslog_test_log_clear(void);

/* One evsyslog or rsyslog call as the router received it. */
typedef struct syslog_test_tty_rec {
    char tag[68];
    int severity;
    char ttys[252];        /* the record's terminal field; "" on the rsyslog road */
    char text[4096];       /* formatted text, cut to fit */
    uint32_t road;         /* SYSLOG_ROAD_EVSYSLOG or SYSLOG_ROAD_RSYSLOG */
} syslog_test_tty_rec;

/* While on, every evsyslog/rsyslog call is kept (one record per call) and
 * still handed to registered sinks, but not to the default files/stdout. */
PLAT_TESTCTL_API void syslog_test_capture_tty(int on);
PLAT_TESTCTL_API uint32_t syslog_test_tty_count(void);
/* 0 and the record, or -1 past the end. */
PLAT_TESTCTL_API int syslog_test_tty_get(uint32_t i, syslog_test_tty_rec *out);
/* Number of lines delivered to terminal tty (counting each terminal of a
 * group separately) while the capture was on, since the last clear. */
PLAT_TESTCTL_API uint32_t syslog_test_tty_lines_for(const char *tty);
PLAT_TESTCTL_API void syslog_test_tty_clear(void);
/* While on, debug text is formatted and then dropped: nothing kept, no sink,
 * no file (a discarding terminal for benchmarks). rsyslog text is debug text
 * too: it does not reach the log either. */
PLAT_TESTCTL_API void syslog_test_discard_tty(int on);

#ifdef __cplusplus
}
#endif

#endif
