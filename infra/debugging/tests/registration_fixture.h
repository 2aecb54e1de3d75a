// Shared ground of the registration, teardown and lifecycle tests: a clean
// library and platform per test, three debug events, and helpers that look
// at the registry lists under their locks.
#ifndef DEBUG_TESTS_REGISTRATION_FIXTURE_H
#define DEBUG_TESTS_REGISTRATION_FIXTURE_H

#include <gtest/gtest.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "alloc.h"
#include "cond_internal.h"
#include "internal.h"
#include "list.h"
#include "registry.h"
#include "test_hooks.h"
#include "platform/test/event_ctl.h"
#include "platform/test/fault.h"
#include "platform/test/proc_ctl.h"
#include "platform/test/sysdb_ctl.h"
#include "platform/test/syslog_ctl.h"

// Set in thread-sanitizer builds, for the few tests that take locks in an
// order the library never does, to provoke a lock failure.
#if defined(__SANITIZE_THREAD__)
#define REGTEST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define REGTEST_TSAN 1
#endif
#endif

namespace regtest {

inline void set_shared(uint64_t lr, uint64_t admin) {
    pthread_mutex_lock(&debug_connid_lock);
    g_connid_LR = lr;
    g_connid_ADMIN = admin;
    pthread_mutex_unlock(&debug_connid_lock);
}

inline uint64_t shared_lr() {
    pthread_mutex_lock(&debug_connid_lock);
    uint64_t c = g_connid_LR;
    pthread_mutex_unlock(&debug_connid_lock);
    return c;
}

inline uint64_t shared_admin() {
    pthread_mutex_lock(&debug_connid_lock);
    uint64_t c = g_connid_ADMIN;
    pthread_mutex_unlock(&debug_connid_lock);
    return c;
}

// What debug_register does without a handle: binds the LR plane's shared
// connection and registers r's notifications on it directly (delivery on the
// notification thread). 0 on failure.
inline uint64_t register_directly(reginfo *r) {
    uint64_t c = 0;
    if (_sysdb_bind(&c, g_path_LR, 50) != 0) return 0;
    set_shared(c, 0);
    r->connid = c;
    if (_sysdb_register_notification(c, r->name, 7, 1, debug_handle_notify, 0, 0, r, 8,
                                     &r->notify_handle) != 0)
        return 0;
    return c;
}

inline void reset_identity() { __atomic_store_n(&debug_pid, 0, __ATOMIC_RELEASE); }

// Names of the records of a list, in list order.
inline std::vector<std::string> names(reginfo *const *head, pthread_rwlock_t *lock) {
    std::vector<std::string> out;
    pthread_rwlock_rdlock(lock);
    dbg::list_walk(*head, [&](reginfo *r) {
        out.push_back(r->name != nullptr ? r->name : "(null)");
        return true;
    });
    pthread_rwlock_unlock(lock);
    return out;
}

inline std::vector<std::string> active_names() {
    return names(&debug_registrations, &debug_registrations_lock);
}

inline std::vector<std::string> pending_names() {
    return names(&pending_debug_registrations, &pending_debug_registrations_lock);
}

inline reginfo *find_on(reginfo *const *head, pthread_rwlock_t *lock, const char *name) {
    pthread_rwlock_rdlock(lock);
    reginfo *r = dbg::list_find(*head, [&](reginfo *p) {
        return p->name != nullptr && strcmp(p->name, name) == 0;
    });
    pthread_rwlock_unlock(lock);
    return r;
}

inline reginfo *find_active(const char *name) {
    return find_on(&debug_registrations, &debug_registrations_lock, name);
}

inline reginfo *find_pending(const char *name) {
    return find_on(&pending_debug_registrations, &pending_debug_registrations_lock, name);
}

inline bool logged(const std::string &text) { return syslog_test_log_find(text.c_str()) >= 0; }

inline int logged_severity(const std::string &text) {
    int i = syslog_test_log_find(text.c_str());
    if (i < 0) return -1;
    int severity = -1;
    syslog_test_log_line(static_cast<uint32_t>(i), &severity);
    return severity;
}

// Every test starts from an empty registry, an untouched platform and a
// fresh event manager whose loop nobody runs unless the test does.
class Registrations : public ::testing::Test {
protected:
    uint64_t evh = 0;
    debug_event a = DEBUG_EVENT_INIT("alpha", DEBUG_TYPE_BOOLEAN);
    debug_event b = DEBUG_EVENT_INIT("beta", DEBUG_TYPE_BOOLEAN | DEBUG_TYPE_UINT32);
    debug_event c = DEBUG_EVENT_INIT("gamma", DEBUG_TYPE_STRING);
    // Single events of further registrations; they outlive every record.
    debug_event x = DEBUG_EVENT_INIT("x", DEBUG_TYPE_BOOLEAN);
    debug_event y = DEBUG_EVENT_INIT("y", DEBUG_TYPE_BOOLEAN);
    debug_event z = DEBUG_EVENT_INIT("z", DEBUG_TYPE_BOOLEAN);
    static constexpr int MANY = 8;
    debug_event many[MANY] = {
        DEBUG_EVENT_INIT("m", DEBUG_TYPE_BOOLEAN), DEBUG_EVENT_INIT("m", DEBUG_TYPE_BOOLEAN),
        DEBUG_EVENT_INIT("m", DEBUG_TYPE_BOOLEAN), DEBUG_EVENT_INIT("m", DEBUG_TYPE_BOOLEAN),
        DEBUG_EVENT_INIT("m", DEBUG_TYPE_BOOLEAN), DEBUG_EVENT_INIT("m", DEBUG_TYPE_BOOLEAN),
        DEBUG_EVENT_INIT("m", DEBUG_TYPE_BOOLEAN), DEBUG_EVENT_INIT("m", DEBUG_TYPE_BOOLEAN),
    };

