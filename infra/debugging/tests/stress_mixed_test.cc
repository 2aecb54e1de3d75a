// Everything at once for a few seconds: registrants register, set, print and
// tear down their flags; an operator's tool sets and deletes flag and
// condition items through a sysdb connection of its own; printers call
// buginf and debug_checkflag on many threads, with and without data that
// conditions narrow; a condition thread adds and removes values, matches
// them and sends counted condition items; connections are dropped under all
// of it and pending registrations are processed from yet another thread.
// The process's event loop runs on a thread of its own.
//
// Afterwards every count is back to zero: terminals, requests, associations,
// sent conditions, registrations, event connections, notification
// registrations and sysdb connections. Every loop is bounded both by the
// clock and by an iteration count. Meant to run under ThreadSanitizer and
// AddressSanitizer too.
#include <gtest/gtest.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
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

constexpr auto RUN_FOR = std::chrono::milliseconds(3000);
constexpr int REGISTRANTS = 4;
constexpr int PRINTERS = 8;
constexpr uint32_t OPERATOR_TTYS = 4;
// Upper bounds of the loops, whatever the clock says.
constexpr uint32_t MAX_ROUNDS = 20000;
constexpr uint32_t MAX_PRINTS = 2000000;
constexpr uint32_t MAX_WRITES = 400000;

constexpr const char *SHARED_PATH = "/debug/mixed/shared/";
constexpr const char *COND_NAME = "mixedc";

uint64_t shared_lr() {
    pthread_mutex_lock(&debug_connid_lock);
    uint64_t c = g_connid_LR;
    pthread_mutex_unlock(&debug_connid_lock);
    return c;
}

void set_shared(uint64_t lr, uint64_t admin) {
    pthread_mutex_lock(&debug_connid_lock);
    g_connid_LR = lr;
    g_connid_ADMIN = admin;
    pthread_mutex_unlock(&debug_connid_lock);
}

// Failures seen by the threads, reported once they are joined.
struct Tally {
    std::atomic<uint32_t> failures{0};
    std::atomic<uint32_t> first_code{0};
    std::atomic<const char *> first_what{nullptr};
    void check(uint32_t rc, const char *what, uint32_t allowed = DEBUG_OK) {
        if (rc == DEBUG_OK || rc == allowed) return;
        if (failures.fetch_add(1) == 0) {
            first_code = rc;
            first_what = what;
        }
    }
};

// What every thread shares: the stop flag, the loop, the persistent flags
// that printers use, the condition.
struct Shared {
    std::atomic<bool> stop{false};
    uint64_t evh = 0;
    debug_event adj = {};    // boolean
    debug_event pkt = {};    // boolean and uint32
    debug_event iface = {};  // boolean and handle: tied to the interface condition and to COND_NAME
    // The condition's handle variable, which its worker writes, and the
    // copy the threads use.
    debug_condition *cond_slot = nullptr;
    debug_condition *cond = nullptr;
    Tally tally;
    std::atomic<uint32_t> rounds{0}, prints{0}, writes{0}, breaks{0}, cond_changes{0}, sends{0};
};

bool stopping(const Shared &s) { return s.stop.load(std::memory_order_relaxed); }

// ---------------------------------------------------------------------------
// Registrants: their own flags, registered and torn down again and again.

