// Registration under load: threads register and clean up their flags, set
// them locally and print, while an operator thread writes items, the event
// loop delivers the notifications and runs the workers, connections are
// dropped under it and pending processing runs from yet another thread.
// Afterwards nothing may be left: no request, no terminal, no registration,
// no event connection. Meant to run under ThreadSanitizer and
// AddressSanitizer too.
#include <gtest/gtest.h>
#include <pthread.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "cond_internal.h"
#include "internal.h"
#include "list.h"
#include "platform/test/event_ctl.h"
#include "platform/test/fault.h"
#include "platform/test/sysdb_ctl.h"
#include "platform/test/syslog_ctl.h"

namespace {

constexpr int REGISTRANTS = 4;
constexpr auto RUN_FOR = std::chrono::milliseconds(2000);

uint64_t shared_lr() {
    pthread_mutex_lock(&debug_connid_lock);
    uint64_t c = g_connid_LR;
    pthread_mutex_unlock(&debug_connid_lock);
    return c;
}

// What one registrant thread owns: its flags and its path.
struct Registrant {
    int id = 0;
    debug_event alpha = {};
    debug_event beta = {};
    char path[64] = {};
    char tty[16] = {};
    uint32_t beta_flags = DEBUG_TYPE_BOOLEAN;
    uint32_t rounds = 0;
    uint32_t failures = 0;
    bool left_requests = false;
};

void registrant(Registrant *me, uint64_t evh, const std::atomic<bool> *stop) {
    snprintf(me->path, sizeof me->path, "/debug/stress/t%d/", me->id);
    snprintf(me->tty, sizeof me->tty, "local%d", me->id);
    uint32_t one = 1;
    while (!stop->load(std::memory_order_relaxed)) {
        if (debug_init_event(&me->alpha, &me->alpha, 0, nullptr, "alpha", DEBUG_TYPE_BOOLEAN) != 0 ||
            debug_init_event(&me->beta, &me->alpha, 0, nullptr, "beta", me->beta_flags) != 0) {
            me->failures++;
            break;
        }
        if (debug_register(me->path, &me->alpha, evh, nullptr, nullptr, nullptr, 0) != 0)
            me->failures++;
        if (debug_set_flag_internal(&me->beta, DEBUG_OP_ADD, &one, DEBUG_TYPE_BOOLEAN, me->tty,
                                    nullptr) != 0)
            me->failures++;
        // Published now when the registration is bound, else left to the
        // worker.
        debug_set_flag_immediate(&me->alpha, DEBUG_OP_ADD, &one, DEBUG_TYPE_BOOLEAN, me->tty, nullptr);
        for (int i = 0; i < 20; i++) {
            buginf(&me->alpha, nullptr, 0, "alpha %d round %u", me->id, me->rounds);
            buginf(&me->beta, nullptr, 0, "beta %d round %u", me->id, me->rounds);
            if ((i & 7) == 0) std::this_thread::yield();
        }
        if (me->rounds % 3 == 0)
            debug_set_flag_immediate(&me->alpha, DEBUG_OP_REMOVE, &one, DEBUG_TYPE_BOOLEAN, me->tty,
                                     nullptr);
        if (debug_cleanup(me->path) != 0) me->failures++;
        if (me->alpha.requests != nullptr || me->beta.requests != nullptr) me->left_requests = true;
        me->rounds++;
    }
}

// The operator's tool: switches flags of every registrant on and off for a
// few terminals, binding again when its connection is lost.
void operator_tool(const std::atomic<bool> *stop, uint32_t *writes) {
    uint64_t op = 0;
    uint32_t one = 1;
    uint32_t n = 0;
    while (!stop->load(std::memory_order_relaxed)) {
        if (op == 0 && _sysdb_bind(&op, "/debug/&&/LR/", 0) != 0) {
            std::this_thread::yield();
            continue;
        }
        char item[128];
        snprintf(item, sizeof item, "__TTY__vty%u/__RACK__0/stress/t%u/%s/1", n % 3,
                 (n / 3) % REGISTRANTS, (n & 1) ? "alpha" : "beta");
        uint32_t rc = (n / 7) % 2 == 0
                          ? sysdb_item_set(op, item, SYSDB_TYPE_UINT32, &one, sizeof one, 1)
                          : sysdb_item_delete(op, item, 0);
        if (rc == SYSDB_ERR_CONN_LOST) {
            _sysdb_unbind(op);
            op = 0;
        }
        (*writes)++;
        n++;
        if ((n & 15) == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    if (op != 0) _sysdb_unbind(op);
}

TEST(StressRegistration, RegistrationsComeAndGoWhileConnectionsDrop) {
    sysdb_test_reset();
    sysdb_present = 0;
    pthread_mutex_lock(&debug_connid_lock);
    g_connid_LR = 0;
    g_connid_ADMIN = 0;
    pthread_mutex_unlock(&debug_connid_lock);
    plat_fault_clear();
    syslog_test_capture_log(0);
    syslog_test_discard_tty(1);
    event_test_set_backoff(1, 5);
    const uint32_t conns_before = event_test_conn_count();

    uint64_t evh = event_manager_create();
    ASSERT_NE(evh, 0u);
    std::thread loop([evh] { event_manager_run(evh); });

    std::atomic<bool> stop{false};
    std::vector<Registrant> regs(REGISTRANTS);
    std::vector<std::thread> threads;
    for (int i = 0; i < REGISTRANTS; i++) {
        regs[i].id = i;
        // One registrant's flag asks for the interface condition, so the
        // condition road runs under load too.
        if (i == 0) regs[i].beta_flags = DEBUG_TYPE_BOOLEAN | DEBUG_TYPE_HANDLE;
        threads.emplace_back(registrant, &regs[i], evh, &stop);
    }
    uint32_t writes = 0;
    threads.emplace_back(operator_tool, &stop, &writes);
    uint32_t breaks = 0;
    threads.emplace_back([&] {
        while (!stop.load(std::memory_order_relaxed)) {
            uint64_t c = shared_lr();
            if (c != 0 && sysdb_test_break_connection(c) == 0) breaks++;
            std::this_thread::sleep_for(std::chrono::milliseconds(15));
        }
    });
    threads.emplace_back([&] {
        while (!stop.load(std::memory_order_relaxed)) {
            debug_process_pending_registrations(evh);
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
    });

    std::this_thread::sleep_for(RUN_FOR);
    stop.store(true);
    for (std::thread &t : threads) t.join();
    event_manager_stop(evh);
    loop.join();

    for (const Registrant &r : regs) {
        SCOPED_TRACE(r.id);
        EXPECT_GT(r.rounds, 0u);
        EXPECT_EQ(r.failures, 0u);
        EXPECT_FALSE(r.left_requests);
        EXPECT_EQ(r.alpha.requests, nullptr);
        EXPECT_EQ(r.beta.requests, nullptr);
    }
    EXPECT_GT(writes, 0u);
    EXPECT_GT(breaks, 0u);

    // The interface condition outlives the flags that asked for it; it goes
    // only when unregistered.
    EXPECT_NE(debug_interface_condition, nullptr);
    EXPECT_EQ(debug_unregister_condition(&debug_interface_condition), 0u);

    // Nothing of any registration is left.
    EXPECT_EQ(known_tty_count, 0u);
    EXPECT_EQ(known_tty_bits, 0u);
    EXPECT_EQ(known_ttys, nullptr);
    pthread_rwlock_rdlock(&debug_registrations_lock);
    EXPECT_EQ(debug_registrations, nullptr);
    pthread_rwlock_unlock(&debug_registrations_lock);
    pthread_rwlock_rdlock(&debug_associations_lock);
    EXPECT_EQ(debug_associations, nullptr);
    pthread_rwlock_unlock(&debug_associations_lock);
    pthread_rwlock_rdlock(&pending_debug_registrations_lock);
    EXPECT_EQ(pending_debug_registrations, nullptr);
    pthread_rwlock_unlock(&pending_debug_registrations_lock);
    EXPECT_EQ(event_test_conn_count(), conns_before);
    EXPECT_EQ(sysdb_test_registration_count(), 0u);

    sysdb_test_reset();
    pthread_mutex_lock(&debug_connid_lock);
    g_connid_LR = 0;
    pthread_mutex_unlock(&debug_connid_lock);
    event_manager_destroy(evh);
    syslog_test_discard_tty(0);
}

}  // namespace
