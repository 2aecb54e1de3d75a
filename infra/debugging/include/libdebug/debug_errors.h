/* Result codes of libdebug: unsigned 32-bit, 0 for success. Component 710;
 * verr_strerror() gives the text of each. */
#ifndef DEBUG_ERRORS_H
#define DEBUG_ERRORS_H

#define DEBUG_OK                  0u
#define DEBUG_ERR_INVALID_ARG     0xa1630200u /* invalid argument or malformed input */
#define DEBUG_ERR_LOCK            0xa1630400u /* lock operation failed (low byte: errno for trywrlock) */
#define DEBUG_ERR_LOCK_BUSY       0xa1630410u /* write try-lock: held by another thread */
#define DEBUG_ERR_NOMEM           0xc1630600u /* out of memory, or no free terminal slot */
#define DEBUG_ERR_TYPE            0xa1630800u /* value type not supported or value invalid */
#define DEBUG_INFO_DUPLICATE      0x41630a00u /* identical request already present */
#define DEBUG_INFO_NO_EVENT       0x41630c00u /* no debug event matches the item */
#define DEBUG_INFO_REGISTERED     0x21630e00u /* passed unlogged by the generic registration */
#define DEBUG_INFO_REG_PENDING    0x21631000u /* passed unlogged by the generic registration */
#define DEBUG_ERR_EVENT_MUTEX     0xa1631200u /* a debug event's mutex could not be initialised */
#define DEBUG_ERR_SYSDB           0xa1633e00u /* sysdb operation failed or tuple name malformed */

/* The component number of these codes in the error registry. */
#define DEBUG_COMPONENT           710u

#endif
