// The sysdb road end to end, on the in-process sysdb and a real event loop:
// a process registers /debug/example/, an operator's tool sets and deletes
// items through a second sysdb connection, the notifications arrive on the
// process's loop, and buginf reaches the terminals that asked. Connection
// loss, a sysdb installed late and a handle learnt late are played through
// the same flow.
#include <gtest/gtest.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "internal.h"
#include "platform/test/event_ctl.h"
#include "platform/test/fault.h"
#include "platform/test/sysdb_ctl.h"
#include "platform/test/syslog_ctl.h"

namespace {

uint64_t shared_lr() {
    pthread_mutex_lock(&debug_connid_lock);
    uint64_t c = g_connid_LR;
    pthread_mutex_unlock(&debug_connid_lock);
    return c;
}

// Deliveries to one terminal whose text holds `text`.
uint32_t lines_on(const char *tty, const char *text) {
    uint32_t n = 0;
    for (uint32_t i = 0; i < syslog_test_tty_count(); i++) {
        syslog_test_tty_rec rec;
        if (syslog_test_tty_get(i, &rec) != 0) continue;
        if (strstr(rec.text, text) == nullptr) continue;
        // The record's terminal field: names separated by single blanks.
        std::string names = std::string(" ") + rec.ttys + " ";
        if (names.find(std::string(" ") + tty + " ") != std::string::npos) n++;
    }
    return n;
}

bool item_present(const std::string &path) {
    uint32_t type = 0, length = 0;
    char value[64];
    return sysdb_item_get(0, path.c_str(), &type, value, sizeof value, &length) == 0;
}

class E2e : public ::testing::Test {
protected:
    uint64_t evh = 0;
    uint64_t op = 0;  // the operator's connection
    debug_event ev_adj = {};
    debug_event ev_pkt = {};
    debug_event ev_tmr = {};
    char presence[64] = {};

    void SetUp() override {
        snprintf(presence, sizeof presence, "/tmp/e2e_sysdb_presence_%d", static_cast<int>(getpid()));
        unlink(presence);
        unsetenv("SYSDB_PRESENCE_FILE");
        sysdb_test_reset();
        sysdb_present = 0;
        pthread_mutex_lock(&debug_connid_lock);
        g_connid_LR = 0;
        g_connid_ADMIN = 0;
        pthread_mutex_unlock(&debug_connid_lock);
        override_evh = 0;
        saved_evh = 0;
        defer_connect_evh = 0;
        plat_fault_clear();
        syslog_test_capture_log(1);
        syslog_test_log_clear();
        syslog_test_capture_tty(1);
        syslog_test_tty_clear();
        event_test_set_backoff(1, 10);
        evh = event_manager_create();
        ASSERT_NE(evh, 0u);
        ASSERT_EQ(debug_init_event(&ev_adj, &ev_adj, 0, nullptr, "adjacency", DEBUG_TYPE_BOOLEAN), 0u);
        ASSERT_EQ(debug_init_event(&ev_pkt, &ev_adj, 0, nullptr, "packets",
                                   DEBUG_TYPE_BOOLEAN | DEBUG_TYPE_UINT32),
                  0u);
        ASSERT_EQ(debug_init_event(&ev_tmr, &ev_adj, 0, nullptr, "timers", DEBUG_TYPE_BOOLEAN), 0u);
    }

    void TearDown() override {
        EXPECT_EQ(debug_cleanup("/debug/example/"), 0u);
        for (int i = 0; i < 5; i++) event_manager_run_once(evh, 2);
        if (op != 0) _sysdb_unbind(op);
        EXPECT_EQ(ev_adj.requests, nullptr);
        EXPECT_EQ(ev_pkt.requests, nullptr);
        EXPECT_EQ(ev_tmr.requests, nullptr);
        EXPECT_EQ(known_tty_count, 0u);
        EXPECT_EQ(known_tty_bits, 0u);
        sysdb_test_reset();
        pthread_mutex_lock(&debug_connid_lock);
        g_connid_LR = 0;
        g_connid_ADMIN = 0;
        pthread_mutex_unlock(&debug_connid_lock);
        event_manager_destroy(evh);
        unsetenv("SYSDB_PRESENCE_FILE");
        unlink(presence);
        sysdb_present = 0;
        saved_evh = 0;
        syslog_test_capture_tty(0);
        syslog_test_tty_clear();
        syslog_test_capture_log(0);
        syslog_test_log_clear();
    }

    bool run_until(const std::function<bool()> &cond, int rounds = 1000) {
        for (int i = 0; i < rounds; i++) {
            if (cond()) return true;
            event_manager_run_once(evh, 5);
        }
        return cond();
    }

    reginfo *reg() const { return ev_adj.reginfo; }

