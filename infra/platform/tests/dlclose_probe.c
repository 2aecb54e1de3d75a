/* A small shared object for util_test: its destructor reports what
 * __in_dlclose() answered while it was being unloaded, as one byte ('1' or
 * '0') written to the descriptor it was given. */
#include <unistd.h>

#include "platform/util.h"

static int report_fd = -1;

__attribute__((visibility("default"))) void dlclose_probe_report_to(int fd) { report_fd = fd; }

__attribute__((destructor)) static void dlclose_probe_unloading(void) {
    if (report_fd < 0) return;
    char answer = __in_dlclose() ? '1' : '0';
    ssize_t n = write(report_fd, &answer, 1);
    (void)n;
}
