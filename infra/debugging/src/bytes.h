// Numbers that callers hand over through pointers of any alignment.
#ifndef DEBUG_SRC_BYTES_H
#define DEBUG_SRC_BYTES_H

#include <stdint.h>
#include <string.h>

namespace dbg {

inline uint32_t read_u32(const void *p) {
    uint32_t v;
    memcpy(&v, p, sizeof v);
    return v;
}

inline uint64_t read_u64(const void *p) {
    uint64_t v;
    memcpy(&v, p, sizeof v);
    return v;
}

}  // namespace dbg

#endif