    bool registered() const {
        reginfo *r = reg();
        if (r == nullptr) return false;
        pthread_mutex_lock(&r->lock);
        bool ok = (r->state & (ON_ACTIVE_LIST | SYSDB_REGISTERED)) ==
                      (ON_ACTIVE_LIST | SYSDB_REGISTERED) &&
                  r->connid != 0 && r->connid == shared_lr();
        pthread_mutex_unlock(&r->lock);
        return ok;
    }

    void operator_bind() { ASSERT_EQ(_sysdb_bind(&op, "/debug/&&/LR/", 0), 0u); }

    void operator_set(const std::string &item) {
        uint32_t one = 1;
        ASSERT_EQ(sysdb_item_set(op, item.c_str(), SYSDB_TYPE_UINT32, &one, sizeof one, 1), 0u);
    }

    void operator_delete(const std::string &item) {
        ASSERT_EQ(sysdb_item_delete(op, item.c_str(), 0), 0u);
    }

    // An operator item that is for this process: timers for a terminal of
    // its own. Deliveries keep their order on the loop, so once it arrived
    // every item set before it was handled.
    void sync_with_loop(const char *tty) {
        std::string item = std::string("__TTY__") + tty + "/__RACK__0/example/timers/1";
        operator_set(item);
        ASSERT_TRUE(run_until([&] { return debug_event_active(&ev_tmr); }));
        operator_delete(item);
        ASSERT_TRUE(run_until([&] { return !debug_event_active(&ev_tmr); }));
    }

