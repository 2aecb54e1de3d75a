// After the store is lost and found again, a process holds exactly the
// settings the store holds: those removed while it was cut off leave it
// (requests freed, terminal counts released), those added arrive, and what
// it set and published itself stays and is published again. Played on the
// in-process store with dropped connections and on the SQLite store with its
// file deleted, recreated and replaced by an older copy.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include "internal.h"
#include "platform/test/event_ctl.h"
#include "platform/test/fault.h"
#include "platform/test/sysdb_ctl.h"
#include "platform/test/syslog_ctl.h"

namespace {

namespace fs = std::filesystem;

const char kPath[] = "/debug/example/";
const char kLR[] = "/debug/&&/LR/";

std::string item(const char *tty, const char *flag) {
    return std::string("__TTY__") + tty + "/__RACK__0/example/" + flag + "/1";
}

// Writes items through a connection of its own (the operator's tool).
uint32_t operator_write(const std::set<std::string> &set, const std::set<std::string> &del) {
    uint64_t op = 0;
    uint32_t rc = _sysdb_bind(&op, kLR, 0);
    if (rc != 0) return rc;
    uint32_t one = 1;
    for (const std::string &i : set)
        if ((rc = sysdb_item_set(op, i.c_str(), SYSDB_TYPE_UINT32, &one, sizeof one, 1)) != 0) break;
    for (const std::string &i : del)
        if (rc == 0 && (rc = sysdb_item_delete(op, i.c_str(), 0)) != 0) break;
    _sysdb_unbind(op);
    return rc;
}

struct Loss {
    const char *name;
    bool sqlite;
    // Cuts the process off and changes the store meanwhile. dir: the SQLite
    // store's directory; db: its file; copy: an older copy of it.
    std::function<void(const std::string &db, const std::string &copy)> lose;
    std::set<std::string> expect;  // "flag tty" the process holds afterwards
};

class Converge : public ::testing::TestWithParam<Loss> {
protected:
    uint64_t evh = 0;
    debug_event ev_adj = {}, ev_pkt = {}, ev_tmr = {};
    std::string dir_, db_, copy_;

    void SetUp() override {
        unsetenv("SYSDB_PRESENCE_FILE");
        sysdb_test_reset();
        sysdb_present = 0;
        set_shared();
        override_evh = 0;
        saved_evh = 0;
        defer_connect_evh = 0;
        plat_fault_clear();
        event_test_set_backoff(1, 10);
        if (GetParam().sqlite) {
            std::string tmpl = (fs::temp_directory_path() / "converge-XXXXXX").string();
            ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
            dir_ = tmpl;
            db_ = dir_ + "/db";
            copy_ = dir_ + "/older";
            // The older copy: made by another process, closed cleanly, so
            // that it is one whole file.
            pid_t child = fork();
            if (child == 0) {
                setenv("SYSDB_URL", ("sqlite:" + copy_).c_str(), 1);
                _exit(operator_write({item("vty1", "packets"), item("vty3", "adjacency")}, {}) == 0
                          ? 0
                          : 1);
            }
            int status = 0;
            ASSERT_EQ(waitpid(child, &status, 0), child);
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
            // One whole file, as a backup is: its log folded in.
            sqlite3 *db = nullptr;
            ASSERT_EQ(sqlite3_open(copy_.c_str(), &db), SQLITE_OK);
            EXPECT_EQ(sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE); PRAGMA journal_mode=DELETE",
                                   nullptr, nullptr, nullptr),
                      SQLITE_OK);
            sqlite3_close(db);
            ASSERT_NE(access((copy_ + "-wal").c_str(), F_OK), 0);
            setenv("SYSDB_URL", ("sqlite:" + db_).c_str(), 1);
        } else {
            setenv("SYSDB_URL", "memory:", 1);
        }
        evh = event_manager_create();
        ASSERT_NE(evh, 0u);
        ASSERT_EQ(debug_init_event(&ev_adj, &ev_adj, 0, nullptr, "adjacency", DEBUG_TYPE_BOOLEAN), 0u);
        ASSERT_EQ(debug_init_event(&ev_pkt, &ev_adj, 0, nullptr, "packets",
                                   DEBUG_TYPE_BOOLEAN | DEBUG_TYPE_UINT32),
                  0u);
        ASSERT_EQ(debug_init_event(&ev_tmr, &ev_adj, 0, nullptr, "timers", DEBUG_TYPE_BOOLEAN), 0u);
    }

    void TearDown() override {
        EXPECT_EQ(debug_cleanup(kPath), 0u);
        for (int i = 0; i < 5; i++) event_manager_run_once(evh, 2);
        EXPECT_EQ(ev_adj.requests, nullptr);
        EXPECT_EQ(ev_pkt.requests, nullptr);
        EXPECT_EQ(ev_tmr.requests, nullptr);
        EXPECT_EQ(known_tty_count, 0u);
        sysdb_test_reset();
        set_shared();
        event_manager_destroy(evh);
        saved_evh = 0;
        setenv("SYSDB_URL", "memory:", 1);
        if (!dir_.empty()) {
            std::error_code ec;
            fs::remove_all(dir_, ec);
        }
    }

    static void set_shared() {
        pthread_mutex_lock(&debug_connid_lock);
        g_connid_LR = 0;
        g_connid_ADMIN = 0;
        pthread_mutex_unlock(&debug_connid_lock);
    }

    bool run_until(const std::function<bool()> &cond, int rounds = 2000) {
        for (int i = 0; i < rounds; i++) {
            if (cond()) return true;
            event_manager_run_once(evh, 5);
        }
        return cond();
    }

    // "flag tty" for each request the process holds.
    std::set<std::string> held() {
        std::set<std::string> out;
        for (debug_event *ev : {&ev_adj, &ev_pkt, &ev_tmr}) {
            pthread_mutex_lock(&ev->lock);
            for (debug_request *q = ev->requests; q != nullptr; q = q->next)
                out.insert(std::string(ev->name) + " " + q->tty);
            pthread_mutex_unlock(&ev->lock);
        }
        return out;
    }

    // Every item of the plane, for failure messages.
    static std::string store_items() {
        std::string out;
        auto fn = [](const char *name, uint32_t, const void *, uint32_t, void *ctx) -> uint32_t {
            *static_cast<std::string *>(ctx) += std::string(name) + "\n";
            return 0;
        };
        uint32_t rc = sysdb_item_list(0, kLR, fn, &out, nullptr);
        return rc == 0 ? out : "(cannot list: " + std::to_string(rc) + ")";
    }

    // Items of the store that are this process's own published state.
    static uint32_t own_state_items() {
        std::string mark = "/__PROC__" + std::to_string(getpid()) + "/";
        uint32_t n = 0;
        auto fn = [](const char *name, uint32_t, const void *, uint32_t, void *ctx) -> uint32_t {
            auto *p = static_cast<std::pair<std::string *, uint32_t *> *>(ctx);
            if (strstr(name, p->first->c_str()) != nullptr) ++*p->second;
            return 0;
        };
        std::pair<std::string *, uint32_t *> ctx{&mark, &n};
        if (sysdb_item_list(0, kLR, fn, &ctx, nullptr) != 0) return 0;
        return n;
    }
};

