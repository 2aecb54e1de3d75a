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

#include <debug/debug.h>
#include <platform/platform.h>

static debug_event ev_adjacency;
static debug_event ev_packets;
static debug_event ev_timers;

/* Every line the terminal router delivers, as a terminal would show it. */
static void show_terminal_line(const syslog_tty_line *line, void *ctx)
{
    (void)ctx;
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
    uint32_t ifh = 0x0a000001u;
    printf("  -- %s: the process emits one line per flag\n", when);
    buginf(&ev_adjacency, NULL, 0, "adjacency: neighbor 10.0.0.2 went FULL");
    buginf(&ev_packets, &ifh, DEBUG_TYPE_HANDLE, "packets: hello sent on interface 0x%08x", ifh);
    buginf(&ev_timers, NULL, 0, "timers: hello timer fired");
}

static int check(const char *what, uint32_t rc)
{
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
    failed |= check("init", debug_init_event(&ev_adjacency, &ev_adjacency, 0, NULL, "adjacency",
                                             DEBUG_TYPE_BOOLEAN));
    failed |= check("init", debug_init_event(&ev_packets, &ev_adjacency, 0, NULL, "packets",
                                             DEBUG_TYPE_BOOLEAN | DEBUG_TYPE_HANDLE));
    failed |= check("init", debug_init_event(&ev_timers, &ev_adjacency, 0, NULL, "timers",
                                             DEBUG_TYPE_BOOLEAN));
    failed |= check("register", debug_register("/debug/example/", &ev_adjacency, evh, NULL, NULL,
                                               NULL, 0));
    run_loop(evh, 10);
    simulate_traffic("no flag set yet");

    printf("2. The process sets 'adjacency' itself for terminal vty0\n");
    failed |= check("set", debug_set_flag_immediate(&ev_adjacency, DEBUG_OP_ADD, &one,
                                                    DEBUG_TYPE_BOOLEAN, "vty0", NULL));
    simulate_traffic("adjacency on for vty0");

    printf("3. An operator enables 'packets' for vty1 through the sysdb\n");
    failed |= check("bind", _sysdb_bind(&operator_conn, "/debug/&&/LR/", 0));
    failed |= check("item", sysdb_item_set(operator_conn, "__TTY__vty1/__RACK__0/example/packets/1",
                                           SYSDB_TYPE_UINT32, &one, sizeof one, 1));
    run_loop(evh, 10);
    simulate_traffic("packets on for vty1");

    printf("4. The operator turns 'packets' off again, and vty0's setting is cleared\n");
    failed |= check("delete", sysdb_item_delete(operator_conn, "__TTY__vty1/__RACK__0/example/packets/1", 0));
    failed |= check("clear", debug_set_flag_immediate(&ev_adjacency, DEBUG_OP_REMOVE, &one,
                                                      DEBUG_TYPE_BOOLEAN, "vty0", NULL));
    run_loop(evh, 10);
    simulate_traffic("everything off");

    printf("5. Teardown\n");
    _sysdb_unbind(operator_conn);
    failed |= check("cleanup", debug_cleanup("/debug/example/"));
    run_loop(evh, 2);
    event_manager_destroy(evh);
    printf(failed ? "example FAILED\n" : "example done\n");
    return failed ? 1 : 0;
}
