/* interface_daemon: an example router process that owns the interfaces of
 * the box (simulated) and offers four debug flags under /debug/interface/:
 *
 *   interface/link_state   links going down and up, per interface
 *   interface/counters     packet counters, per interface
 *   interface/vlan         tagged frames; a uint32 setting picks one VLAN id
 *   interface/errors       input errors (takes part in "debug all")
 *
 * link_state and counters accept an interface handle, so an operator's
 * "interface" condition narrows them to one interface. When a link goes down
 * the process also publishes that interface as an "interface" condition
 * value for the terminals that follow its link state (so that the operator
 * sees which interface flapped in `debugctl show`), and withdraws it when
 * the link comes back or the process stops.
 *
 * One event loop: a periodic timer drives the interfaces, the library's
 * sysdb notifications arrive on the same loop, SIGTERM/SIGINT come in
 * through a self-pipe watched by the loop.
 *
 * Options:
 *   --interval MS   tick (default 200 ms)
 *   --quiet         no note on standard output per operator request
 *   --help          these options
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>

#include <libdebug/debug.h>
#include <platform/platform.h>

#include "daemon_frame.h"

#define REG_PATH "/debug/interface/"
#define N_INTERFACES 4u

static debug_event ev_link_state;
static debug_event ev_counters;
static debug_event ev_vlan;
static debug_event ev_errors;

struct interface {
    const char *name;
    uint32_t handle;
    int up;
    uint64_t rx, tx;
    uint32_t crc_errors;
    ttylist announced; /* terminals given this interface as a condition */
};

static struct interface interfaces[N_INTERFACES] = {
    {"eth0", 0x0a000001u, 1, 0, 0, 0, 0},
    {"eth1", 0x0a000002u, 1, 0, 0, 0, 0},
    {"eth2", 0x0a000003u, 1, 0, 0, 0, 0},
    {"eth3", 0x0a000004u, 1, 0, 0, 0, 0},
};

static const uint32_t vlans[] = {10, 20, 30};

struct daemon {
    uint32_t timer;
    uint32_t interval_ms;
    int quiet;
    uint64_t tick;
};

static struct daemon self = {0, 200, 0, 0};

/* Condition values travel as the handle's bytes, most significant first,
 * the form an operator writes. */
static uint32_t publish(uint32_t op, struct interface *ifc, ttylist *tl)
{
    uint32_t wire = htonl(ifc->handle);
    uint32_t rc = debug_send_condition(op, "interface", &wire, DEBUG_TYPE_HANDLE, tl);
    if (rc != 0)
        fprintf(stderr, "interface_daemon: %s interface condition 0x%08x: %s\n",
                op == DEBUG_OP_ADD ? "publishing" : "withdrawing", ifc->handle, verr_strerror(rc));
    return rc;
}

static uint32_t on_request(uint32_t op, debug_event *ev, debug_request *r)
{
    if (!self.quiet) {
        uint32_t type = 0;
        uint64_t value = 0;
        debug_get_type_value(r, &type, &value);
        const char *what = op == DEBUG_OP_REMOVE ? "removed" : "added";
        if (type == DEBUG_TYPE_UINT32)
            printf("interface_daemon: %s interface/%s = %u for %s\n", what, ev->name, (uint32_t)value, r->tty);
        else if (type == DEBUG_TYPE_HANDLE)
            printf("interface_daemon: %s interface/%s for %s (interface 0x%08x)\n", what, ev->name, r->tty,
                   (uint32_t)value);
        else
            printf("interface_daemon: %s interface/%s for %s\n", what, ev->name, r->tty);
    }
    /* A terminal that stops following link states gets its announcements
     * withdrawn now, while its terminal slot still names it. */
    if (op == DEBUG_OP_REMOVE && ev == &ev_link_state) {
        for (uint32_t i = 0; i < N_INTERFACES; i++) {
            ttylist gone = interfaces[i].announced & r->tty_bit;
            if (debug_list_empty(&gone)) continue;
            publish(DEBUG_OP_REMOVE, &interfaces[i], &gone);
            interfaces[i].announced &= ~gone;
        }
    }
    return 0;
}

static void withdraw(struct interface *ifc)
{
    if (debug_list_empty(&ifc->announced)) return;
    publish(DEBUG_OP_REMOVE, ifc, &ifc->announced);
    ifc->announced = 0;
}

static void flap(struct interface *ifc)
{
    ifc->up = !ifc->up;
    DEBUG_BUGINF(&ev_link_state, &ifc->handle, DEBUG_TYPE_HANDLE,
                 "link_state: %s (ifh 0x%08x) changed state to %s", ifc->name, ifc->handle,
                 ifc->up ? "up" : "down");
    if (ifc->up) {
        withdraw(ifc);
        return;
    }
    ttylist followers = 0;
    if (debug_event_active(&ev_link_state) &&
        debug_checkflag(&ev_link_state, &ifc->handle, DEBUG_TYPE_HANDLE, &followers) == 0 &&
        !debug_list_empty(&followers) && publish(DEBUG_OP_ADD, ifc, &followers) == 0)
        ifc->announced = followers;
}

