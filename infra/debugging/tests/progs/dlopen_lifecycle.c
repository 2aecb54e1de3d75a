/* A process that loads libdebug with dlopen, makes two active and one pending
 * registration, and then unloads the library or exits, as its first argument
 * says:
 *
 *   unload        dlclose; reports what was freed, and what had been freed
 *                 while the pending registration's teardown waited
 *   plain-unload  dlclose and report what was freed
 *   unload-held   dlclose while this thread holds the teardown's list lock:
 *                 a teardown that runs logs its lock failure
 *   exit          return from main with that lock held: nothing may run
 *
 * It knows libdebug only through dlsym, and looks at the platform through
 * libplatform's test controls. Lines on standard output are "key=value". */
#define _POSIX_C_SOURCE 200809L
#include <dlfcn.h>
#include <pthread.h>
#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "platform/platform.h"
#include "platform/test/event_ctl.h"
#include "platform/test/fault.h"
#include "platform/test/proc_ctl.h"
#include "platform/test/sysdb_ctl.h"

/* The library's events are opaque here: storage that debug_init_event fills. */
typedef struct {
    _Alignas(16) unsigned char bytes[512];
} event_storage;

typedef uint32_t (*request_cb)(uint32_t op, void *event, void *request);
typedef uint32_t (*init_event_fn)(void *ev, void *first, uint64_t user_data, void *unused,
                                  const char *name, uint32_t flags);
typedef uint32_t (*register_fn)(const char *path, void *first, uint64_t evh, void *unused1,
                                void *unused2, request_cb cb, int32_t plane);

#define TYPE_BOOLEAN 1u

static event_storage events[3];

/* The pending registration's request callback holds its notification in
 * flight until the observer lets it go. */
static pthread_mutex_t gate_mu = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t gate_cv = PTHREAD_COND_INITIALIZER;
static int in_callback = 0;
static int released = 0;

static uint32_t holding_cb(uint32_t op, void *event, void *request) {
    (void)op;
    (void)event;
    (void)request;
    pthread_mutex_lock(&gate_mu);
    in_callback = 1;
    pthread_cond_broadcast(&gate_cv);
    while (!released) pthread_cond_wait(&gate_cv, &gate_mu);
    pthread_mutex_unlock(&gate_mu);
    return 0;
}

static uint32_t during_destroy = 0xffffffffu;
static uint32_t during_conns = 0xffffffffu;

/* Waits until the unloading thread blocks in the pending record's teardown
 * (it needs the record's lock, which the notification holds), notes what is
 * freed by then, and releases the notification. */
static void *observer(void *arg) {
    (void)arg;
    while (ptd_test_waiting() < 1) sched_yield();
    during_destroy = plat_call_count("event_conn_destroy");
    during_conns = event_test_conn_count();
    pthread_mutex_lock(&gate_mu);
    released = 1;
    pthread_cond_broadcast(&gate_cv);
    pthread_mutex_unlock(&gate_mu);
    return NULL;
}

static void *need(void *lib, const char *name) {
    void *p = dlsym(lib, name);
    if (p == NULL) {
        fprintf(stderr, "dlsym %s: %s\n", name, dlerror());
        exit(2);
    }
    return p;
}

static void report_counts(const char *when) {
    printf("%s_destroy=%u\n%s_conns=%u\n%s_regs=%u\n", when, plat_call_count("event_conn_destroy"),
           when, event_test_conn_count(), when, sysdb_test_registration_count());
}

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s unload|plain-unload|unload-held|exit\n", argv[0]);
        return 2;
    }
    const char *mode = argv[1];
    int unload = strcmp(mode, "unload") == 0;
    int plain = strcmp(mode, "plain-unload") == 0;
    int held = strcmp(mode, "unload-held") == 0;
    int at_exit = strcmp(mode, "exit") == 0;
    if (!unload && !plain && !held && !at_exit) return 2;

    plat_call_count_reset();
    void *lib = dlopen(LIBDEBUG_SO_PATH, RTLD_NOW | RTLD_LOCAL);
    if (lib == NULL) {
        fprintf(stderr, "dlopen: %s\n", dlerror());
        return 2;
    }
    printf("verr=%u\n", plat_call_count("verr_register_dll"));

    init_event_fn init_event = (init_event_fn)need(lib, "debug_init_event");
    register_fn reg = (register_fn)need(lib, "debug_register");
    uint64_t *saved_evh = (uint64_t *)need(lib, "saved_evh");
    pthread_rwlock_t *nolist = (pthread_rwlock_t *)need(lib, "nolist_debug_registrations_lock");

    uint64_t evh = event_manager_create();
    const char *names[3] = {"a", "b", "c"};
    for (int i = 0; i < 3; i++)
        if (init_event(&events[i], &events[i], 0, NULL, names[i], TYPE_BOOLEAN) != 0) return 3;
    if (reg("/debug/lc_a", &events[0], evh, NULL, NULL, NULL, 0) != 0) return 3;
    if (reg("/debug/lc_b", &events[1], evh, NULL, NULL, NULL, 0) != 0) return 3;
    /* No handle known any more: the third one waits on the pending list,
     * registered directly for its notifications. */
    *saved_evh = 0;
    if (reg("/debug/lc_c", &events[2], 0, NULL, NULL, holding_cb, 0) != 0) return 3;
    report_counts("before");
    fflush(stdout);

    if (!unload) {
        if (at_exit || held) pthread_rwlock_wrlock(nolist);
        if (at_exit) return 0;
        dlclose(lib);
        report_counts("after");
        return 0;
    }

    /* An operator setting for the pending registration, held in flight. */
    uint64_t op = 0;
    uint32_t one = 1;
    if (_sysdb_bind(&op, "/debug/&&/LR/", 0) != 0) return 4;
    if (sysdb_item_set(op, "__TTY__vty0/__RACK__0/lc_c/c/1", SYSDB_TYPE_UINT32, &one, 4, 1) != 0)
        return 4;
    pthread_mutex_lock(&gate_mu);
    while (!in_callback) pthread_cond_wait(&gate_cv, &gate_mu);
    pthread_mutex_unlock(&gate_mu);

    ptd_test_reset();
    pthread_t t;
    pthread_create(&t, NULL, observer, NULL);
    dlclose(lib);
    pthread_join(t, NULL);
    printf("during_destroy=%u\nduring_conns=%u\n", during_destroy, during_conns);
    report_counts("after");
    _sysdb_unbind(op);
    event_manager_destroy(evh);
    return 0;
}
