/* The test controls that libplatform_testctl forwards into libplatform.
 *
 * libplatform keeps its test controls (the headers in platform/test/) hidden, so that a
 * production process cannot arm a fault or reset the sysdb by name. The one
 * name it exports for them is the table below (platform_testctl_calls); the
 * test-only library libplatform_testctl exports each control under its C name
 * and calls through the table. Every control declared with PLAT_TESTCTL_API
 * has one line here: X(result type, name, (parameters), (arguments)).
 */
#ifndef PLATFORM_TESTCTL_CALLS_H
#define PLATFORM_TESTCTL_CALLS_H

#include <stdint.h>

#include "platform/test/event_ctl.h"
#include "platform/test/fault.h"
#include "platform/test/proc_ctl.h"
#include "platform/test/sysdb_ctl.h"
#include "platform/test/syslog_ctl.h"

/* The list of controls is written once and expanded wherever a matching piece of code is needed.
   Here it yields the members of a struct of function pointers, and in testctl_calls.cc it yields
   the addresses that fill the one constant instance of that struct. Because both expansions walk
   the same list, the nth address lands in the nth member without anyone keeping two orders in
   step. A call through the table is then a plain indirect call, with the member named like the
   function it points to. The callback type comes first because the entry for sysdb_test_foreach
   uses it. */
typedef void (*platform_testctl_item_fn)(const char *path, uint32_t data_type, const void *value,
                                         uint32_t length, void *ctx);

/* Each entry needs all four arguments, and the parentheses around the last two keep their commas
   from splitting them: (call, nth, code) counts as one argument. A control without parameters is
   written (void), (). The result and parameter types must match the header's declaration, or the
   address of the function will not initialise its member. The last column is not used by either
   expansion, so a wrong name or order there goes unnoticed by them. Inserting, removing or moving
   an entry shifts the members after it, so code built with an older list would call the wrong
   control. */
#define PLATFORM_TESTCTL_CALLS(X)                                                              \
    X(void, event_test_set_backoff, (uint32_t min_ms, uint32_t max_ms), (min_ms, max_ms))      \
    X(uint32_t, event_test_conn_count, (void), ())                                             \
    X(uint32_t, event_test_connect_calls, (uint64_t conn), (conn))                             \
    X(int, event_test_conn_is_up, (uint64_t conn), (conn))                                     \
    X(void, plat_fault_fail, (const char *call, uint32_t nth, uint32_t code), (call, nth, code)) \
    X(void, plat_fault_answer, (const char *call, uint32_t nth, uint32_t code),                \
      (call, nth, code))                                                                       \
    X(void, plat_fault_fail_always, (const char *call, uint32_t code), (call, code))           \
    X(void, plat_fault_clear, (void), ())                                                      \
    X(uint32_t, plat_call_count, (const char *call), (call))                                   \
    X(void, plat_call_count_reset, (void), ())                                                 \
    X(void, proc_test_set_name, (const char *path), (path))                                    \
    X(void, ptd_test_reset, (void), ())                                                        \
    X(uint32_t, ptd_test_set_count, (void), ())                                                \
    X(uint32_t, ptd_test_unset_count, (void), ())                                              \
    X(const char *, ptd_test_last_name, (uint32_t * line), (line))                             \
    X(uint32_t, ptd_test_waiting, (void), ())                                                  \
    X(void, sysdb_test_reset, (void), ())                                                      \
    X(uint32_t, sysdb_test_break_connection, (uint64_t conn), (conn))                          \
    X(uint32_t, sysdb_test_break_all, (void), ())                                              \
    X(void, sysdb_test_store_lost, (void), ())                                                 \
    X(uint32_t, sysdb_test_release_owned, (void), ())                                          \
    X(uint32_t, sysdb_test_count, (const char *prefix), (prefix))                              \
    X(void, sysdb_test_foreach, (const char *prefix, platform_testctl_item_fn fn, void *ctx),  \
      (prefix, fn, ctx))                                                                       \
    X(uint32_t, sysdb_test_conn_count, (void), ())                                             \
    X(uint32_t, sysdb_test_registration_count, (void), ())                                     \
    X(void, sysdb_test_flush, (void), ())                                                      \
    X(void, syslog_test_capture_log, (int on), (on))                                           \
    X(uint32_t, syslog_test_log_count, (void), ())                                             \
    X(const char *, syslog_test_log_line, (uint32_t i, int *severity), (i, severity))          \
    X(int, syslog_test_log_find, (const char *text), (text))                                   \
    X(uint32_t, syslog_test_log_count_matching, (const char *text), (text))                    \
    X(void, syslog_test_log_clear, (void), ())                                                 \
    X(void, syslog_test_capture_tty, (int on), (on))                                           \
    X(uint32_t, syslog_test_tty_count, (void), ())                                             \
    X(int, syslog_test_tty_get, (uint32_t i, syslog_test_tty_rec * out), (i, out))             \
    X(uint32_t, syslog_test_tty_lines_for, (const char *tty), (tty))                           \
    X(void, syslog_test_tty_clear, (void), ())                                                 \
    X(void, syslog_test_discard_tty, (int on), (on))

/* One pointer per control, in the order of the list. */
typedef struct platform_testctl_table {
/* The parentheses around *name make this a pointer member; without them it would declare a
   function. For example, the entry for event_test_connect_calls becomes
   uint32_t(*event_test_connect_calls)(uint64_t conn); */
#define PLATFORM_TESTCTL_MEMBER(ret, name, params, args) ret(*name) params;
    /* No semicolon follows, since each expanded entry ends with its own. The table is filled by
       position, so neighbours of the same type, such as ptd_test_set_count and
       ptd_test_unset_count, could be swapped without a compile error if this were a separate list. */
    PLATFORM_TESTCTL_CALLS(PLATFORM_TESTCTL_MEMBER)
#undef PLATFORM_TESTCTL_MEMBER
} platform_testctl_table;

#ifdef __cplusplus
extern "C" {
#endif
/* Filled by libplatform; read only by libplatform_testctl. */
PLAT_API extern const platform_testctl_table platform_testctl_calls;
#ifdef __cplusplus
}
#endif

#endif