TEST_P(Converge, AfterTheLossTheProcessHoldsWhatTheStoreHolds) {
    const Loss &k = GetParam();
    ASSERT_EQ(debug_register(kPath, &ev_adj, evh, nullptr, nullptr, nullptr, 0), 0u);
    ASSERT_EQ(operator_write({item("vty0", "adjacency"), item("vty1", "packets")}, {}), 0u);
    // The process's own setting, published in the store.
    uint32_t one = 1;
    ASSERT_EQ(debug_set_flag_immediate(&ev_tmr, DEBUG_OP_ADD, &one, DEBUG_TYPE_BOOLEAN, "vty5",
                                       nullptr),
              0u);
    const std::set<std::string> before = {"adjacency vty0", "packets vty1", "timers vty5"};
    ASSERT_TRUE(run_until([&] { return held() == before && own_state_items() == 1; }))
        << ::testing::PrintToString(held());
    EXPECT_EQ(known_tty_count, 3u);

    auto start = std::chrono::steady_clock::now();
    k.lose(db_, copy_);
    std::set<std::string> want = k.expect;
    want.insert("timers vty5");  // its own: kept
    ASSERT_TRUE(run_until([&] { return held() == want && own_state_items() == 1; }))
        << "held " << ::testing::PrintToString(held()) << " want "
        << ::testing::PrintToString(want) << " store:\n" << store_items();
    auto took = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - start);
    RecordProperty("converge_us", static_cast<int>(took.count()));
    printf("converged after \"%s\" in %lld us\n", k.name, static_cast<long long>(took.count()));
    // The terminals of the settings that left are free again.
    std::set<std::string> ttys;
    for (const std::string &s : want) ttys.insert(s.substr(s.find(' ') + 1));
    EXPECT_EQ(known_tty_count, ttys.size());

    // Connected again: the operator's next change arrives as before.
    ASSERT_EQ(operator_write({}, {item("vty1", "packets")}), k.expect.count("packets vty1") ? 0u
                                                                                             : SYSDB_NO_MATCH);
    want.erase("packets vty1");
    ASSERT_TRUE(run_until([&] { return held() == want; })) << ::testing::PrintToString(held());
}

const Loss kLosses[] = {
    {"connections dropped", false,
     [](const std::string &, const std::string &) {
         ASSERT_GT(sysdb_test_break_all(), 0u);
         ASSERT_EQ(operator_write({item("vty2", "adjacency")}, {item("vty0", "adjacency")}), 0u);
     },
     {"adjacency vty2", "packets vty1"}},
    {"store lost", false,
     [](const std::string &, const std::string &) {
         sysdb_test_store_lost();
         ASSERT_EQ(operator_write({}, {item("vty0", "adjacency"), item("vty1", "packets")}), 0u);
     },
     {}},
    {"file deleted", true,
     [](const std::string &db, const std::string &) {
         ASSERT_EQ(unlink(db.c_str()), 0);
         // The process's loop hears of it later; the operator's tool opens
         // the new file now.
         ASSERT_TRUE([] {
             for (int i = 0; i < 5000 && sysdb_test_conn_count() != 0; ++i) usleep(1000);
             return sysdb_test_conn_count() == 0;
         }());
     },
     {}},
    {"file recreated with other settings", true,
     [](const std::string &db, const std::string &) {
         ASSERT_EQ(unlink(db.c_str()), 0);
         ASSERT_TRUE([] {
             for (int i = 0; i < 5000 && sysdb_test_conn_count() != 0; ++i) usleep(1000);
             return sysdb_test_conn_count() == 0;
         }());
         ASSERT_EQ(operator_write({item("vty2", "adjacency")}, {}), 0u);
     },
     {"adjacency vty2"}},
    {"file replaced by an older copy", true,
     [](const std::string &db, const std::string &copy) {
         ASSERT_EQ(rename(copy.c_str(), db.c_str()), 0);
     },
     {"adjacency vty3", "packets vty1"}},
};

INSTANTIATE_TEST_SUITE_P(Losses, Converge, ::testing::ValuesIn(kLosses),
                         [](const ::testing::TestParamInfo<Loss> &p) {
                             std::string n;
                             for (const char *c = p.param.name; *c; ++c)
                                 n += isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                             return n;
                         });

}  // namespace
