// A process of another node for the feed tests (its node, runtime
// directory and store come from the environment):
//   send TTY N     prints "probe" lines to TTY until a byte comes on stdin,
//                  then "line 0" .. "line N-1", then waits for stdin to close
//   monitor TTY    tries to become TTY's monitor; exits with the errno value
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <poll.h>
#include <unistd.h>

#include <string>

#include "platform/syslog.h"
#include "platform/tty_monitor.h"
#include "tty_router.h"

namespace {

void deliver(const char *tty, const std::string &text) {
    syslog_tty_line line{"FEED", 7, tty, text.c_str(), SYSLOG_ROAD_EVSYSLOG};
    tty_router_deliver(&line);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc >= 3 && strcmp(argv[1], "monitor") == 0) {
        tty_monitor *m = nullptr;
        int rc = tty_monitor_open(argv[2], &m);
        tty_monitor_close(m);
        return rc;
    }
    if (argc < 4 || strcmp(argv[1], "send") != 0) return 100;
    const char *tty = argv[2];
    long n = atol(argv[3]);
    // Until the monitor has seen this process (the announcement learned).
    for (int i = 0; i < 1000; i++) {  // at most 20 s
        deliver(tty, "probe");
        pollfd p{0, POLLIN, 0};
        if (poll(&p, 1, 20) == 1) break;
    }
    char byte;
    if (read(0, &byte, 1) != 1) return 101;
    for (long i = 0; i < n; i++) deliver(tty, "line " + std::to_string(i));
    while (read(0, &byte, 1) > 0) {
    }
    return 0;
}