void registrant(Shared *s, int id) {
    debug_event alpha = {};
    debug_event beta = {};
    char path[64], tty[16];
    snprintf(path, sizeof path, "/debug/mixed/t%d/", id);
    snprintf(tty, sizeof tty, "local%d", id);
    char info_add[64], info_remove[64];
    snprintf(info_add, sizeof info_add, "1 1 alpha flaginfo%d 1 1", id);
    snprintf(info_remove, sizeof info_remove, "1 2 alpha flaginfo%d 1 1", id);
    uint32_t one = 1;
    for (uint32_t round = 0; round < MAX_ROUNDS && !stopping(*s); ++round) {
        s->tally.check(debug_init_event(&alpha, &alpha, 0, nullptr, "alpha", DEBUG_TYPE_BOOLEAN),
                       "debug_init_event");
        s->tally.check(debug_init_event(&beta, &alpha, 0, nullptr, "beta",
                                        DEBUG_TYPE_BOOLEAN | DEBUG_TYPE_HANDLE),
                       "debug_init_event");
        s->tally.check(debug_register(path, &alpha, s->evh, nullptr, nullptr, nullptr, 0),
                       "debug_register");
        s->tally.check(
            debug_set_flag_internal(&beta, DEBUG_OP_ADD, &one, DEBUG_TYPE_BOOLEAN, tty, nullptr),
            "debug_set_flag_internal");
        // Published now when the registration is bound, else by the worker.
        s->tally.check(
            debug_set_flag_immediate(&alpha, DEBUG_OP_ADD, &one, DEBUG_TYPE_BOOLEAN, tty, nullptr),
            "debug_set_flag_immediate");
        {
            std::string text = info_add;
            s->tally.check(debug_set_flag_info(&alpha, text.data(), text.size() + 1, nullptr),
                           "debug_set_flag_info add");
        }
        for (int i = 0; i < 10; i++) {
            uint32_t handle = static_cast<uint32_t>(i);
            buginf(&alpha, nullptr, 0, "registrant %d round %u", id, round);
            buginf(&beta, &handle, DEBUG_TYPE_HANDLE, "registrant %d handle %u", id, handle);
        }
        if (round % 2 == 0) {
            std::string text = info_remove;
            s->tally.check(debug_set_flag_info(&alpha, text.data(), text.size() + 1, nullptr),
                           "debug_set_flag_info remove");
            s->tally.check(debug_set_flag_immediate(&alpha, DEBUG_OP_REMOVE, &one,
                                                    DEBUG_TYPE_BOOLEAN, tty, nullptr),
                           "debug_set_flag_immediate remove");
        }
        s->tally.check(debug_cleanup(path), "debug_cleanup");
        if (alpha.requests != nullptr || beta.requests != nullptr)
            s->tally.check(0xdead0002u, "requests left after debug_cleanup");
        s->rounds.fetch_add(1, std::memory_order_relaxed);
    }
}

// ---------------------------------------------------------------------------
// The operator's tool: flags of the persistent registration and of the
// registrants, and condition values, on a few terminals; binds again when
// its connection is lost.

