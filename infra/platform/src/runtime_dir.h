// The per-user runtime directory of the platform: one rule for every
// service that keeps files there (the terminal router's sockets and debug
// log, the default SQLite store).
#ifndef PLATFORM_SRC_RUNTIME_DIR_H
#define PLATFORM_SRC_RUNTIME_DIR_H

#include <stddef.h>

namespace plat {

// The directory's name, without creating it: $PLATFORM_RUNTIME_DIR, else
// $XDG_RUNTIME_DIR/libdebug, else /tmp/libdebug-<uid>, trailing slashes
// taken off. 0, EINVAL (not absolute) or ENAMETOOLONG.
int runtime_dir_name(char *buf, size_t size);

// 0 when path is (now) a directory of ours that only we may change: made
// owner-only when missing; ENOTDIR or EPERM when it is something else.
int private_dir(const char *path);

// The runtime directory named, created and checked, with its tty/
// subdirectory.
int runtime_dir_resolve(char *buf, size_t size);

// Opens, creating owner-only, a regular file of ours; -1 and errno.
int open_private_file(const char *path, int flags);

}  // namespace plat

#endif
