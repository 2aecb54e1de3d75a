/* Error-code registry of the platform.
 *
 * Every result code is an unsigned 32-bit value, 0 for success. Codes of the
 * platform's own services are named here; other components (the debugging
 * library among them) register the texts of their codes at load with
 * verr_register_texts(). verr_strerror() gives a text for every code of both,
 * and "error 0x..." for any other.
 */
#ifndef PLATFORM_ERRORS_H
#define PLATFORM_ERRORS_H

#include <stdint.h>
#include <stddef.h>

#include "platform/export.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PLAT_OK 0u

/* sysdb client */
#define SYSDB_ERR_ABSENT        0x8081c200u /* system database not available */
#define SYSDB_ERR_INVALID_ARG   0x80810200u /* null pointer, bad flags or type */
#define SYSDB_ERR_UNKNOWN_CONN  0x80810400u /* no such connection (or unbound) */
#define SYSDB_ERR_PATH_TOO_LONG 0x80810600u /* path or item name over SYSDB_MAX_PATH */
#define SYSDB_ERR_BAD_LENGTH    0x80810800u /* value length wrong for its data type */
#define SYSDB_ERR_NOMEM         0x80810a00u /* out of memory */
#define SYSDB_ERR_CONN_LOST     0x80810c00u /* the connection was broken */
#define SYSDB_ERR_UNKNOWN_REG   0x80810e00u /* no such notification registration */
#define SYSDB_ERR_BACKEND       0x80811000u /* the store failed (I/O, corrupt file) */
#define SYSDB_ERR_RETRY         0x80811200u /* the store is busy or slow: try again */
#define SYSDB_NO_MATCH          0x40818600u /* delete matched nothing (informational) */

/* event manager and event connections */
#define EVENT_ERR_INVALID_ARG   0x21200200u /* null pointer, zero or bad mode */
#define EVENT_ERR_UNKNOWN       0x21200400u /* no such event manager or connection */
#define EVENT_ERR_NOMEM         0x21200600u /* out of memory */
#define EVENT_ERR_STATE         0x21200800u /* operation not allowed in this state */
#define EVENT_CONN_OPEN_PENDING 0x21200e00u /* open accepted, connect scheduled (success) */

/* process manager */
#define SYSMGR_ERR_NO_LAUNCHER  0x437d0a00u /* not started by a launcher */
#define SYSMGR_ERR_INVALID_ARG  0x437d0200u /* null pointer or zero size */
#define SYSMGR_ERR_NOT_FOUND    0x437d0400u /* no such process */
#define SYSMGR_ERR_BAD_VALUE    0x437d0600u /* launcher setting is not a number */
#define SYSMGR_ERR_TOO_SMALL    0x437d0800u /* buffer too small for the name */

/* error registry */
#define VERR_ERR_INVALID_ARG    0x40010200u /* null file name or zero component */
#define VERR_ERR_NOT_FOUND      0x40010400u /* message file not found */

/* The component field of a code: bits 15-24. */
#define VERR_COMPONENT_OF(code) (((uint32_t)(code) >> 15) & 0x3ffu)

/* Registers a component's message file. A component whose texts were
 * registered with verr_register_texts() needs no file (an empty name is
 * accepted); any other is accepted when the file name is non-empty. */
PLAT_API uint32_t verr_register_dll(uint32_t component, const char *file);

/* One code of a component and its text. */
typedef struct verr_text {
    uint32_t code;
    const char *text;
} verr_text;

/* Registers the texts of `count` codes of `component` (1..0x3ff); every code
 * must carry that component (VERR_COMPONENT_OF) and every text be non-NULL,
 * else nothing is registered and VERR_ERR_INVALID_ARG is returned. The texts
 * are copied: the table may go away after the call (a library that is
 * unloaded later). Registering a code again replaces its text. */
PLAT_API uint32_t verr_register_texts(uint32_t component, const verr_text *texts, size_t count);
/* Text of a code; never NULL. Unknown codes give "error 0x%08x" from a
 * thread-local buffer. */
PLAT_API const char *verr_strerror(uint32_t code);

/* Structured error message record. */
typedef struct zor_msg_rec {
    const char *facility;
    const char *category;
    const char *mnemonic;
    const char *text;      /* printf format of the message */
    uint32_t component;
} zor_msg_rec;

/* Formats rec->text with the arguments after severity and logs
 * "%FACILITY-%CATEGORY-%MNEMONIC: text" through vo_syslog. 0 or
 * VERR_ERR_INVALID_ARG for a null record. */
PLAT_API uint32_t zor_errmsg(const zor_msg_rec *rec, int severity, ...);

#ifdef __cplusplus
}
#endif

#endif
