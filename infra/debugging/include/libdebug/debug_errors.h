/* Result codes of libdebug: unsigned 32-bit, 0 for success. Component 710
 * (bits 15-24 of each code); verr_strerror() gives the text of each once the
 * library has registered its texts at load. */
#ifndef DEBUG_ERRORS_H
#define DEBUG_ERRORS_H

#define DEBUG_OK                  0u

/* The codes. Their texts are in DEBUG_ERROR_TABLE below: a code added here
 * without a row there fails the library's error-table test. */
#define DEBUG_ERR_INVALID_ARG     0xa1630200u
#define DEBUG_ERR_LOCK            0xa1630400u /* low byte: errno for the write try-lock */
#define DEBUG_ERR_LOCK_BUSY       0xa1630410u
#define DEBUG_ERR_NOMEM           0xc1630600u
#define DEBUG_ERR_TYPE            0xa1630800u
#define DEBUG_INFO_DUPLICATE      0x41630a00u
#define DEBUG_INFO_NO_EVENT       0x41630c00u
#define DEBUG_INFO_REGISTERED     0x21630e00u /* passed unlogged by the generic registration */
#define DEBUG_INFO_REG_PENDING    0x21631000u /* passed unlogged by the generic registration */
#define DEBUG_ERR_EVENT_MUTEX     0xa1631200u
#define DEBUG_ERR_SYSDB           0xa1633e00u

/* Every code above with its text: X(name, text). The library registers these
 * texts with the platform's error registry at load; a caller may expand the
 * table for lists of its own, e.g. #define ROW(n, t) {n, #n, t},
 * (The codes stay plain macros: their values do not fit a C11 enumerator.) */
#define DEBUG_ERROR_TABLE(X)                                                                  \
    X(DEBUG_ERR_INVALID_ARG, "invalid argument or malformed input")                           \
    X(DEBUG_ERR_LOCK, "lock operation failed")                                                \
    X(DEBUG_ERR_LOCK_BUSY, "lock operation failed: lock held by another thread")              \
    X(DEBUG_ERR_NOMEM, "out of memory, or no free terminal slot")                             \
    X(DEBUG_ERR_TYPE, "value type not supported by the event, or value invalid for its type") \
    X(DEBUG_INFO_DUPLICATE, "an identical request is already present")                        \
    X(DEBUG_INFO_NO_EVENT, "no debug event matches the item")                                 \
    X(DEBUG_INFO_REGISTERED, "debug registration already made")                               \
    X(DEBUG_INFO_REG_PENDING, "debug registration pending")                                   \
    X(DEBUG_ERR_EVENT_MUTEX, "a debug event's mutex could not be initialised")                \
    X(DEBUG_ERR_SYSDB, "system database operation failed or tuple name malformed")

/* The component number of these codes in the error registry. */
#define DEBUG_COMPONENT           710u

#endif
