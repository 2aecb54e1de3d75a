/* routing_daemon: an example router process that speaks a small link-state
 * routing protocol (simulated) and offers four debug flags under
 * /debug/routing/:
 *
 *   routing/hello       hellos sent and received, per interface
 *   routing/adjacency   neighbour state changes, per interface
 *   routing/spf         shortest-path runs (takes part in "debug all")
 *   routing/route       routes installed and withdrawn (takes part in "debug all")
 *
 * hello and adjacency accept an interface handle besides the boolean
 * setting, so an operator's "interface" condition narrows them to one
 * interface. The process runs one event loop: a periodic timer drives the
 * protocol, the library's sysdb notifications arrive on the same loop, and
 * SIGTERM/SIGINT come in through a self-pipe watched by the loop.
 *
 * Options:
 *   --interval MS   protocol tick (default 150 ms)
 *   --burst N       hellos per interface and tick (default 1)
 *   --quiet         no note on standard output per operator request
 *
 *   --help          these options
 *
 * Standard output carries "routing_daemon ready pid N" once the loop runs,
 * a note per request added or removed, and "routing_daemon stopped" at the
 * end; the debug text itself goes to the terminals that asked for it.
 */
#define _GNU_SOURCE
#include <stdio.h>
#include <string.h>

#include <libdebug/debug.h>
#include <platform/platform.h>

#include "daemon_frame.h"

#define REG_PATH "/debug/routing/"
#define N_INTERFACES 4u

static debug_event ev_hello;
static debug_event ev_adjacency;
static debug_event ev_spf;
static debug_event ev_route;

struct interface {
    const char *name;
    uint32_t handle;   /* the interface handle that conditions name */
    uint32_t neighbor; /* last octet pair of the neighbour, 10.0.<n>.2 */
    int state;         /* index into adjacency_states */
};

static struct interface interfaces[N_INTERFACES] = {
    {"eth0", 0x0a000001u, 0, 0},
    {"eth1", 0x0a000002u, 1, 0},
    {"eth2", 0x0a000003u, 2, 0},
    {"eth3", 0x0a000004u, 3, 0},
};

static const char *const adjacency_states[] = {"DOWN", "INIT", "2WAY", "EXSTART", "EXCHANGE",
                                               "LOADING", "FULL"};
#define N_STATES (sizeof adjacency_states / sizeof adjacency_states[0])

struct daemon {
    uint32_t timer;
    uint32_t interval_ms;
    uint32_t burst;
    int quiet;
    uint64_t tick;
    uint32_t hello_seq;
    uint32_t spf_runs;
};

static struct daemon self = {0, 150, 1, 0, 0, 0, 0};

static uint32_t on_request(uint32_t op, debug_event *ev, debug_request *r)
{
    if (!self.quiet) {
        uint32_t type = 0;
        uint64_t value = 0;
        debug_get_type_value(r, &type, &value);
        if (type == DEBUG_TYPE_HANDLE)
            printf("routing_daemon: %s routing/%s for %s (interface 0x%08x)\n",
                   op == DEBUG_OP_REMOVE ? "removed" : "added", ev->name, r->tty, (uint32_t)value);
        else
            printf("routing_daemon: %s routing/%s for %s\n", op == DEBUG_OP_REMOVE ? "removed" : "added",
                   ev->name, r->tty);
    }
    return 0;
}

static void send_hellos(struct interface *ifc)
{
    for (uint32_t i = 0; i < self.burst; i++) {
        uint32_t seq = ++self.hello_seq;
        DEBUG_BUGINF(&ev_hello, &ifc->handle, DEBUG_TYPE_HANDLE,
                     "hello: sent on %s (ifh 0x%08x) to 224.0.0.5, seq %u", ifc->name, ifc->handle, seq);
        DEBUG_BUGINF(&ev_hello, &ifc->handle, DEBUG_TYPE_HANDLE,
                     "hello: received from 10.0.%u.2 on %s (ifh 0x%08x), dead interval 40 s",
                     ifc->neighbor, ifc->name, ifc->handle);
    }
}

