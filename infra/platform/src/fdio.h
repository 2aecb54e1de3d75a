// Small file-descriptor helpers shared by the services of libplatform.
#ifndef PLATFORM_SRC_FDIO_H
#define PLATFORM_SRC_FDIO_H

#include <errno.h>
#include <stddef.h>
#include <unistd.h>

namespace plat {

// Writes all of p, retrying after signals; gives up on any other error
// (a log line that cannot be written has nowhere else to go).
inline void write_all(int fd, const char *p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
}

}  // namespace plat

#endif
