/* A small router process that uses libdebug the way a real one would: it
 * registers three debug flags under /debug/example/, runs its event loop,
 * and prints debug text that reaches only the terminals that asked for it.
 *
 * The operator's side is played by the same program through a second sysdb
 * connection, exactly as an operator's tool would write its items.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <unistd.h>

#include <libdebug/debug.h>
#include <platform/platform.h>
#include <platform/test/sysdb_ctl.h>

/* Takes one process through the life of its debug flags: registration, a local setting, settings
   an operator writes as sysdb items, a lost connection, interface conditions and teardown. The
   three events form one chain headed by ev_adjacency, and buginf is called on them whether or not
   a flag is set, so the printed terminal lines show what each change did. Operator writes take
   effect through the event loop, which is why main runs some rounds between such a write and the
   next burst of traffic. */
static debug_event ev_adjacency;
static debug_event ev_packets;
static debug_event ev_timers;

/* Every line the terminal router delivers, as a terminal would show it. */
static void show_terminal_line(const syslog_tty_line *line, void *ctx)
{
    (void)ctx;
    /* A line without a terminal name is a log line, so tty has to be tested before it is printed
       as a string. */
    if (line->tty != NULL)
        printf("    [%s] %s\n", line->tty, line->text);
    else
        printf("    [log] %s\n", line->text);
}

static void run_loop(uint64_t evh, int rounds)
{
    for (int i = 0; i < rounds; i++) event_manager_run_once(evh, 20);
}

static void simulate_traffic(const char *when)
{
    /* The handle goes to buginf by address together with its type, which lets an interface
       condition be compared with it; the other two flags carry no value and pass NULL with type 0. */
    uint32_t ifh = 0x0a000001u;
    printf("  -- %s: the process emits one line per flag\n", when);
    buginf(&ev_adjacency, NULL, 0, "adjacency: neighbor 10.0.0.2 went FULL");
    buginf(&ev_packets, &ifh, DEBUG_TYPE_HANDLE, "packets: hello sent on interface 0x%08x", ifh);
    buginf(&ev_timers, NULL, 0, "timers: hello timer fired");
}

/* Hello packets on two interfaces: the "packets" flag is asked about each. */
static void simulate_two_interfaces(const char *when)
{
    uint32_t ifs[2] = {0x0a000001u, 0x0a000002u};
    printf("  -- %s: hellos on interfaces 0x0a000001 and 0x0a000002\n", when);
    for (int i = 0; i < 2; i++)
        buginf(&ev_packets, &ifs[i], DEBUG_TYPE_HANDLE, "packets: hello sent on interface 0x%08x",
               ifs[i]);
}

/* Items of this process's published flag state. */
static void count_item(const char *path, uint32_t type, const void *v, uint32_t len, void *ctx)
{
    (void)type; (void)v; (void)len;
    /* The process's own state items have __PROC__ but no __RACK__ in their path. Operator items
       are left out either way: __TTY__vty1/__RACK__0/example/packets/1 has no __PROC__, and
       __TTY__vty2/__RACK__0/__PROC__1/example/timers/1 has both. */
    if (strstr(path, "__PROC__") != NULL && strstr(path, "__RACK__") == NULL) ++*(int *)ctx;
}
static int published_items(void)
{
    int n = 0;
    sysdb_test_foreach("/debug/&&/LR/", count_item, &n);
    return n;
}

static int check(const char *what, uint32_t rc)
{
    /* A duplicate is only informational: the setting is already in place, so it counts as success.
       The result is 0 or 1 so that main can OR it into failed. */
    if (rc != 0 && rc != DEBUG_INFO_DUPLICATE) {
        fprintf(stderr, "%s failed: %s\n", what, verr_strerror(rc));
        return 1;
    }
    return 0;
}