/* Neighbours walk up to FULL one state at a time, and now and then drop. */
static void step_adjacency(struct interface *ifc)
{
    int from = ifc->state;
    int to = from + 1 < (int)N_STATES ? from + 1 : 0;
    ifc->state = to;
    DEBUG_BUGINF(&ev_adjacency, &ifc->handle, DEBUG_TYPE_HANDLE,
                 "adjacency: neighbor 10.0.%u.2 on %s (ifh 0x%08x): %s -> %s%s", ifc->neighbor, ifc->name,
                 ifc->handle, adjacency_states[from], adjacency_states[to],
                 to == 0 ? " (dead timer expired)" : "");
    if (to == (int)N_STATES - 1 || to == 0) {
        /* A neighbour reached FULL or went away: the topology changed. */
        DEBUG_BUGINF(&ev_route, NULL, 0, "route: %s 10.%u.0.0/16 via 10.0.%u.2 on %s",
                     to == 0 ? "withdrew" : "installed", 10u + ifc->neighbor, ifc->neighbor, ifc->name);
    }
}

static void run_spf(void)
{
    uint32_t run = ++self.spf_runs;
    uint32_t full = 0;
    for (uint32_t i = 0; i < N_INTERFACES; i++)
        if (interfaces[i].state == (int)N_STATES - 1) full++;
    DEBUG_BUGINF(&ev_spf, NULL, 0, "spf: run %u started, %u full neighbors", run, full);
    DEBUG_BUGINF(&ev_spf, NULL, 0, "spf: run %u done, %u nodes, %u routes", run, 4u + full, 2u * full);
}

static void on_tick(void *ctx)
{
    (void)ctx;
    uint64_t t = ++self.tick;
    send_hellos(&interfaces[t % N_INTERFACES]);
    if (t % 3 == 0) step_adjacency(&interfaces[(t / 3) % N_INTERFACES]);
    if (t % 10 == 0) run_spf();
}

static void stop(void)
{
    if (self.timer != 0) {
        event_manager_cancel_timer(frame.evh, self.timer);
        self.timer = 0;
    }
    uint32_t rc = debug_cleanup(REG_PATH);
    if (rc != 0) {
        fprintf(stderr, "routing_daemon: debug_cleanup: %s\n", verr_strerror(rc));
        frame.failed = 1;
    }
    event_manager_stop(frame.evh);
}

static int parse_args(int argc, char **argv)
{
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        if (frame_help_asked(a)) return 1;
        if (strcmp(a, "--quiet") == 0) {
            self.quiet = 1;
        } else if (strcmp(a, "--interval") == 0 && i + 1 < argc) {
            if (parse_number(argv[++i], 1, 60000, &self.interval_ms) != 0) goto bad;
        } else if (strcmp(a, "--burst") == 0 && i + 1 < argc) {
            if (parse_number(argv[++i], 1, 100000, &self.burst) != 0) goto bad;
        } else {
            goto bad;
        }
        continue;
    bad:
        fprintf(stderr, "routing_daemon: bad argument \"%s\"\n", a);
        frame_usage(stderr);
        return -1;
    }
    return 0;
}

int main(int argc, char **argv)
{
    setvbuf(stdout, NULL, _IOLBF, 0);
    frame.name = "routing_daemon";
    frame.usage = "[--interval MS] [--burst N] [--quiet]\n"
                  "  --interval MS   protocol tick (default 150 ms)\n"
                  "  --burst N       hellos per interface and tick (default 1)\n"
                  "  --quiet         no note on standard output per operator request\n"
                  "The store is the one SYSDB_URL names (unset: the machine's default).\n"
                  "SIGTERM or SIGINT stops the process; SIGHUP does not.\n";
    frame.stop = stop;
    int args = parse_args(argc, argv);
    if (args != 0) return args > 0 ? 0 : 2;
    if (frame_open() != 0) return 1;

    int bad = 0;
    bad |= check("hello", debug_init_event(&ev_hello, &ev_hello, 0, NULL, "hello",
                                           DEBUG_TYPE_BOOLEAN | DEBUG_TYPE_HANDLE));
    bad |= check("adjacency", debug_init_event(&ev_adjacency, &ev_hello, 0, NULL, "adjacency",
                                               DEBUG_TYPE_BOOLEAN | DEBUG_TYPE_HANDLE));
    bad |= check("spf", debug_init_event(&ev_spf, &ev_hello, 0, NULL, "spf",
                                         DEBUG_TYPE_BOOLEAN | DEBUG_FLAG_DEBUG_ALL));
    bad |= check("route", debug_init_event(&ev_route, &ev_hello, 0, NULL, "route",
                                           DEBUG_TYPE_BOOLEAN | DEBUG_FLAG_DEBUG_ALL));
    if (bad) return 1;
    return frame_serve(REG_PATH, &ev_hello, on_request, self.interval_ms, on_tick, &self.timer);
}
