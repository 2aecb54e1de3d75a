/*
 * Picks the per-user directory from the environment or the effective uid, then creates it and
 * checks its owner and mode before use. runtime_dir_resolve chains the steps: name the directory,
 * check it, then check its tty subdirectory, stopping at the first error. The directory functions
 * return errno values directly, while open_private_file returns a descriptor or -1 with errno set.
 */
#include "runtime_dir.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace plat {

int runtime_dir_name(char *buf, size_t size) {
    if (buf == nullptr || size == 0) return EINVAL;
    const char *own = getenv("PLATFORM_RUNTIME_DIR");
    const char *xdg = getenv("XDG_RUNTIME_DIR");
    int n;
    if (own != nullptr && own[0] != '\0')
        n = snprintf(buf, size, "%s", own);
    else if (xdg != nullptr && xdg[0] != '\0')
        n = snprintf(buf, size, "%s/libdebug", xdg);
    else
        n = snprintf(buf, size, "/tmp/libdebug-%u", static_cast<unsigned>(geteuid()));
    // snprintf returns the full length wanted, so a value equal to size already means the
    // terminator displaced a character.
    if (n < 0 || static_cast<size_t>(n) >= size) return ENAMETOOLONG;
    size_t len = static_cast<size_t>(n);
    while (len > 1 && buf[len - 1] == '/') buf[--len] = '\0';
    return buf[0] == '/' ? 0 : EINVAL;
}

int private_dir(const char *path) {
    struct stat st;
    // lstat does not follow a symbolic link, so a link at path ends in ENOTDIR even when it points
    // to a directory.
    if (lstat(path, &st) != 0) {
        if (errno != ENOENT) return errno;
        // EEXIST is accepted because another process may create the path after the first lstat;
        // the second lstat then examines whatever is there.
        if (mkdir(path, 0700) != 0 && errno != EEXIST) return errno;
        if (lstat(path, &st) != 0) return errno;
    }
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    if (st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return EPERM;
    return 0;
}

int runtime_dir_resolve(char *buf, size_t size) {
    int rc = runtime_dir_name(buf, size);
    if (rc != 0) return rc;
    if ((rc = private_dir(buf)) != 0) return rc;
    char tty[PATH_MAX];
    int n = snprintf(tty, sizeof tty, "%s/tty", buf);
    if (n < 0 || static_cast<size_t>(n) >= sizeof tty) return ENAMETOOLONG;
    return private_dir(tty);
}

int open_private_file(const char *path, int flags) {
    int fd = open(path, flags | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
        close(fd);
        // Set after close, which may change errno itself. A failed fstat is reported as EPERM too.
        errno = EPERM;
        return -1;
    }
    return fd;
}

}  // namespace plat