void operator_tool(Shared *s) {
    uint64_t op = 0;
    const uint32_t one = 1;
    const char *const flags[] = {"shared/adj", "shared/pkt", "shared/iface", "t0/alpha",
                                 "t1/beta",    "t2/alpha",   "t3/beta"};
    constexpr uint32_t NFLAGS = sizeof flags / sizeof flags[0];
    for (uint32_t n = 0; n < MAX_WRITES && !stopping(*s); ++n) {
        if (op == 0 && _sysdb_bind(&op, "/debug/&&/LR/", 0) != 0) {
            op = 0;
            std::this_thread::yield();
            continue;
        }
        const uint32_t tty = n % OPERATOR_TTYS;
        const bool set = (n / 5) % 2 == 0;
        char item[160];
        uint32_t rc;
        switch (n % 3) {
            case 0:
            case 1:
                snprintf(item, sizeof item, "__TTY__vty%u/__RACK__0/mixed/%s/1", tty,
                         flags[(n / OPERATOR_TTYS) % NFLAGS]);
                rc = set ? sysdb_item_set(op, item, SYSDB_TYPE_UINT32, &one, sizeof one, 1)
                         : sysdb_item_delete(op, item, 0);
                break;
            default: {
                const uint32_t value = (n / 7) % 3;
                if ((n / 3) % 2 == 0) {
                    snprintf(item, sizeof item, "condition/%s/__TTY__vty%u/__RACK__0/%u", COND_NAME,
                             tty, value);
                    rc = set ? sysdb_item_set(op, item, SYSDB_TYPE_UINT32, &value, sizeof value, 1)
                             : sysdb_item_delete(op, item, 0);
                } else {
                    snprintf(item, sizeof item, "condition/interface/__TTY__vty%u/__RACK__0/%08x",
                             tty, value);
                    rc = set ? sysdb_item_set(op, item, SYSDB_TYPE_CLIENT, &value, sizeof value, 1)
                             : sysdb_item_delete(op, item, 0);
                }
                break;
            }
        }
        if (rc == SYSDB_ERR_CONN_LOST) {
            _sysdb_unbind(op);
            op = 0;
        }
        s->writes.fetch_add(1, std::memory_order_relaxed);
        if ((n & 31) == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    if (op != 0) _sysdb_unbind(op);
}

// ---------------------------------------------------------------------------
// Printers: the persistent flags, as a busy process prints them.

void printer(Shared *s, int id) {
    for (uint32_t i = 0; i < MAX_PRINTS && !stopping(*s); ++i) {
        uint32_t value = i % 3;
        buginf(&s->adj, nullptr, 0, "printer %d adjacency %u", id, i);
        buginf(&s->pkt, &value, DEBUG_TYPE_UINT32, "printer %d packet %u", id, i);
        buginf(&s->iface, &value, DEBUG_TYPE_UINT32, "printer %d iface %u", id, value);
        buginf(&s->iface, &value, DEBUG_TYPE_HANDLE, "printer %d handle %u", id, value);
        buginf_or(&s->adj, nullptr, 0, &s->iface, &value, DEBUG_TYPE_UINT32, "printer %d either %u",
                  id, i);
        ttylist tl = 0;
        s->tally.check(debug_checkflag(&s->iface, &value, DEBUG_TYPE_UINT32, &tl),
                       "debug_checkflag");
        ttylist matched = 0;
        uint32_t v = value;
        s->tally.check(debug_condition_match(s->cond, &v, DEBUG_TYPE_UINT32, &matched),
                       "debug_condition_match");
        if ((i & 63) == 0) {
            ttylist all = 0;
            debug_list_not(&all, &all);
            free(debug_tty_names(&all));
        }
        s->prints.fetch_add(1, std::memory_order_relaxed);
        if ((i & 255) == 0) std::this_thread::yield();
    }
}

// ---------------------------------------------------------------------------
// Condition values of the process's own, matched and sent.

void condition_thread(Shared *s) {
    char tty[16];
    // Terminals of its own for sending, held for the whole run.
    uint32_t bits[2] = {0, 0};
    s->tally.check(debug_find_assign_tty_flag("send0", &bits[0]), "debug_find_assign_tty_flag");
    s->tally.check(debug_find_assign_tty_flag("send1", &bits[1]), "debug_find_assign_tty_flag");
    ttylist both = bits[0] | bits[1];
    for (uint32_t i = 0; i < MAX_ROUNDS * 10 && !stopping(*s); ++i) {
        uint32_t value = i % 3;
        snprintf(tty, sizeof tty, "cond%u", i % 3);
        s->tally.check(debug_set_condition_internal(DEBUG_OP_ADD, COND_NAME, s->cond, &value,
                                                    DEBUG_TYPE_UINT32, tty),
                       "debug_set_condition_internal add");
        // The process's own flag for that terminal, which the value narrows.
        uint32_t one = 1;
        s->tally.check(debug_set_flag_internal(&s->iface, DEBUG_OP_ADD, &one, DEBUG_TYPE_BOOLEAN,
                                               tty, nullptr),
                       "debug_set_flag_internal", DEBUG_INFO_DUPLICATE);
        ttylist matched = 0;
        s->tally.check(debug_condition_match(s->cond, &value, DEBUG_TYPE_UINT32, &matched),
                       "debug_condition_match");
        buginf(&s->iface, &value, DEBUG_TYPE_UINT32, "condition %u", value);
        if (i % 4 == 0) {
            s->tally.check(
                debug_send_condition(DEBUG_OP_ADD, COND_NAME, &value, DEBUG_TYPE_UINT32, &both),
                "debug_send_condition add");
            s->tally.check(
                debug_send_condition(DEBUG_OP_REMOVE, COND_NAME, &value, DEBUG_TYPE_UINT32, &both),
                "debug_send_condition delete");
            s->sends.fetch_add(1, std::memory_order_relaxed);
        }
        s->tally.check(debug_set_condition_internal(DEBUG_OP_REMOVE, COND_NAME, s->cond, &value,
                                                    DEBUG_TYPE_UINT32, tty),
                       "debug_set_condition_internal remove");
        if (i % 2 == 1)
            s->tally.check(debug_set_flag_internal(&s->iface, DEBUG_OP_REMOVE, &one,
                                                   DEBUG_TYPE_BOOLEAN, tty, nullptr),
                           "debug_set_flag_internal remove");
        s->cond_changes.fetch_add(1, std::memory_order_relaxed);
    }
    debug_decrement_tty_usage_count(bits[0]);
    debug_decrement_tty_usage_count(bits[1]);
}

// ---------------------------------------------------------------------------
// Connections lost under everything: the plane's shared one and the
// condition's own.

void breaker(Shared *s) {
    uint32_t code = 0;
    reginfo *cr = debug_find_condition_reginfo(s->cond, "stress_mixed", &code);
    for (uint32_t i = 0; i < MAX_ROUNDS && !stopping(*s); ++i) {
        uint64_t c = shared_lr();
        if (c != 0 && sysdb_test_break_connection(c) == 0) s->breaks.fetch_add(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (cr != nullptr && i % 3 == 0) {
            pthread_mutex_lock(&cr->lock);
            uint64_t own = cr->connid;
            pthread_mutex_unlock(&cr->lock);
            if (own != 0 && sysdb_test_break_connection(own) == 0) s->breaks.fetch_add(1);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

uint32_t list_length(reginfo *const *head, pthread_rwlock_t *lock) {
    pthread_rwlock_rdlock(lock);
    uint32_t n = 0;
    dbg::list_walk(*head, [&](reginfo *) {
        ++n;
        return true;
    });
    pthread_rwlock_unlock(lock);
    return n;
}

TEST(StressMixed, EverythingAtOnceLeavesNothingBehind) {
    unsetenv("SYSDB_PRESENCE_FILE");
    sysdb_test_reset();
    set_shared(0, 0);
    plat_fault_clear();
    saved_evh = 0;
    override_evh = 0;
    defer_connect_evh = 0;
    debug_clear_conditions_pending = 0;
    syslog_test_capture_log(1);
    syslog_test_log_clear();
    syslog_test_discard_tty(1);
    event_test_set_backoff(1, 5);
    const uint32_t conns_before = sysdb_test_conn_count();
    const uint32_t event_conns_before = event_test_conn_count();
    const uint32_t notify_before = sysdb_test_registration_count();
    ASSERT_EQ(known_tty_count, 0u);

    Shared s;
    s.evh = event_manager_create();
    ASSERT_NE(s.evh, 0u);
    std::thread loop([&] { event_manager_run(s.evh); });

    // The persistent registration and the condition the printers use.
    ASSERT_EQ(debug_init_event(&s.adj, &s.adj, 0, nullptr, "adj", DEBUG_TYPE_BOOLEAN), 0u);
    ASSERT_EQ(
        debug_init_event(&s.pkt, &s.adj, 0, nullptr, "pkt", DEBUG_TYPE_BOOLEAN | DEBUG_TYPE_UINT32),
        0u);
    ASSERT_EQ(debug_init_event(&s.iface, &s.adj, 0, nullptr, "iface",
                               DEBUG_TYPE_BOOLEAN | DEBUG_TYPE_HANDLE),
              0u);
    ASSERT_EQ(debug_register(SHARED_PATH, &s.adj, s.evh, nullptr, nullptr, nullptr, 0), 0u);
    ASSERT_EQ(debug_register_condition(COND_NAME, DEBUG_TYPE_UINT32, s.evh, nullptr, nullptr,
                                       nullptr, &s.cond_slot),
              0u);
    s.cond = __atomic_load_n(&s.cond_slot, __ATOMIC_ACQUIRE);
    ASSERT_NE(s.cond, nullptr);
    ASSERT_EQ(debug_associate_condition(&s.iface, s.cond), 0u);

    std::vector<std::thread> threads;
    for (int i = 0; i < REGISTRANTS; i++) threads.emplace_back(registrant, &s, i);
    for (int i = 0; i < PRINTERS; i++) threads.emplace_back(printer, &s, i);
    threads.emplace_back(operator_tool, &s);
    threads.emplace_back(condition_thread, &s);
    threads.emplace_back(breaker, &s);
    threads.emplace_back([&s] {
        for (uint32_t i = 0; i < MAX_ROUNDS && !stopping(s); ++i) {
            debug_process_pending_registrations(s.evh);
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
    });

    std::this_thread::sleep_for(RUN_FOR);
    s.stop.store(true);
    for (std::thread &t : threads) t.join();

    for (auto [name, n] : {std::pair{"rounds", s.rounds.load()},
                           {"prints", s.prints.load()},
                           {"writes", s.writes.load()},
                           {"breaks", s.breaks.load()},
                           {"condition_changes", s.cond_changes.load()},
                           {"sends", s.sends.load()}})
        ::testing::Test::RecordProperty(name, std::to_string(n));
    EXPECT_EQ(s.tally.failures.load(), 0u)
        << "first: " << (s.tally.first_what.load() != nullptr ? s.tally.first_what.load() : "")
        << " answered 0x" << std::hex << s.tally.first_code.load();
    EXPECT_GT(s.rounds.load(), 0u);
    EXPECT_GT(s.prints.load(), 0u);
    EXPECT_GT(s.writes.load(), 0u);
    EXPECT_GT(s.breaks.load(), 0u);
    EXPECT_GT(s.cond_changes.load(), 0u);
    EXPECT_GT(s.sends.load(), 0u);

    // The end of the process's debugging, with its loop still running.
    EXPECT_EQ(debug_cleanup(SHARED_PATH), 0u);
    EXPECT_EQ(debug_unregister_condition(&s.cond_slot), 0u);
    for (debug_condition **slot :
         {&debug_interface_condition, &debug_ipaddr_condition, &debug_username_condition}) {
        if (*slot != nullptr) {
            EXPECT_EQ(debug_unregister_condition(slot), 0u);
        }
    }
    event_manager_stop(s.evh);
    loop.join();

    for (const debug_event *ev : {&s.adj, &s.pkt, &s.iface}) {
        EXPECT_EQ(ev->requests, nullptr) << ev->name;
        EXPECT_EQ(ev->reginfo, nullptr) << ev->name;
    }
    EXPECT_EQ(known_tty_count, 0u);
    EXPECT_EQ(known_tty_bits, 0u);
    EXPECT_EQ(known_ttys, nullptr);
    EXPECT_EQ(list_length(&debug_registrations, &debug_registrations_lock), 0u);
    EXPECT_EQ(list_length(&pending_debug_registrations, &pending_debug_registrations_lock), 0u);
    EXPECT_EQ(debug_associations, nullptr);
    EXPECT_EQ(debug_sent_conditions, nullptr);
    EXPECT_EQ(event_test_conn_count(), event_conns_before);
    EXPECT_EQ(sysdb_test_registration_count(), notify_before);
    // The plane's shared connection outlives the registrations by design.
    EXPECT_EQ(sysdb_test_conn_count() - (shared_lr() != 0 ? 1u : 0u), conns_before);
    // Nothing was found corrupt, nothing made the library give up.
    for (uint32_t i = 0; i < syslog_test_log_count(); i++) {
        int severity = -1;
        const char *line = syslog_test_log_line(i, &severity);
        EXPECT_NE(severity, 0) << line;
        EXPECT_NE(severity, 3) << line;
    }

    sysdb_test_reset();
    set_shared(0, 0);
    event_manager_destroy(s.evh);
    saved_evh = 0;
    syslog_test_discard_tty(0);
    syslog_test_capture_log(0);
    syslog_test_log_clear();
}

}  // namespace
