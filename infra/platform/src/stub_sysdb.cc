// Placeholder bodies until the service is written; delete this file then.
#include <stdarg.h>
#include "platform/platform.h"
#include "platform/test/sysdb_ctl.h"

#pragma GCC diagnostic ignored "-Wunused-parameter"

extern "C" {

// *conn is not written, so a caller has to check the result before passing the handle on to the
// other calls.
PLAT_API uint32_t _sysdb_bind(uint64_t *conn, const char *path, uint32_t flags) { return 0x80810200u; }
PLAT_API uint32_t _sysdb_unbind(uint64_t conn) { return 0x80810200u; }
PLAT_API uint32_t sysdb_conn_to_coid(uint64_t conn, int32_t *coid) { return 0x80810200u; }
// fn is not stored and no notification arrives later, so ctx need not outlive the call. *handle is
// left as it was.
PLAT_API uint32_t _sysdb_register_notification(uint64_t conn, const char *path, uint32_t events, uint32_t scope, sysdb_notify_fn fn, uint64_t evh, uint32_t reserved, void *ctx, uint32_t delivery, uint32_t *handle) { return 0x80810200u; }
PLAT_API uint32_t sysdb_notification_unregister(uint64_t conn, uint32_t handle) { return 0x80810200u; }
// value is not read or kept; a later sysdb_item_get answers the same code whatever was set.
PLAT_API uint32_t sysdb_item_set(uint64_t conn, const char *item, uint32_t data_type, const void *value, uint32_t length, uint32_t flags) { return 0x80810200u; }
PLAT_API uint32_t sysdb_item_delete(uint64_t conn, const char *item_or_pattern, uint32_t flags) { return 0x80810200u; }
// Neither *data_type, *length nor the value buffer is written, so none of them may be read after
// this answer.
PLAT_API uint32_t sysdb_item_get(uint64_t conn, const char *item, uint32_t *data_type, void *value, uint32_t size, uint32_t *length) { return 0x80810200u; }
// Null instead of a path; test it before opening or printing.
PLAT_API const char * sysdb_presence_file(void) { return nullptr; }
PLAT_API void sysdb_test_reset(void) {  }
PLAT_API uint32_t sysdb_test_break_connection(uint64_t conn) { return 0x80810200u; }
PLAT_API uint32_t sysdb_test_break_all(void) { return 0x80810200u; }
// The same constant for every prefix, so it says nothing about how many items exist.
PLAT_API uint32_t sysdb_test_count(const char *prefix) { return 0x80810200u; }
// fn is not called even once, so totals gathered through ctx keep their starting values.
PLAT_API void sysdb_test_foreach(const char *prefix, void (*fn)(const char *path, uint32_t data_type, const void *value, uint32_t length, void *ctx), void *ctx) {  }
PLAT_API uint32_t sysdb_test_conn_count(void) { return 0x80810200u; }
PLAT_API uint32_t sysdb_test_registration_count(void) { return 0x80810200u; }
PLAT_API void sysdb_test_flush(void) {  }

}