    void SetUp() override {
        unsetenv("SYSDB_PRESENCE_FILE");
        unsetenv("PLATFORM_TYPE");
        unsetenv("SYSMGR_JOB_ID");
        sysdb_test_reset();
        set_shared(0, 0);
        plat_fault_clear();
        plat_call_count_reset();
        ptd_test_reset();
        syslog_test_capture_log(1);
        syslog_test_log_clear();
        debug_test_alloc_reset();
        debug_test_fail_mutex_init(0, 0);
        proc_test_set_name(nullptr);
        reset_identity();
        override_evh = 0;
        defer_connect_evh = 0;
        saved_evh = 0;
        debug_trace = 0;
        event_test_set_backoff(1, 5);
        evh = event_manager_create();
        ASSERT_NE(evh, 0u);
    }

    void TearDown() override {
        plat_fault_clear();
        debug_test_alloc_reset();
        debug_test_fail_mutex_init(0, 0);
        debug_trace = 0;
        override_evh = 0;
        defer_connect_evh = 0;
        free_everything();
        EXPECT_TRUE(active_names().empty());
        EXPECT_TRUE(pending_names().empty());
        EXPECT_EQ(event_test_conn_count(), 0u) << "an event connection outlived its record";
        // Ends every notification registration before the loop goes.
        sysdb_test_reset();
        set_shared(0, 0);
        event_manager_destroy(evh);
        saved_evh = 0;
        proc_test_set_name(nullptr);
        unsetenv("PLATFORM_TYPE");
        unsetenv("SYSMGR_JOB_ID");
        reset_identity();
    }

    // The unload path frees what a test left registered.
    static void free_everything() { _cleanup_debugging(nullptr, 1, nullptr); }

    // a -> b -> c, prepared the way a process does it.
    void chain3() {
        ASSERT_EQ(debug_init_event(&a, &a, 1, nullptr, "alpha", DEBUG_TYPE_BOOLEAN), 0u);
        ASSERT_EQ(debug_init_event(&b, &a, 2, nullptr, "beta", DEBUG_TYPE_BOOLEAN | DEBUG_TYPE_UINT32),
                  0u);
        ASSERT_EQ(debug_init_event(&c, &a, 3, nullptr, "gamma", DEBUG_TYPE_STRING), 0u);
    }

    // Runs the loop until pred holds (or the loop has nothing left to do
    // for a long while, which the caller's assertion then reports).
    template <class Pred>
    bool run_until(Pred pred, int rounds = 2000) {
        for (int i = 0; i < rounds && !pred(); i++) event_manager_run_once(evh, 5);
        return pred();
    }
};

}  // namespace regtest

#endif
