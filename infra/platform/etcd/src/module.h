// The one call of the etcd store's shared object, looked up by name.
#ifndef PLATFORM_ETCD_MODULE_H
#define PLATFORM_ETCD_MODULE_H

#include <stddef.h>
#include <stdint.h>

#include "sysdb/legacy_backend.h"

// Changes whenever backend.h changes shape, so that a module of another
// build is refused rather than called.
#define PLATFORM_ETCD_ABI 1u
#define PLATFORM_ETCD_MODULE "libplatform_etcd.so"
#define PLATFORM_ETCD_ENTRY "platform_etcd_open"

// rest: the URL after "etcd:". 0 and *out, or an error code with the cause
// in why (NUL-terminated, cut to why_size).
extern "C" typedef uint32_t (*platform_etcd_open_fn)(uint32_t abi, const char *rest, size_t len,
                                                     sysdb::Listener *listener,
                                                     sysdb::LegacyBackend **out, char *why,
                                                     size_t why_size);

#endif
