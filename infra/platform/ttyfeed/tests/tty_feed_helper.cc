// A process of another node for the feed tests (its node, runtime
// directory and store come from the environment):
//   send TTY N     prints "probe" lines to TTY until a byte comes on stdin,
//                  then "line 0" .. "line N-1", then waits for stdin to close
//   monitor TTY    tries to become TTY's monitor; exits with the errno value
//   flood TTY N    as send, but times the N lines and prints
//                  "ns_per_line X dropped D" once they are handed over
//   (send and flood: each further byte on stdin sends one line "last")
//   hold TTY       becomes TTY's monitor, prints "ready", holds it until
//                  stdin closes (or the process is killed)
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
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
    if (argc >= 3 && strcmp(argv[1], "hold") == 0) {
        tty_monitor *m = nullptr;
        int rc = tty_monitor_open(argv[2], &m);
        printf("%s\n", rc == 0 ? "ready" : "refused");
        fflush(stdout);
        char byte;
        while (read(0, &byte, 1) > 0) {
        }
        tty_monitor_close(m);
        return rc;
    }
    bool flood = argc >= 4 && strcmp(argv[1], "flood") == 0;
    if (argc < 4 || (strcmp(argv[1], "send") != 0 && !flood)) return 100;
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
    uint64_t dropped_before = tty_router_dropped();
    auto t0 = std::chrono::steady_clock::now();
    for (long i = 0; i < n; i++) deliver(tty, "line " + std::to_string(i));
    auto t1 = std::chrono::steady_clock::now();
    if (flood) {
        uint64_t at_end = tty_router_dropped() - dropped_before;
        usleep(1000000);  // the queue drains meanwhile; failed calls count later
        printf("ns_per_line %.1f dropped %llu dropped_after %llu\n",
               std::chrono::duration<double, std::nano>(t1 - t0).count() / static_cast<double>(n),
               static_cast<unsigned long long>(at_end),
               static_cast<unsigned long long>(tty_router_dropped() - dropped_before));
        fflush(stdout);
    }
    while (read(0, &byte, 1) > 0) deliver(tty, "last");
    return 0;
}