    // The operator switches adjacency on for vty0, the process prints, the
    // operator switches it off again.
    void operator_round_trip(const char *tag) {
        const std::string item = "__TTY__vty0/__RACK__0/example/adjacency/1";
        operator_set(item);
        ASSERT_TRUE(run_until([&] { return debug_event_active(&ev_adj); }));
        ASSERT_NE(ev_adj.requests, nullptr);
        EXPECT_STREQ(ev_adj.requests->tty, "vty0");

        buginf(&ev_adj, nullptr, 0, "adjacency FULL %s", tag);
        buginf(&ev_tmr, nullptr, 0, "timer fired %s", tag);
        EXPECT_EQ(lines_on("vty0", (std::string("adjacency FULL ") + tag).c_str()), 1u);
        EXPECT_EQ(lines_on("vty0", (std::string("timer fired ") + tag).c_str()), 0u);

        operator_delete(item);
        ASSERT_TRUE(run_until([&] { return !debug_event_active(&ev_adj); }));
        buginf(&ev_adj, nullptr, 0, "adjacency DOWN %s", tag);
        EXPECT_EQ(lines_on("vty0", (std::string("adjacency DOWN ") + tag).c_str()), 0u);
    }
};

TEST_F(E2e, OperatorSettingsReachTheTerminal) {
    ASSERT_EQ(debug_register("/debug/example/", &ev_adj, evh, nullptr, nullptr, nullptr, 0), 0u);
    ASSERT_TRUE(run_until([&] { return registered(); }));
    operator_bind();
    operator_round_trip("first");

    // A setting made before the process registers arrives when it does.
    ASSERT_EQ(debug_cleanup("/debug/example/"), 0u);
    operator_set("__TTY__vty2/__RACK__0/example/packets/1");
    ASSERT_EQ(debug_init_event(&ev_adj, &ev_adj, 0, nullptr, "adjacency", DEBUG_TYPE_BOOLEAN), 0u);
    ASSERT_EQ(debug_init_event(&ev_pkt, &ev_adj, 0, nullptr, "packets",
                               DEBUG_TYPE_BOOLEAN | DEBUG_TYPE_UINT32),
              0u);
    ASSERT_EQ(debug_init_event(&ev_tmr, &ev_adj, 0, nullptr, "timers", DEBUG_TYPE_BOOLEAN), 0u);
    ASSERT_EQ(debug_register("/debug/example/", &ev_adj, evh, nullptr, nullptr, nullptr, 0), 0u);
    ASSERT_TRUE(run_until([&] { return debug_event_active(&ev_pkt); }));
    buginf(&ev_pkt, nullptr, 0, "packet seen");
    EXPECT_EQ(lines_on("vty2", "packet seen"), 1u);
    operator_delete("__TTY__vty2/__RACK__0/example/packets/1");
    ASSERT_TRUE(run_until([&] { return !debug_event_active(&ev_pkt); }));
}

TEST_F(E2e, ItemsForAnotherProcessOrJobChangeNothing) {
    ASSERT_EQ(debug_register("/debug/example/", &ev_adj, evh, nullptr, nullptr, nullptr, 0), 0u);
    ASSERT_TRUE(run_until([&] { return registered(); }));
    operator_bind();

    struct Case {
        const char *name;
        std::string item;
        bool applies;
    };
    const std::string me = std::to_string(getpid());
    const std::string other = std::to_string(getpid() + 1);
    const std::string job = std::to_string(debug_job_id + 4242);
    const Case cases[] = {
        {"another process id", "__TTY__vty0/__RACK__0/__PROC__" + other + "/example/adjacency/1", false},
        {"another job id", "__TTY__vty0/__RACK__0/__JID__" + job + "/example/adjacency/1", false},
        {"this process id", "__TTY__vty0/__RACK__0/__PROC__" + me + "/example/adjacency/1", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        operator_set(c.item);
        sync_with_loop("vty3");
        EXPECT_EQ(debug_event_active(&ev_adj) != 0, c.applies);
        operator_delete(c.item);
        sync_with_loop("vty3");
        EXPECT_FALSE(debug_event_active(&ev_adj));
    }
}

TEST_F(E2e, ConnectionLossRebindsAndRegistersAgain) {
    ASSERT_EQ(debug_register("/debug/example/", &ev_adj, evh, nullptr, nullptr, nullptr, 0), 0u);
    ASSERT_TRUE(run_until([&] { return registered(); }));
    operator_bind();

    // A setting the process publishes itself.
    uint32_t value = 42;
    ASSERT_EQ(debug_set_flag_immediate(&ev_pkt, DEBUG_OP_ADD, &value, DEBUG_TYPE_UINT32, "vty1",
                                       nullptr),
              0u);
    const std::string state =
        "/debug/&&/LR/__TTY__vty1/__PROC__" + std::to_string(getpid()) + "/packets/42";
    EXPECT_TRUE(item_present(state));
    buginf(&ev_pkt, &value, DEBUG_TYPE_UINT32, "packet 42");
    EXPECT_EQ(lines_on("vty1", "packet 42"), 1u);

    const uint64_t old = shared_lr();
    ASSERT_EQ(sysdb_test_break_connection(old), 0u);
    // The state item is gone with the store the connection was lost to.
    ASSERT_EQ(sysdb_item_delete(op, state.c_str() + strlen("/debug/&&/LR/"), 0), 0u);
    EXPECT_FALSE(item_present(state));

    ASSERT_TRUE(run_until([&] {
        uint64_t now = shared_lr();
        return now != 0 && now != old && registered();
    }));
    EXPECT_NE(reg()->connid, old);
    int32_t coid = 0;
    EXPECT_NE(sysdb_conn_to_coid(old, &coid), 0u);  // the lost one was released

    // The published setting is there again, and the operator reaches the
    // process on the new connection.
    EXPECT_TRUE(item_present(state));
    EXPECT_TRUE(debug_event_active(&ev_pkt));
    operator_round_trip("after loss");

    ASSERT_EQ(debug_set_flag_immediate(&ev_pkt, DEBUG_OP_REMOVE, &value, DEBUG_TYPE_UINT32, "vty1",
                                       nullptr),
              0u);
    EXPECT_FALSE(item_present(state));
}

TEST_F(E2e, SysdbInstalledLateCompletesTheRegistration) {
    setenv("SYSDB_PRESENCE_FILE", presence, 1);
    ASSERT_EQ(debug_register("/debug/example/", &ev_adj, evh, nullptr, nullptr, nullptr, 0), 0u);
    reginfo *r = reg();
    ASSERT_NE(r, nullptr);
    ASSERT_NE(r->cm, nullptr);
    // Retried again and again while the file is missing.
    ASSERT_TRUE(run_until([&] { return event_test_connect_calls(r->cm->conn) >= 3; }));
    EXPECT_FALSE(registered());
    EXPECT_EQ(sysdb_present, 0);
    EXPECT_EQ(r->cm->status, 0xffffffffu);

    FILE *f = fopen(presence, "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    ASSERT_TRUE(run_until([&] { return registered(); }));
    EXPECT_EQ(sysdb_present, 1);
    operator_bind();
    operator_round_trip("late sysdb");
}

TEST_F(E2e, HandleLearntLateTakesOverTheDirectRegistration) {
    // No handle at all: the registration waits on the pending list and is
    // registered directly, delivering on the platform's own thread.
    ASSERT_EQ(debug_register("/debug/example/", &ev_adj, 0, nullptr, nullptr, nullptr, 0), 0u);
    ASSERT_NE(reg(), nullptr);
    EXPECT_EQ(reg()->cm, nullptr);
    EXPECT_EQ(sysdb_test_registration_count(), 1u);

    // The process hands its handle over: from then on the registration's
    // own event connection and loop serve it, and only once.
    ASSERT_EQ(debug_dll_hook(evh), 0u);
    ASSERT_TRUE(run_until([&] { return registered(); }));
    EXPECT_EQ(sysdb_test_registration_count(), 1u);
    operator_bind();
    operator_round_trip("late handle");
}

}  // namespace
