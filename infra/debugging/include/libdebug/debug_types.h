/* Records and callback types shared by every libdebug caller. */
#ifndef DEBUG_TYPES_H
#define DEBUG_TYPES_H

#include <stdint.h>
#include <stddef.h>
#include <pthread.h>

#include "libdebug/export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One bit per terminal known to the process. */
typedef uint32_t ttylist;

/* Value-type codes. They name the type of a request's value and of the data a
 * caller checks against, and, ORed into debug_event.flags, the types of value
 * a flag accepts from an operator:
 *  - BOOLEAN alone: the flag is on or off per terminal. An operator setting
 *    that carries a number on such a flag makes a boolean request all the
 *    same (checks never compare the number); a flag that accepts BOOLEAN
 *    and UINT32 takes the number 1 as "on" and any other as a UINT32 value.
 *  - UINT32, UINT64, STRING, STRING2, IPADDR, HANDLE: the operator names a
 *    value, and the flag is on for that terminal only when the data a check
 *    gives matches it (see debug_checkflag in debug_print.h).
 *  - BOOLEAN together with HANDLE, IPADDR or STRING2 also asks, at
 *    registration, for the standard "interface", "ipaddr" or "username"
 *    condition (see debug_condition.h).
 * A setting of a type the flag does not accept is refused (0xa1630800). */
#define DEBUG_TYPE_BOOLEAN 0x01u
#define DEBUG_TYPE_UINT32  0x02u
#define DEBUG_TYPE_HANDLE  0x04u
#define DEBUG_TYPE_STRING  0x08u
#define DEBUG_TYPE_UINT64  0x10u
#define DEBUG_TYPE_IPADDR  0x20u
#define DEBUG_TYPE_STRING2 0x40u
#define DEBUG_TYPE_MASK    0x7fu

/* Other bits of debug_event.flags. */
#define DEBUG_FLAG_DEBUG_ALL 0x1000u /* takes part in "debug all" (with BOOLEAN) */
#define DEBUG_FLAG_SYSLOG    0x2000u /* prints through the system log (static events only) */

/* Operations of request and condition callbacks and of the setters. */
#define DEBUG_OP_ADD    1u
#define DEBUG_OP_REMOVE 2u

typedef struct debug_event debug_event;
typedef struct debug_request debug_request;
typedef struct reginfo reginfo;                       /* opaque */
typedef struct debug_condition debug_condition;       /* opaque */
typedef struct debug_attached_condition debug_attached_condition; /* opaque */

typedef uint32_t (*debug_request_callback)(uint32_t operation, debug_event *event,
                                           debug_request *request);
typedef uint32_t (*debug_condition_callback)(uint32_t operation, debug_condition *cond,
                                             void *value_cell, uint32_t type, uint32_t *tty_bit,
                                             uint64_t *app_data);
typedef uint32_t (*debug_filter_fn)(void *value, uint32_t type, void *data, uint32_t data_type,
                                    uint64_t app_reference);
typedef uint32_t (*debug_compare_fn)(debug_request *request, void *data);

/* One named debug flag, owned by the process (usually static). */
struct debug_event {
    debug_event *next;          /* next event of the registration's chain */
    debug_request *requests;    /* the operators' settings of this flag */
    uint64_t user_data;
    uint64_t syslog_level;      /* severity on the system-log road */
    const char *name;           /* not copied: must outlive the event */
    pthread_mutex_t lock;
    uint32_t flags;             /* DEBUG_TYPE_* bits, DEBUG_FLAG_* bits */
    struct reginfo *reginfo;    /* owning registration ("struct": the member has the type's name) */
};

/* A request's value: numbers copied, strings owned. */
typedef union debug_value {
    uint32_t u32;
    uint64_t u64;
    uint8_t bytes[8];
    char *str;
} debug_value;

/* One operator setting of one flag for one terminal. */
struct debug_request {
    debug_request *next;
    debug_request **owner_slot;       /* set to NULL when the request is freed */
    char tty[32];
    uint32_t type;                    /* one DEBUG_TYPE_* code */
    debug_value value;
    debug_compare_fn compare;
    debug_filter_fn filter;
    uint64_t app_reference;           /* handed to the filter */
    uint32_t tty_bit;
    debug_attached_condition *conditions;
    uint32_t publish;                 /* state still to be written to the sysdb */
};

#if defined(PTHREAD_ERRORCHECK_MUTEX_INITIALIZER_NP)
#define DEBUG_EVENT_MUTEX_INITIALIZER PTHREAD_ERRORCHECK_MUTEX_INITIALIZER_NP
#else
#define DEBUG_EVENT_MUTEX_INITIALIZER PTHREAD_MUTEX_INITIALIZER
#endif

/* Static initialiser of an event, as the library's own generic event:
 * static debug_event ev = DEBUG_EVENT_INIT("adjacency", DEBUG_TYPE_BOOLEAN); */
#define DEBUG_EVENT_INIT(event_name, event_flags) \
    { NULL, NULL, 0, 7, (event_name), DEBUG_EVENT_MUTEX_INITIALIZER, (event_flags), NULL }

/* Inline test of the hot path: 0 when no terminal can want this event, so the
 * caller may skip debug_checkflag/buginf and the evaluation of its arguments.
 * A relaxed read of one pointer: no lock, nothing written. */
static inline int debug_event_active(const debug_event *ev)
{
#if defined(__GNUC__)
    return ev != NULL && __atomic_load_n(&ev->requests, __ATOMIC_RELAXED) != NULL;
#else
    return ev != NULL && ev->requests != NULL;
#endif
}

#ifdef __cplusplus
}
#endif

#endif
