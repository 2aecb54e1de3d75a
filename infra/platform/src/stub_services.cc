// Placeholder bodies until the service is written; delete this file then.
#include <stdarg.h>
#include <stdio.h>
#include "platform/platform.h"
#include "platform/test/fault.h"
#include "platform/test/event_ctl.h"
#include "platform/test/syslog_ctl.h"
#include "platform/test/proc_ctl.h"

#pragma GCC diagnostic ignored "-Wunused-parameter"

extern "C" {

// Answers handle 0, as event_manager_handle does below; no state is allocated, so destroy has
// nothing to release.
PLAT_API uint64_t event_manager_create(void) { return 0; }
PLAT_API void event_manager_destroy(uint64_t evh) {  }
// Returns at once instead of blocking in a loop.
PLAT_API int event_manager_run(uint64_t evh) { return -1; }
// timeout_ms is not waited out, so a caller that repeats this call until it succeeds spins.
PLAT_API int event_manager_run_once(uint64_t evh, int timeout_ms) { return -1; }
PLAT_API void event_manager_stop(uint64_t evh) {  }
// fn is neither queued nor run, so whatever arg points to remains the caller's to release. The
// same fixed code is the answer of the other uint32_t calls here.
PLAT_API uint32_t event_manager_post(uint64_t evh, void (*fn)(void *), void *arg) { return 0x80810200u; }
PLAT_API uint64_t event_manager_handle(uint64_t evh) { return 0; }
PLAT_API void event_manager_set_default(uint64_t evh) {  }
PLAT_API int event_manager_in_loop(uint64_t evh) { return -1; }
PLAT_API uint32_t event_manager_add_fd(uint64_t evh, int fd, uint32_t events, void (*fn)(int fd, uint32_t revents, void *ctx), void *ctx) { return 0x80810200u; }
PLAT_API uint32_t event_manager_remove_fd(uint64_t evh, int fd) { return 0x80810200u; }
// *id is not written, so the caller must not read it unless it set a value beforehand.
PLAT_API uint32_t event_manager_add_timer(uint64_t evh, uint32_t delay_ms, uint32_t period_ms, void (*fn)(void *ctx), void *ctx, uint32_t *id) { return 0x80810200u; }
PLAT_API uint32_t event_manager_cancel_timer(uint64_t evh, uint32_t id) { return 0x80810200u; }
// connect is not called and *conn keeps its previous content.
PLAT_API uint32_t event_conn_create(uint64_t *conn, uint64_t evh, int32_t (*connect)(void *ctx), void *ctx, uint32_t mode) { return 0x80810200u; }
PLAT_API uint32_t event_conn_notify(uint64_t conn, uint32_t events, void (*fn)(uint64_t conn, uint32_t event, void *ctx)) { return 0x80810200u; }
PLAT_API uint32_t event_conn_open(uint64_t conn) { return 0x80810200u; }
PLAT_API uint32_t event_conn_destroy(uint64_t conn) { return 0x80810200u; }
PLAT_API void event_conn_report_loss(int32_t coid) {  }
// The one body here that does work: it formats to stderr, whatever the severity, and adds a
// newline (character 10). The result is vfprintf's, so the newline is not counted: "id %d" with 7
// prints "id 7" and returns 4. va_end must come before the return, once vfprintf has consumed ap.
PLAT_API int vo_syslog(int severity, const char *fmt, ...) { va_list ap; va_start(ap, fmt); int n = vfprintf(stderr, fmt, ap); va_end(ap); fputc(10, stderr); return n; }
// Unlike vo_syslog, this prints nothing and leaves ap unread; va_end is still the caller's duty.
PLAT_API int vvo_syslog(int severity, const char *fmt, va_list ap) { return -1; }
PLAT_API int rsyslog(int severity, const char *text) { return -1; }
PLAT_API int evsyslog(syslog_record *record, const char *fmt, va_list ap) { return -1; }
PLAT_API int syslog_set_sink(int kind, const char *path) { return -1; }
// fn and ctx are not kept, so the sink receives no lines.
PLAT_API uint32_t syslog_add_tty_sink(syslog_tty_sink_fn fn, void *ctx) { return 0x80810200u; }
PLAT_API void syslog_remove_tty_sink(uint32_t id) {  }
// proc.cc defines this C name too, with a body that reads /proc, and likewise the two sysmgr
// getters, platform_get_type and proc_test_set_name. Here buf is left unwritten, without even a
// terminator.
PLAT_API uint32_t procfs_get_name(int32_t pid, char *buf, uint32_t size) { return 0x80810200u; }
PLAT_API uint32_t sysmgr_get_job_id(uint32_t *job_id) { return 0x80810200u; }
PLAT_API uint32_t sysmgr_get_respawn_count(uint32_t *count) { return 0x80810200u; }
PLAT_API uint32_t platform_get_type(void) { return 0x80810200u; }
// dst is not touched: it gets no terminator, so a buffer that was uninitialised before the call
// still is afterwards.
PLAT_API size_t sstrncpy(char *dst, const char *src, size_t size) { return 0; }
PLAT_API size_t sstrncat(char *dst, const char *src, size_t size) { return 0; }
PLAT_API uint32_t vo_inet_addr(const char *text) { return 0x80810200u; }
// Returns null rather than buf, so the result cannot go straight to a %s.
PLAT_API char * inet_ntoa_r(uint32_t addr, char *buf, size_t size) { return nullptr; }
PLAT_API void ptd_set_mutex_block(void *mutex, const char *name, uint32_t line) {  }
PLAT_API void ptd_unset_mutex_block(void) {  }
// slots is left unfilled, and -1 must not be used as a number of entries.
PLAT_API int traceback_v2(uint64_t *slots, int count) { return -1; }
PLAT_API int __in_dlclose(void) { return -1; }
PLAT_API uint32_t verr_register_dll(uint32_t component, const char *file) { return 0x80810200u; }
// Null for every code; a caller that prints the text has to test for it first.
PLAT_API const char * verr_strerror(uint32_t code) { return nullptr; }
PLAT_API uint32_t zor_errmsg(const zor_msg_rec *rec, int severity, ...) { return 0x80810200u; }
// Arms nothing. fault.cc defines this name and the other plat_fault and plat_call_count functions
// with working bodies, built on its registry of calls.
PLAT_API void plat_fault_fail(const char *call, uint32_t nth, uint32_t code) {  }
PLAT_API void plat_fault_answer(const char *call, uint32_t nth, uint32_t code) {  }
PLAT_API void plat_fault_fail_always(const char *call, uint32_t code) {  }
PLAT_API void plat_fault_clear(void) {  }
// A constant, not a tally: the difference between two readings is 0 however many calls were made.
PLAT_API uint32_t plat_call_count(const char *call) { return 0x80810200u; }
PLAT_API void plat_call_count_reset(void) {  }
PLAT_API void event_test_set_backoff(uint32_t min_ms, uint32_t max_ms) {  }
PLAT_API uint32_t event_test_conn_count(void) { return 0x80810200u; }
PLAT_API uint32_t event_test_connect_calls(uint64_t conn) { return 0x80810200u; }
PLAT_API int event_test_conn_is_up(uint64_t conn) { return -1; }
PLAT_API void syslog_test_capture_log(int on) {  }
PLAT_API uint32_t syslog_test_log_count(void) { return 0x80810200u; }
// *severity is not written, even when the pointer is given.
PLAT_API const char * syslog_test_log_line(uint32_t i, int *severity) { return nullptr; }
PLAT_API int syslog_test_log_find(const char *text) { return -1; }
PLAT_API uint32_t syslog_test_log_count_matching(const char *text) { return 0x80810200u; }
PLAT_API void syslog_test_log_clear(void) {  }
PLAT_API void syslog_test_capture_tty(int on) {  }
PLAT_API uint32_t syslog_test_tty_count(void) { return 0x80810200u; }
// *out stays as the caller left it, so its fields hold no record after the -1.
PLAT_API int syslog_test_tty_get(uint32_t i, syslog_test_tty_rec *out) { return -1; }
PLAT_API uint32_t syslog_test_tty_lines_for(const char *tty) { return 0x80810200u; }
PLAT_API void syslog_test_tty_clear(void) {  }
PLAT_API void syslog_test_discard_tty(int on) {  }
PLAT_API void proc_test_set_name(const char *path) {  }
PLAT_API void ptd_test_reset(void) {  }
// This and the unset count are constants too, unaffected by ptd_set_mutex_block,
// ptd_unset_mutex_block or ptd_test_reset.
PLAT_API uint32_t ptd_test_set_count(void) { return 0x80810200u; }
PLAT_API uint32_t ptd_test_unset_count(void) { return 0x80810200u; }
PLAT_API const char * ptd_test_last_name(uint32_t *line) { return nullptr; }

}
