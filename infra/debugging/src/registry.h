// Helpers shared by registration (registry.cc), teardown (teardown.cc) and
// the library frame (lifecycle.cc).
#ifndef DEBUG_SRC_REGISTRY_H
#define DEBUG_SRC_REGISTRY_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include "internal.h"

namespace dbg {

// Every registration path lives below this root.
inline constexpr char DEBUG_ROOT[] = ITEMNAME_DEBUG_ROOT;
inline constexpr size_t DEBUG_ROOT_LEN = sizeof(DEBUG_ROOT) - 1;
// Longest registration path, after normalisation.
inline constexpr size_t DEBUG_PATH_MAX = 255;

// The normalised form of a registration path: "/" appended unless it is
// there, then cut to DEBUG_PATH_MAX characters. Registration and teardown
// must agree on it, or a path would name two different records.
void normalise_path(const char *path, char (&out)[DEBUG_PATH_MAX + 1]);

// Initialises an event's lock as an error-checking mutex after clearing its
// storage; answers the POSIX error.
int init_event_mutex(pthread_mutex_t *m);

// Unload: frees the first record of a list (LIST_ACTIVE or LIST_PENDING),
// naming fn in lock messages. *found tells whether there was one; the
// result is the teardown's.
uint32_t free_first_registration(uint32_t list, const char *fn, bool *found);

}  // namespace dbg

#endif