static void count_traffic(struct interface *ifc, uint32_t index, uint64_t t)
{
    if (!ifc->up) return;
    uint64_t in = 100 + (t * 37 + index * 11) % 50, out = 80 + (t * 53 + index * 7) % 40;
    ifc->rx += in;
    ifc->tx += out;
    DEBUG_BUGINF(&ev_counters, &ifc->handle, DEBUG_TYPE_HANDLE,
                 "counters: %s (ifh 0x%08x) rx %llu tx %llu packets (+%llu/+%llu)", ifc->name, ifc->handle,
                 (unsigned long long)ifc->rx, (unsigned long long)ifc->tx, (unsigned long long)in,
                 (unsigned long long)out);
    uint32_t vlan = vlans[t % (sizeof vlans / sizeof vlans[0])];
    DEBUG_BUGINF(&ev_vlan, &vlan, DEBUG_TYPE_UINT32, "vlan: %s tagged frame on vlan %u, %llu bytes",
                 ifc->name, vlan, (unsigned long long)(64 + (t * 97 + index * 389) % 1400));
}

static void on_tick(void *ctx)
{
    (void)ctx;
    uint64_t t = ++self.tick;
    for (uint32_t i = 0; i < N_INTERFACES; i++) count_traffic(&interfaces[i], i, t);
    /* eth1 and eth3 flap in turn, each staying down for a few ticks. */
    if (t % 8 == 0) flap(&interfaces[t % 16 == 0 ? 1 : 3]);
    if (t % 8 == 3) {
        for (uint32_t i = 0; i < N_INTERFACES; i++)
            if (!interfaces[i].up) flap(&interfaces[i]);
    }
    if (t % 12 == 0) {
        struct interface *ifc = &interfaces[(t / 12) % N_INTERFACES];
        ifc->crc_errors++;
        DEBUG_BUGINF(&ev_errors, NULL, 0, "errors: %s input CRC error, %u so far", ifc->name,
                     ifc->crc_errors);
    }
}

static void stop(void)
{
    if (self.timer != 0) {
        event_manager_cancel_timer(frame.evh, self.timer);
        self.timer = 0;
    }
    for (uint32_t i = 0; i < N_INTERFACES; i++) withdraw(&interfaces[i]);
    uint32_t rc = debug_cleanup(REG_PATH);
    if (rc != 0) {
        fprintf(stderr, "interface_daemon: debug_cleanup: %s\n", verr_strerror(rc));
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
            continue;
        }
        if (strcmp(a, "--interval") == 0 && i + 1 < argc) {
            if (parse_number(argv[++i], 1, 60000, &self.interval_ms) == 0) continue;
            /* Here the complaint names the rejected value, not the option. */
            a = argv[i];
        }
        fprintf(stderr, "interface_daemon: bad argument \"%s\"\n", a);
        frame_usage(stderr);
        return -1;
    }
    return 0;
}

int main(int argc, char **argv)
{
    setvbuf(stdout, NULL, _IOLBF, 0);
    frame.name = "interface_daemon";
    frame.usage = "[--interval MS] [--quiet]\n"
                  "  --interval MS   tick (default 200 ms)\n"
                  "  --quiet         no note on standard output per operator request\n"
                  "The store is the one SYSDB_URL names (unset: the machine's default).\n"
                  "SIGTERM or SIGINT stops the process; SIGHUP does not.\n";
    frame.stop = stop;
    int args = parse_args(argc, argv);
    if (args != 0) return args > 0 ? 0 : 2;
    if (frame_open() != 0) return 1;

    int bad = 0;
    bad |= check("link_state", debug_init_event(&ev_link_state, &ev_link_state, 0, NULL, "link_state",
                                                DEBUG_TYPE_BOOLEAN | DEBUG_TYPE_HANDLE));
    bad |= check("counters", debug_init_event(&ev_counters, &ev_link_state, 0, NULL, "counters",
                                              DEBUG_TYPE_BOOLEAN | DEBUG_TYPE_HANDLE));
    bad |= check("vlan", debug_init_event(&ev_vlan, &ev_link_state, 0, NULL, "vlan",
                                          DEBUG_TYPE_BOOLEAN | DEBUG_TYPE_UINT32));
    bad |= check("errors", debug_init_event(&ev_errors, &ev_link_state, 0, NULL, "errors",
                                            DEBUG_TYPE_BOOLEAN | DEBUG_FLAG_DEBUG_ALL));
    if (bad) return 1;
    return frame_serve(REG_PATH, &ev_link_state, on_request, self.interval_ms, on_tick, &self.timer);
}