int main(void)
{
    uint64_t evh = event_manager_create();
    uint64_t operator_conn = 0;
    uint32_t one = 1;
    int failed = 0;

    if (evh == 0) {
        fprintf(stderr, "no event manager\n");
        return 1;
    }
    syslog_add_tty_sink(show_terminal_line, NULL);

    printf("1. The process registers three flags under /debug/example/\n");
    /* The second argument is the head of the chain, so the first event names itself and the later
       two name ev_adjacency. Registration then needs only the head to reach all three. */
    failed |= check("init", debug_init_event(&ev_adjacency, &ev_adjacency, 0, NULL, "adjacency",
                                             DEBUG_TYPE_BOOLEAN));
    /* DEBUG_TYPE_HANDLE is what lets this flag be narrowed by interface in step 6; the other two
       take a plain boolean only. */
    failed |= check("init", debug_init_event(&ev_packets, &ev_adjacency, 0, NULL, "packets",
                                             DEBUG_TYPE_BOOLEAN | DEBUG_TYPE_HANDLE));
    failed |= check("init", debug_init_event(&ev_timers, &ev_adjacency, 0, NULL, "timers",
                                             DEBUG_TYPE_BOOLEAN));
    failed |= check("register", debug_register("/debug/example/", &ev_adjacency, evh, NULL, NULL,
                                               NULL, 0));
    run_loop(evh, 10);
    simulate_traffic("no flag set yet");

    printf("2. The process sets 'adjacency' itself for terminal vty0\n");
    /* This call acts directly on the event, so the traffic below follows without a turn of the
       loop, unlike the operator's items in later steps. */
    failed |= check("set", debug_set_flag_immediate(&ev_adjacency, DEBUG_OP_ADD, &one,
                                                    DEBUG_TYPE_BOOLEAN, "vty0", NULL));
    simulate_traffic("adjacency on for vty0");

    printf("3. An operator enables 'packets' for vty1 through the sysdb\n");
    /* Item names given to operator_conn from here on are relative to this bound path. */
    failed |= check("bind", _sysdb_bind(&operator_conn, "/debug/&&/LR/", 0));
    failed |= check("item", sysdb_item_set(operator_conn, "__TTY__vty1/__RACK__0/example/packets/1",
                                           SYSDB_TYPE_UINT32, &one, sizeof one, 1));
    run_loop(evh, 10);
    simulate_traffic("packets on for vty1");

    printf("4. An item addressed to another process (__PROC__1) changes nothing here\n");
    failed |= check("item", sysdb_item_set(operator_conn,
                                           "__TTY__vty2/__RACK__0/__PROC__1/example/timers/1",
                                           SYSDB_TYPE_UINT32, &one, sizeof one, 1));
    run_loop(evh, 10);
    simulate_traffic("timers asked for process 1 only");

    printf("5. The sysdb connection is lost; the process binds again and republishes\n");
    printf("     published state items before the loss: %d\n", published_items());
    /* A store that went away takes its items with it. */
    sysdb_item_delete(operator_conn, "__TTY__vty0/.*/adjacency/1", SYSDB_DELETE_PATTERN);
    sysdb_test_break_all();
    printf("     after the loss, with the store's items gone: %d\n", published_items());
    _sysdb_bind(&operator_conn, "/debug/&&/LR/", 0);
    /* Republishing happens on the loop, so poll for it instead of assuming a fixed delay: at most
       50 passes of 2 rounds, 100 in all, ending as soon as one state item is back. */
    for (int i = 0; i < 50 && published_items() == 0; i++) run_loop(evh, 2);
    printf("     after the reconnect: %d\n", published_items());
    simulate_traffic("after the reconnect");

    printf("6. Conditions: 'packets' on for vty0 and vty1, vty0 narrowed to interface 0x0a000001\n");
    failed |= check("item", sysdb_item_set(operator_conn, "__TTY__vty0/__RACK__0/example/packets/1",
                                           SYSDB_TYPE_UINT32, &one, sizeof one, 1));
    failed |= check("item", sysdb_item_set(operator_conn, "__TTY__vty1/__RACK__0/example/packets/1",
                                           SYSDB_TYPE_UINT32, &one, sizeof one, 1));
    {
        /* The operator writes the interface handle's bytes in network order. */
        const unsigned char ifh_bytes[4] = {0x0a, 0x00, 0x00, 0x01};
        /* The bytes are spelled out because a uint32_t holding 0x0a000001 would lie in memory as
           01 00 00 0a on a little-endian machine. The last part of the item name is the same
           handle in hex. */
        failed |= check("condition", sysdb_item_set(operator_conn,
                                                    "condition/interface/__TTY__vty0/__RACK__0/0A000001",
                                                    SYSDB_TYPE_CLIENT, ifh_bytes, 4, 1));
    }
    run_loop(evh, 10);
    simulate_two_interfaces("vty1 sees both, vty0 only its interface");
    failed |= check("delete", sysdb_item_delete(operator_conn,
                                                "condition/interface/__TTY__vty0/__RACK__0/0A000001", 0));
    run_loop(evh, 10);
    simulate_two_interfaces("condition removed: vty0 sees both again");

    printf("7. The operator clears everything, and vty0's local setting is cleared\n");
    /* The pattern needs example/ right after __RACK__0/, so it covers the packets items of vty0
       and vty1. The vty2 item has __PROC__1/ in between and is deleted by its full name on the
       next line. */
    sysdb_item_delete(operator_conn, ".*/__RACK__0/example/", SYSDB_DELETE_PATTERN);
    sysdb_item_delete(operator_conn, "__TTY__vty2/__RACK__0/__PROC__1/example/timers/1", 0);
    /* The adjacency setting from step 2 was made locally, not by an operator's item, so it is
       removed by the same kind of call, with the same value, type and terminal. */
    failed |= check("clear", debug_set_flag_immediate(&ev_adjacency, DEBUG_OP_REMOVE, &one,
                                                      DEBUG_TYPE_BOOLEAN, "vty0", NULL));
    run_loop(evh, 10);
    simulate_traffic("everything off");

    printf("8. Teardown\n");
    _sysdb_unbind(operator_conn);
    /* Cleanup comes while the event manager still exists, and the loop gets two more rounds before
       evh is destroyed; nothing may use evh after that. */
    failed |= check("cleanup", debug_cleanup("/debug/example/"));
    run_loop(evh, 2);
    event_manager_destroy(evh);
    printf(failed ? "example FAILED\n" : "example done\n");
    return failed ? 1 : 0;
}
