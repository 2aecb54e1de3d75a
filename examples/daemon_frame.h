/* daemon_frame.h: the frame the example router processes share — one event
 * loop, SIGTERM/SIGINT through a self-pipe watched by that loop, the
 * "NAME ready pid N" and "NAME stopped" lines, and the teardown order.
 *
 * Included by exactly one .c per program, after that file has defined
 * _GNU_SOURCE; everything here is static. The daemon fills in frame.name,
 * frame.usage and frame.stop before frame_open(); frame.stop runs on the
 * loop when SIGTERM or SIGINT arrives and is expected to end with
 * event_manager_stop(). SIGHUP does not stop a daemon (it outlives the
 * terminal that started it): it is noted on standard output. A store that
 * the platform refuses (SYSDB_URL) is reported and ends the process before
 * it says ready.
 */
#ifndef LIBDEBUG_EXAMPLES_DAEMON_FRAME_H
#define LIBDEBUG_EXAMPLES_DAEMON_FRAME_H

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <platform/platform.h>

struct daemon_frame {
    const char *name;  /* prefix of every line the frame prints */
    const char *usage; /* the options, printed by --help and after a bad one */
    uint64_t evh;
    int sig_pipe[2];
    int failed; /* becomes the exit code */
    void (*stop)(void);
};

static struct daemon_frame frame = {NULL, NULL, 0, {-1, -1}, 0, NULL};

/* The only work of the handler: one byte into the pipe, the loop does the rest. */
static void on_signal(int sig)
{
    int saved = errno;
    unsigned char b = (unsigned char)sig;
    ssize_t n = write(frame.sig_pipe[1], &b, 1);
    (void)n;
    errno = saved;
}

static void on_sig_pipe(int fd, uint32_t revents, void *ctx)
{
    (void)revents;
    (void)ctx;
    unsigned char buf[16];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno != EAGAIN && errno != EINTR) {
        frame.stop();
        return;
    }
    int stop = 0;
    for (ssize_t i = 0; i < n; i++) {
        if (buf[i] == SIGHUP)
            printf("%s: hangup: still running (SIGTERM or SIGINT stops it)\n", frame.name);
        else
            stop = 1;
    }
    if (stop) frame.stop();
}

/* The usage text: on standard output for --help, else after a complaint on
 * standard error. */
static void frame_usage(FILE *to)
{
    fprintf(to, "usage: %s %s", frame.name, frame.usage);
}

/* 1 when argument a asks for help (then the usage is printed). */
static int frame_help_asked(const char *a)
{
    if (strcmp(a, "--help") != 0 && strcmp(a, "-h") != 0) return 0;
    frame_usage(stdout);
    return 1;
}

static void announce_ready(void *ctx)
{
    (void)ctx;
    printf("%s ready pid %d\n", frame.name, (int)getpid());
}

static int parse_number(const char *text, uint32_t min, uint32_t max, uint32_t *out)
{
    char *end = NULL;
    errno = 0;
    unsigned long v = strtoul(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < min || v > max) return -1;
    *out = (uint32_t)v;
    return 0;
}

static int setup_signals(void)
{
    if (pipe(frame.sig_pipe) != 0) return -1;
    for (int i = 0; i < 2; i++) {
        if (fcntl(frame.sig_pipe[i], F_SETFL, O_NONBLOCK) != 0) return -1;
        if (fcntl(frame.sig_pipe[i], F_SETFD, FD_CLOEXEC) != 0) return -1;
    }
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    if (sigaction(SIGTERM, &sa, NULL) != 0 || sigaction(SIGINT, &sa, NULL) != 0 ||
        sigaction(SIGHUP, &sa, NULL) != 0)
        return -1;
    /* A reader of our output that went away is no reason to die. */
    signal(SIGPIPE, SIG_IGN);
    return 0;
}

static int check(const char *what, uint32_t rc)
{
    if (rc == 0) return 0;
    fprintf(stderr, "%s: %s: %s\n", frame.name, what, verr_strerror(rc));
    return 1;
}

/* Event manager and signal pipe; nonzero means exit 1, already reported. */
static int frame_open(void)
{
    frame.evh = event_manager_create();
    if (frame.evh == 0) {
        fprintf(stderr, "%s: no event manager\n", frame.name);
        return 1;
    }
    event_manager_set_default(frame.evh);
    if (setup_signals() != 0) {
        char what[128];
        int saved = errno;
        snprintf(what, sizeof what, "%s: signals", frame.name);
        errno = saved;
        perror(what);
        return 1;
    }
    return 0;
}

/* Runs the loop until frame.stop ends it, tears down, returns the exit code. */
static int frame_run(void)
{
    if (event_manager_run(frame.evh) != 0) frame.failed = 1;
    /* Work that the teardown queued. */
    event_manager_run_once(frame.evh, 0);
    event_manager_remove_fd(frame.evh, frame.sig_pipe[0]);
    event_manager_destroy(frame.evh);
    signal(SIGTERM, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    signal(SIGHUP, SIG_DFL);
    close(frame.sig_pipe[0]);
    close(frame.sig_pipe[1]);
    printf("%s stopped\n", frame.name);
    return frame.failed;
}

/* Registers the chain at first under path, starts the periodic tick and
 * the signal watch, announces readiness, then runs the loop until frame.stop
 * ends it and tears down: the exit code. *timer receives the tick's id. */
static int frame_serve(const char *path, debug_event *first, debug_request_callback cb,
                       uint32_t interval_ms, void (*tick)(void *), uint32_t *timer)
{
    /* The store is opened here, so that a refused one ends the process with
     * the platform's reason instead of a process that is "ready" for no
     * operator. */
    uint64_t conn = 0;
    uint32_t src = _sysdb_bind(&conn, "/", 0);
    if (src != 0) {
        char why[512];
        uint32_t len = 0;
        if (sysdb_store_problem(why, sizeof why, &len) != 0 || len == 0)
            snprintf(why, sizeof why, "%s", verr_strerror(src));
        fprintf(stderr, "%s: no store: %s\n", frame.name, why);
        event_manager_destroy(frame.evh);
        return 1;
    }
    _sysdb_unbind(conn);

    int bad = 0;
    /* The registration completes on the loop; settings made before that
     * are delivered when it does. */
    bad |= check("register", debug_register(path, first, frame.evh, NULL, NULL, cb, 0));
    bad |= check("signal watch",
                 event_manager_add_fd(frame.evh, frame.sig_pipe[0], EVENT_FD_READ, on_sig_pipe, NULL));
    bad |= check("timer", event_manager_add_timer(frame.evh, interval_ms, interval_ms, tick, NULL, timer));
    /* Posted, so the line appears only once the loop actually runs. */
    bad |= check("post", event_manager_post(frame.evh, announce_ready, NULL));
    if (bad) {
        debug_cleanup(path);
        event_manager_destroy(frame.evh);
        return 1;
    }
    return frame_run();
}

#endif
