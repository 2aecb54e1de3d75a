// The library's one allocation choke point. Records are plain C allocations
// (callers free texts with free()); tests can fail the nth allocation
// (test_hooks.h).
#ifndef DEBUG_SRC_ALLOC_H
#define DEBUG_SRC_ALLOC_H

#include <stddef.h>
#include <stdint.h>

namespace dbg {

void *alloc_zeroed(size_t size);            // calloc(1, size)
void *alloc_bytes(size_t size);             // malloc(size)
char *alloc_strdup(const char *s);          // strdup; NULL for NULL
char *alloc_strndup(const char *s, size_t n);
void *alloc_resize(void *p, size_t size);   // realloc; p unchanged on failure

// Typed zeroed record.
template <class T>
inline T *alloc_record() {
    return static_cast<T *>(alloc_zeroed(sizeof(T)));
}

}  // namespace dbg

#endif
