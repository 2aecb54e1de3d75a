// The store shared by the processes of one machine (SYSDB_URL=sqlite:...),
// through the public sysdb calls: items, placement and its safety checks,
// changes made by another process, a reader behind the pruned change log,
// and the loss of the file.
//
// Other processes are forked children. Each test forks while this process
// has no store open (sysdb_test_reset dropped it), so that no SQLite
// connection and no thread crosses the fork.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include <atomic>

#include "platform/errors.h"
#include "platform/sysdb.h"
#include "platform/test/sysdb_ctl.h"

namespace {

namespace fs = std::filesystem;

constexpr auto kWait = std::chrono::seconds(5);
const char kBind[] = "/debug/&&/LR/";

bool eventually(const std::function<bool()> &pred) {
    auto end = std::chrono::steady_clock::now() + kWait;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

std::string u32(uint32_t v) { return std::string(reinterpret_cast<const char *>(&v), 4); }
std::string str(const char *s) { return std::string(s, strlen(s) + 1); }

uint32_t set_value(uint64_t c, const char *item, uint32_t type, const std::string &v) {
    return sysdb_item_set(c, item, type, v.data(), uint32_t(v.size()), 1);
}
uint32_t set_u32(uint64_t c, const char *item, uint32_t v) {
    return set_value(c, item, SYSDB_TYPE_UINT32, u32(v));
}
uint32_t set_str(uint64_t c, const char *item, const char *v) {
    return set_value(c, item, SYSDB_TYPE_STRING, str(v));
}

// The item's type and bytes, or the result code when get fails.
struct Got {
    uint32_t rc = 0;
    uint32_t type = 0;
    std::string bytes;
};
Got get(uint64_t c, const char *item) {
    Got g;
    char buf[256];
    uint32_t len = 0;
    g.rc = sysdb_item_get(c, item, &g.type, buf, sizeof buf, &len);
    if (g.rc == PLAT_OK) g.bytes.assign(buf, std::min<size_t>(len, sizeof buf));
    return g;
}

uint64_t bind_ok() {
    uint64_t c = 0;
    EXPECT_EQ(_sysdb_bind(&c, kBind, 50), PLAT_OK);
    return c;
}

// One notification, as text: "<event> <item> <prev> <new>" with values in
// hex, "-" for none. Children send these lines to the parent.
std::string hex(const void *p, uint32_t n) {
    if (!p) return "-";
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (uint32_t i = 0; i < n; ++i) {
        uint8_t b = static_cast<const uint8_t *>(p)[i];
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}
std::string hex(const std::string &s) { return hex(s.data(), uint32_t(s.size())); }
std::string line(sysdb_notification *n) {
    return std::to_string(n->event) + " " + n->item + " " + hex(n->prev_value, n->prev_length) +
           " " + hex(n->new_value, n->new_length);
}
std::string line(uint32_t event, const char *item, const std::string &prev,
                 const std::string &now) {
    return std::to_string(event) + " " + item + " " + (prev.empty() ? "-" : hex(prev)) + " " +
           (now.empty() ? "-" : hex(now));
}

class Recorder {
public:
    static uint32_t callback(sysdb_notification *n, void *ctx) {
        auto *r = static_cast<Recorder *>(ctx);
        std::lock_guard<std::mutex> g(r->mu_);
        r->lines_.push_back(line(n));
        return 0;
    }
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> g(mu_);
        return lines_;
    }
    bool has(const std::string &l) {
        std::lock_guard<std::mutex> g(mu_);
        return std::find(lines_.begin(), lines_.end(), l) != lines_.end();
    }

private:
    std::mutex mu_;
    std::vector<std::string> lines_;
};

uint32_t watch(uint64_t c, Recorder *r, sysdb_notify_fn fn = Recorder::callback) {
    uint32_t h = 0;
    return _sysdb_register_notification(c, "", 7, 1, fn, 0, 0, r, SYSDB_DELIVER_THREAD, &h);
}

// A pipe carrying lines between the test and its child.
class Pipe {
public:
    Pipe() {
        if (pipe(fds_) != 0) fds_[0] = fds_[1] = -1;
    }
    ~Pipe() {
        for (int fd : fds_)
            if (fd >= 0) close(fd);
    }
    bool ok() const { return fds_[0] >= 0; }
    void send(const std::string &l) const {
        std::string out = l + "\n";
        ssize_t n = write(fds_[1], out.data(), out.size());
        (void)n;
    }
    // The next line, or "" after kWait or at end of file.
    std::string receive() {
        auto end = std::chrono::steady_clock::now() + kWait;
        for (;;) {
            size_t nl = buf_.find('\n');
            if (nl != std::string::npos) {
                std::string l = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                return l;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return "";
            pollfd p{fds_[0], POLLIN, 0};
            if (::poll(&p, 1, int(left.count())) <= 0) continue;
            char chunk[512];
            ssize_t n = read(fds_[0], chunk, sizeof chunk);
            if (n <= 0) return "";
            buf_.append(chunk, size_t(n));
        }
    }

private:
    int fds_[2];
    std::string buf_;
};

// Runs body in a child process, which exits with body's answer. A child
// still there when the test ends (it failed) is killed.
class Child {
public:
    explicit Child(const std::function<int()> &body) : pid_(fork()) {
        if (pid_ == 0) _exit(body());
    }
    ~Child() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    pid_t pid() const { return pid_; }
    int exit_code() {
        int status = 0;
        if (pid_ <= 0 || waitpid(pid_, &status, 0) != pid_) return -1;
        pid_ = 0;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    pid_t pid_;
};

mode_t mode_of(const std::string &path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : mode_t(-1);
}

class SqliteSysdbTest : public ::testing::Test {
protected:
    void SetUp() override {
        unsetenv("SYSDB_PRESENCE_FILE");
        std::string tmpl = (fs::temp_directory_path() / "sysdb-sqlite-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        db_ = dir_ + "/db";
        use("sqlite:" + db_);
    }
    void TearDown() override {
        sysdb_test_reset();
        setenv("SYSDB_URL", "memory:", 1);
        std::error_code ec;
        fs::permissions(dir_, fs::perms::owner_all, ec);
        fs::remove_all(dir_, ec);
    }
    // Chooses the store for the next bind.
    static void use(const std::string &url) {
        sysdb_test_reset();
        setenv("SYSDB_URL", url.c_str(), 1);
    }

    std::string dir_, db_;
};

// ---- items -----------------------------------------------------------------

TEST_F(SqliteSysdbTest, ItemsThroughThePublicCalls) {
    uint64_t c = bind_ok();
    uint64_t u64 = 0x1122334455667788ull;
    std::string big(SYSDB_MAX_VALUE - 1, 'v');
    big.push_back('\0');
    struct Item {
        const char *name;
        uint32_t type;
        std::string value;
    } items[] = {
        {"a/1", SYSDB_TYPE_UINT32, u32(7)},
        {"a/2", SYSDB_TYPE_UINT64, std::string(reinterpret_cast<const char *>(&u64), 8)},
        {"a/3", SYSDB_TYPE_STRING, str("text")},
        {"b/x/1", SYSDB_TYPE_CLIENT, std::string("\0\1\2\3", 4)},
        {"b/y/1", SYSDB_TYPE_STRING, big},
        {"c/x/1", SYSDB_TYPE_UINT32, u32(0)},
    };
    for (const Item &i : items) ASSERT_EQ(set_value(c, i.name, i.type, i.value), PLAT_OK) << i.name;
    for (const Item &i : items) {
        uint32_t type = 0, len = 0;
        std::string buf(SYSDB_MAX_VALUE, '\0');
        ASSERT_EQ(sysdb_item_get(c, i.name, &type, buf.data(), uint32_t(buf.size()), &len),
                  PLAT_OK);
        EXPECT_EQ(type, i.type) << i.name;
        EXPECT_EQ(buf.substr(0, len), i.value) << i.name;
    }
    EXPECT_EQ(sysdb_test_count(kBind), 6u);

    // Replacing keeps one item; the absolute read sees the same store.
    ASSERT_EQ(set_u32(c, "a/1", 8), PLAT_OK);
    std::string abs = std::string(kBind) + "a/1";
    EXPECT_EQ(get(0, abs.c_str()).bytes, u32(8));
    EXPECT_EQ(sysdb_test_count(kBind), 6u);

    struct Delete {
        const char *what;
        uint32_t flags;
        uint32_t rc;
        uint32_t left;
    } deletes[] = {
        {"a/2", 0, PLAT_OK, 5},
        {"a/2", 0, SYSDB_NO_MATCH, 5},
        {".*/x/", SYSDB_DELETE_PATTERN, PLAT_OK, 3},
        {".*/x/", SYSDB_DELETE_PATTERN, SYSDB_NO_MATCH, 3},
        {"a/.*", SYSDB_DELETE_PATTERN, PLAT_OK, 1},
    };
    for (const Delete &d : deletes) {
        EXPECT_EQ(sysdb_item_delete(c, d.what, d.flags), d.rc) << d.what;
        EXPECT_EQ(sysdb_test_count(kBind), d.left) << d.what;
    }
    EXPECT_EQ(get(c, "b/y/1").rc, PLAT_OK);
    EXPECT_EQ(get(c, "a/1").rc, SYSDB_NO_MATCH);

    // The file and its directory are the owner's alone.
    EXPECT_EQ(mode_of(db_), 0600u);
    EXPECT_EQ(mode_of(dir_), 0700u);
}

TEST_F(SqliteSysdbTest, OwnChangesAreNotifiedOnceWithPreviousValues) {
    uint64_t c = bind_ok();
    ASSERT_EQ(set_u32(c, "old", 1), PLAT_OK);
    Recorder r;
    ASSERT_EQ(watch(c, &r), PLAT_OK);
    ASSERT_EQ(set_u32(c, "old", 2), PLAT_OK);
    ASSERT_EQ(set_str(c, "new", "n"), PLAT_OK);
    ASSERT_EQ(sysdb_item_delete(c, "old", 0), PLAT_OK);
    sysdb_test_flush();
    std::vector<std::string> want = {
        line(SYSDB_EVENT_PRESENT, "old", "", u32(1)),
        line(SYSDB_EVENT_CHANGED, "old", u32(1), u32(2)),
        line(SYSDB_EVENT_CREATED, "new", "", str("n")),
        line(SYSDB_EVENT_DELETED, "old", u32(2), ""),
    };
    EXPECT_EQ(r.lines(), want);
}

// ---- placement -------------------------------------------------------------

TEST_F(SqliteSysdbTest, PlacementAndItsSafetyChecks) {
    struct Case {
        const char *name;
        // Prepares the place below the test directory; answers the URL.
        std::function<std::string(const std::string &dir)> prepare;
        uint32_t rc;
        const char *file;  // made with mode 0600 when bound, in a 0700 directory
    } cases[] = {
        {"a directory named is never made (only the default one is)",
         [](const std::string &d) { return "sqlite:" + d + "/a/b/db"; }, SYSDB_ERR_BACKEND, nullptr},
        {"per-user default under XDG_RUNTIME_DIR",
         [](const std::string &d) {
             mkdir((d + "/run").c_str(), 0700);
             setenv("XDG_RUNTIME_DIR", (d + "/run").c_str(), 1);
             return std::string("sqlite:");
         },
         PLAT_OK, "/run/libdebug/sysdb.db"},
        {"per-user default with a parameter",
         [](const std::string &d) {
             mkdir((d + "/run").c_str(), 0700);
             setenv("XDG_RUNTIME_DIR", (d + "/run").c_str(), 1);
             return std::string("sqlite:?keep=8");
         },
         PLAT_OK, "/run/libdebug/sysdb.db"},
        {"per-user directory open to the group",
         [](const std::string &d) {
             mkdir((d + "/run").c_str(), 0700);
             mkdir((d + "/run/libdebug").c_str(), 0700);
             chmod((d + "/run/libdebug").c_str(), 0770);
             setenv("XDG_RUNTIME_DIR", (d + "/run").c_str(), 1);
             return std::string("sqlite:");
         },
         SYSDB_ERR_BACKEND, nullptr},
        {"directory writable by all",
         [](const std::string &d) {
             mkdir((d + "/open").c_str(), 0700);
             chmod((d + "/open").c_str(), 0777);
             return "sqlite:" + d + "/open/db";
         },
         SYSDB_ERR_BACKEND, nullptr},
        {"directory of another user",
         [](const std::string &d) {
             mkdir((d + "/theirs").c_str(), 0700);
             if (chown((d + "/theirs").c_str(), geteuid() + 1, getegid()) != 0)
                 return std::string("skip");
             return "sqlite:" + d + "/theirs/db";
         },
         SYSDB_ERR_BACKEND, nullptr},
        {"directory is a symbolic link",
         [](const std::string &d) {
             mkdir((d + "/real").c_str(), 0700);
             if (symlink((d + "/real").c_str(), (d + "/link").c_str()) != 0) return std::string();
             return "sqlite:" + d + "/link/db";
         },
         SYSDB_ERR_BACKEND, nullptr},
        {"file is a symbolic link",
         [](const std::string &d) {
             int fd = open((d + "/target").c_str(), O_CREAT | O_WRONLY, 0600);
             close(fd);
             if (symlink((d + "/target").c_str(), (d + "/db").c_str()) != 0) return std::string();
             return "sqlite:" + d + "/db";
         },
         SYSDB_ERR_BACKEND, nullptr},
        {"file is a directory",
         [](const std::string &d) {
             mkdir((d + "/db").c_str(), 0700);
             return "sqlite:" + d + "/db";
         },
         SYSDB_ERR_BACKEND, nullptr},
        {"file is no database",
         [](const std::string &d) {
             int fd = open((d + "/db").c_str(), O_CREAT | O_WRONLY, 0600);
             std::string junk(4096, 'x');
             ssize_t n = write(fd, junk.data(), junk.size());
             (void)n;
             close(fd);
             return "sqlite:" + d + "/db";
         },
         SYSDB_ERR_BACKEND, nullptr},
        {"file without read and write permission",
         [](const std::string &d) {
             int fd = open((d + "/db").c_str(), O_CREAT | O_WRONLY, 0600);
             close(fd);
             chmod((d + "/db").c_str(), 0);
             return "sqlite:" + d + "/db";
         },
         SYSDB_ERR_BACKEND, nullptr},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        std::string place = dir_ + "/case";
        ASSERT_EQ(mkdir(place.c_str(), 0700), 0);
        std::string url = k.prepare(place);
        if (url == "skip") continue;  // not privileged to give a directory away
        ASSERT_FALSE(url.empty());
        use(url);
        uint64_t c = 0;
        EXPECT_EQ(_sysdb_bind(&c, kBind, 50), k.rc);
        if (k.rc == PLAT_OK) {
            EXPECT_EQ(set_u32(c, "x", 1), PLAT_OK);
            std::string file = place + k.file;
            EXPECT_EQ(mode_of(file), 0600u);
            EXPECT_EQ(mode_of(fs::path(file).parent_path().string()), 0700u);
        }
        sysdb_test_reset();
        unsetenv("XDG_RUNTIME_DIR");
        std::error_code ec;
        fs::remove_all(place, ec);
    }
}

TEST_F(SqliteSysdbTest, BadUrlsAreRefused) {
    const std::string urls[] = {
        "sqlite:relative/db",     "sqlite:" + dir_ + "/",        "sqlite:" + dir_ + "/db?keep=0",
        "sqlite:" + dir_ + "/db?keep=x", "sqlite:" + dir_ + "/db?keep=",
        "sqlite:" + dir_ + "/db?color=red", "sqlite:" + dir_ + "/db?keep=4&&",
        "sqlite:" + dir_ + "/..", "sqlite:" + dir_ + "/db?keep=99999999999",
    };
    for (const std::string &url : urls) {
        use(url);
        uint64_t c = 0;
        EXPECT_EQ(_sysdb_bind(&c, kBind, 50), SYSDB_ERR_BACKEND) << url;
    }
    // A refused choice is made again at the next bind.
    use("sqlite:" + db_ + "?keep=2");
    EXPECT_NE(bind_ok(), 0u);
}

// ---- the change log ---------------------------------------------------------

// Rows of the file's change log: their number and the oldest and newest seq.
struct LogRows {
    int64_t count = -1, oldest = -1, newest = -1;
};
LogRows log_rows(const std::string &db) {
    LogRows rows;
    sqlite3 *h = nullptr;
    if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt *st = nullptr;
        if (sqlite3_prepare_v2(h, "SELECT count(*), min(seq), max(seq) FROM log", -1, &st, nullptr) ==
                SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW) {
            rows.count = sqlite3_column_int64(st, 0);
            rows.oldest = sqlite3_column_int64(st, 1);
            rows.newest = sqlite3_column_int64(st, 2);
        }
        sqlite3_finalize(st);
    }
    sqlite3_close(h);
    return rows;
}

TEST_F(SqliteSysdbTest, ChangeLogHoldsExactlyKeepChanges) {
    for (int64_t keep : {1, 2, 5, 40, 100}) {
        SCOPED_TRACE("keep=" + std::to_string(keep));
        sysdb_test_reset();
        std::error_code ec;
        for (const char *suffix : {"", "-wal", "-shm"}) fs::remove(db_ + suffix, ec);
        use("sqlite:" + db_ + "?keep=" + std::to_string(keep));
        uint64_t c = bind_ok();
        // Up to keep changes, the log holds them all; past it, the newest keep.
        for (int64_t n = 1; n <= 2 * keep + 3; ++n) {
            ASSERT_EQ(set_u32(c, "churn", static_cast<uint32_t>(n)), PLAT_OK);
            LogRows rows = log_rows(db_);
            const int64_t want = std::min(n, keep);
            ASSERT_EQ(rows.count, want) << "after " << n << " changes";
            EXPECT_EQ(rows.newest - rows.oldest + 1, want) << "after " << n << " changes";
        }
        // A change of several rows (a pattern deletion) is pruned as well.
        for (uint32_t i = 0; i < 3; ++i)
            ASSERT_EQ(set_u32(c, ("many/" + std::to_string(i)).c_str(), i), PLAT_OK);
        ASSERT_EQ(sysdb_item_delete(c, "many/.*", SYSDB_DELETE_PATTERN), PLAT_OK);
        EXPECT_EQ(log_rows(db_).count, keep);
    }
}

// ---- other processes -------------------------------------------------------

TEST_F(SqliteSysdbTest, ChangesOfAnotherProcessAreNotified) {
    Pipe go;
    ASSERT_TRUE(go.ok());
    Child child([&] {
        if (go.receive() != "go") return 1;
        uint64_t c = 0;
        if (_sysdb_bind(&c, kBind, 50) != PLAT_OK) return 2;
        int step = 10;
        for (uint32_t rc : {set_u32(c, "a", 1), set_u32(c, "b", 2), sysdb_item_delete(c, "d", 0),
                            set_u32(c, "p/1", 1), set_u32(c, "p/2", 2), set_u32(c, "q/1", 3),
                            sysdb_item_delete(c, "p/.*", SYSDB_DELETE_PATTERN),
                            set_str(c, "z", "end")}) {
            if (rc != PLAT_OK) return step;
            ++step;
        }
        return 0;
    });
    ASSERT_GT(child.pid(), 0);

    uint64_t c = bind_ok();
    ASSERT_EQ(set_u32(c, "b", 1), PLAT_OK);
    ASSERT_EQ(set_str(c, "d", "x"), PLAT_OK);
    Recorder r;
    ASSERT_EQ(watch(c, &r), PLAT_OK);
    ASSERT_EQ(set_u32(c, "own", 7), PLAT_OK);
    go.send("go");
    EXPECT_EQ(child.exit_code(), 0);
    std::string last = line(SYSDB_EVENT_CREATED, "z", "", str("end"));
    ASSERT_TRUE(eventually([&] { return r.has(last); }));

    // Everything in the order made, own changes once, nothing after the last.
    std::vector<std::string> want = {
        line(SYSDB_EVENT_PRESENT, "b", "", u32(1)),
        line(SYSDB_EVENT_PRESENT, "d", "", str("x")),
        line(SYSDB_EVENT_CREATED, "own", "", u32(7)),
        line(SYSDB_EVENT_CREATED, "a", "", u32(1)),
        line(SYSDB_EVENT_CHANGED, "b", u32(1), u32(2)),
        line(SYSDB_EVENT_DELETED, "d", str("x"), ""),
        line(SYSDB_EVENT_CREATED, "p/1", "", u32(1)),
        line(SYSDB_EVENT_CREATED, "p/2", "", u32(2)),
        line(SYSDB_EVENT_CREATED, "q/1", "", u32(3)),
        line(SYSDB_EVENT_DELETED, "p/1", u32(1), ""),
        line(SYSDB_EVENT_DELETED, "p/2", u32(2), ""),
        last,
    };
    EXPECT_EQ(r.lines(), want);
    EXPECT_EQ(get(c, "b").bytes, u32(2));
    EXPECT_EQ(get(c, "d").rc, SYSDB_NO_MATCH);
    EXPECT_EQ(sysdb_test_count(kBind), 5u);  // a b own q/1 z

    // A registration made now replays the other process's items too.
    Recorder late;
    ASSERT_EQ(watch(c, &late), PLAT_OK);
    sysdb_test_flush();
    EXPECT_EQ(late.lines().size(), 5u);
}

// Replays a registration's lines item by item: each change must start from
// the value the one before it left. Answers the first fault, or "" and the
// items as the lines leave them.
std::string follow(const std::vector<std::string> &lines, std::map<std::string, std::string> *items) {
    for (const std::string &l : lines) {
        char item[256], prev[256], now[256];
        unsigned event = 0;
        if (sscanf(l.c_str(), "%u %255s %255s %255s", &event, item, prev, now) != 4) return l;
        auto it = items->find(item);
        bool known = it != items->end();
        switch (event) {
        case SYSDB_EVENT_PRESENT:
        case SYSDB_EVENT_CREATED:
            if (known) return "again: " + l;
            (*items)[item] = now;
            break;
        case SYSDB_EVENT_CHANGED:
        case SYSDB_EVENT_DELETED:
            if (!known || it->second != prev) return "not from the last value: " + l;
            if (event == SYSDB_EVENT_CHANGED)
                it->second = now;
            else
                items->erase(it);
            break;
        default:
            return l;
        }
    }
    return "";
}

std::map<std::string, std::string> store_items() {
    std::map<std::string, std::string> out;
    sysdb_test_foreach(
        kBind,
        [](const char *p, uint32_t, const void *v, uint32_t n, void *ctx) {
            (*static_cast<std::map<std::string, std::string> *>(ctx))[p + strlen(kBind)] =
                hex(v, n);
        },
        &out);
    return out;
}

TEST_F(SqliteSysdbTest, WritersInTwoProcessesAreSeenOnceAndInOrder) {
    constexpr uint32_t kRounds = 300;
    Pipe go;
    ASSERT_TRUE(go.ok());
    Child child([&] {
        if (go.receive() != "go") return 1;
        uint64_t c = 0;
        if (_sysdb_bind(&c, kBind, 50) != PLAT_OK) return 2;
        for (uint32_t i = 1; i <= kRounds; ++i) {
            std::string mine = "child/" + std::to_string(i % 8);
            if (set_u32(c, "shared", 2 * i) != PLAT_OK || set_u32(c, mine.c_str(), i) != PLAT_OK)
                return 3;
            if (i % 5 == 0 && sysdb_item_delete(c, mine.c_str(), 0) != PLAT_OK) return 4;
        }
        return set_u32(c, "child-done", 1) == PLAT_OK ? 0 : 5;
    });
    ASSERT_GT(child.pid(), 0);

    uint64_t c = bind_ok();
    Recorder early, late;
    ASSERT_EQ(watch(c, &early), PLAT_OK);
    go.send("go");
    for (uint32_t i = 1; i <= kRounds; ++i) {
        std::string mine = "parent/" + std::to_string(i % 8);
        ASSERT_EQ(set_u32(c, "shared", 2 * i + 1), PLAT_OK);
        ASSERT_EQ(set_u32(c, mine.c_str(), i), PLAT_OK);
        // Made while the other process writes: its replay and the changes
        // after it neither overlap nor leave a gap.
        if (i == kRounds / 2) {
            ASSERT_EQ(watch(c, &late), PLAT_OK);
        }
    }
    EXPECT_EQ(child.exit_code(), 0);
    std::string done = line(SYSDB_EVENT_CREATED, "child-done", "", u32(1));
    // The other process may have been done before the late registration.
    std::string was_done = line(SYSDB_EVENT_PRESENT, "child-done", "", u32(1));
    ASSERT_TRUE(eventually(
        [&] { return early.has(done) && (late.has(done) || late.has(was_done)); }));
    sysdb_test_flush();

    std::map<std::string, std::string> now = store_items();
    for (Recorder *r : {&early, &late}) {
        std::map<std::string, std::string> seen;
        EXPECT_EQ(follow(r->lines(), &seen), "");
        EXPECT_EQ(seen, now);
    }
    // Nothing lost or doubled: 2 writes of the shared item per round each.
    size_t shared = 0;
    for (const std::string &l : early.lines()) shared += l.find(" shared ") != std::string::npos;
    EXPECT_EQ(shared, 2 * kRounds);
}

// Sends each notification as a line to the parent (a child's registration).
Pipe *g_report = nullptr;
uint32_t report_line(sysdb_notification *n, void *) {
    g_report->send(line(n));
    return 0;
}

TEST_F(SqliteSysdbTest, ReaderBehindThePrunedLogStillLearnsOfDeletions) {
    use("sqlite:" + db_ + "?keep=4");
    Pipe report, control;
    ASSERT_TRUE(report.ok() && control.ok());
    Child reader([&] {
        g_report = &report;
        uint64_t c = 0;
        if (_sysdb_bind(&c, kBind, 50) != PLAT_OK) return 1;
        if (set_str(c, "gone", "old") != PLAT_OK || set_u32(c, "chg", 1) != PLAT_OK ||
            set_u32(c, "same", 5) != PLAT_OK)
            return 2;
        if (watch(c, nullptr, report_line) != PLAT_OK) return 3;
        sysdb_test_flush();
        report.send("ready");
        return control.receive() == "stop" ? 0 : 4;
    });
    ASSERT_GT(reader.pid(), 0);
    std::vector<std::string> replay;
    for (std::string l; (l = report.receive()) != "ready";) {
        ASSERT_FALSE(l.empty()) << "the reader did not get ready";
        replay.push_back(l);
    }
    EXPECT_EQ(replay.size(), 3u);

    // While the reader sleeps, more changes than the log keeps.
    ASSERT_EQ(kill(reader.pid(), SIGSTOP), 0);
    int status = 0;
    ASSERT_EQ(waitpid(reader.pid(), &status, WUNTRACED), reader.pid());
    uint64_t c = bind_ok();
    ASSERT_EQ(sysdb_item_delete(c, "gone", 0), PLAT_OK);
    ASSERT_EQ(set_u32(c, "chg", 2), PLAT_OK);
    ASSERT_EQ(set_str(c, "new", "n"), PLAT_OK);
    ASSERT_EQ(set_u32(c, "same", 6), PLAT_OK);
    ASSERT_EQ(set_u32(c, "same", 5), PLAT_OK);
    for (uint32_t i = 1; i <= 20; ++i) ASSERT_EQ(set_u32(c, "churn", i), PLAT_OK);
    ASSERT_EQ(kill(reader.pid(), SIGCONT), 0);
    ASSERT_EQ(set_str(c, "zz", "end"), PLAT_OK);

    // The reader diffs: one change per item that differs, in path order, the
    // deletion with its previous value; an item changed and changed back is
    // no change. The last item may come with the diff or after it.
    std::string last = line(SYSDB_EVENT_CREATED, "zz", "", str("end"));
    std::vector<std::string> got;
    for (std::string l; (l = report.receive()) != last;) {
        ASSERT_FALSE(l.empty()) << "the reader did not catch up";
        got.push_back(l);
    }
    control.send("stop");
    EXPECT_EQ(reader.exit_code(), 0);
    std::vector<std::string> want = {
        line(SYSDB_EVENT_CHANGED, "chg", u32(1), u32(2)),
        line(SYSDB_EVENT_CREATED, "churn", "", u32(20)),
        line(SYSDB_EVENT_DELETED, "gone", str("old"), ""),
        line(SYSDB_EVENT_CREATED, "new", "", str("n")),
    };
    EXPECT_EQ(got, want);
}

// ---- a busy store -------------------------------------------------------------

// Another party holds the write lock: a write waits up to the deadline and
// answers "try again" without breaking anything, and while it waits every
// other call of the process goes on. Released in time, the write succeeds.
TEST_F(SqliteSysdbTest, AHeldWriteLockIsAPassingOutageBoundedByTheDeadline) {
    setenv("SYSDB_DEADLINE_MS", "150", 1);
    use("sqlite:" + db_);
    uint64_t c = bind_ok();
    ASSERT_EQ(set_u32(c, "a", 1), PLAT_OK);
    sqlite3 *holder = nullptr;
    ASSERT_EQ(sqlite3_open(db_.c_str(), &holder), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);

    EXPECT_EQ(set_u32(c, "a", 2), SYSDB_ERR_RETRY);
    EXPECT_EQ(sysdb_item_delete(c, "a", 0), SYSDB_ERR_RETRY);
    EXPECT_EQ(sysdb_test_conn_count(), 1u);  // nothing broke
    EXPECT_EQ(get(c, "a").rc, PLAT_OK);      // readers need no write lock
    EXPECT_EQ(get(c, "a").bytes, u32(1));

    // A long deadline: the write waits in the store, the rest goes on.
    sysdb_test_reset();
    setenv("SYSDB_DEADLINE_MS", "5000", 1);
    use("sqlite:" + db_);
    c = bind_ok();
    std::atomic<bool> done{false};
    std::atomic<uint32_t> answer{0};
    std::thread writer([&] {
        answer = set_u32(c, "a", 3);
        done = true;
    });
    // Give the writer the time to reach the lock; whatever it does, the
    // calls below must not wait for it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    int32_t coid = 0;
    EXPECT_EQ(sysdb_conn_to_coid(c, &coid), PLAT_OK);
    uint64_t d = 0;
    EXPECT_EQ(_sysdb_bind(&d, kBind, 50), PLAT_OK);
    EXPECT_EQ(sysdb_test_conn_count(), 2u);
    EXPECT_FALSE(done.load()) << "other calls waited for the writer";
    ASSERT_EQ(sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
    writer.join();
    EXPECT_EQ(answer.load(), PLAT_OK);
    EXPECT_EQ(get(d, "a").bytes, u32(3));
    sqlite3_close(holder);
    unsetenv("SYSDB_DEADLINE_MS");
}

// A commit of several items is one transaction: with the write lock held
// elsewhere it writes none of them, and then all of them at once.
TEST_F(SqliteSysdbTest, ACommitIsOneTransaction) {
    setenv("SYSDB_DEADLINE_MS", "100", 1);
    use("sqlite:" + db_);
    uint64_t c = bind_ok();
    const std::string one = u32(1);
    std::vector<sysdb_op> ops;
    std::vector<std::string> names;
    for (int i = 0; i < 50; ++i) names.push_back("batch/" + std::to_string(i));
    for (const std::string &n : names)
        ops.push_back({SYSDB_OP_SET, n.c_str(), SYSDB_TYPE_UINT32, one.data(), 4, 1});
    sqlite3 *holder = nullptr;
    ASSERT_EQ(sqlite3_open(db_.c_str(), &holder), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_EQ(sysdb_commit(c, ops.data(), uint32_t(ops.size())), SYSDB_ERR_RETRY);
    EXPECT_EQ(get(c, "batch/0").rc, SYSDB_NO_MATCH);
    ASSERT_EQ(sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
    // The file as it lies on disk holds all of them after one commit.
    int64_t commits_before = 0, rows = 0;
    sqlite3_stmt *st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(holder, "PRAGMA data_version", -1, &st, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    commits_before = sqlite3_column_int64(st, 0);
    sqlite3_reset(st);
    EXPECT_EQ(sysdb_commit(c, ops.data(), uint32_t(ops.size())), PLAT_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    // data_version moves once per commit made by another connection.
    EXPECT_EQ(sqlite3_column_int64(st, 0), commits_before + 1);
    sqlite3_finalize(st);
    ASSERT_EQ(sqlite3_prepare_v2(holder, "SELECT COUNT(*) FROM items WHERE path LIKE '%/batch/%'",
                                 -1, &st, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    rows = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    EXPECT_EQ(rows, 50);
    sqlite3_close(holder);
    unsetenv("SYSDB_DEADLINE_MS");
}

// A writer that dies between its commit and the wake-up of the readers (here:
// a commit made straight into the file, with no wake-up at all) is still
// learnt of, within the readers' poll period, with no later write.
TEST_F(SqliteSysdbTest, ACommitWhoseWakeUpWasLostIsStillLearnt) {
    uint64_t c = bind_ok();
    ASSERT_EQ(set_u32(c, "before", 1), PLAT_OK);
    Recorder r;
    ASSERT_EQ(watch(c, &r), PLAT_OK);
    sqlite3 *raw = nullptr;
    ASSERT_EQ(sqlite3_open(db_.c_str(), &raw), SQLITE_OK);
    const char *sql =
        "BEGIN IMMEDIATE;"
        "INSERT INTO items(path, type, value) VALUES('/debug/&&/LR/unheard', 1, x'07000000');"
        "INSERT INTO log(path, event, new_type, new_value)"
        " VALUES('/debug/&&/LR/unheard', 1, 1, x'07000000');"
        "COMMIT;";
    ASSERT_EQ(sqlite3_exec(raw, sql, nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(raw);
    EXPECT_TRUE(eventually([&] { return r.has(line(SYSDB_EVENT_CREATED, "unheard", "", u32(7))); }))
        << ::testing::PrintToString(r.lines());
}

// An opener that stopped while it held the store's directory (here: a lock
// on it that is never let go) keeps the others out for the deadline only:
// they are told to try again, and get in once it is gone.
TEST_F(SqliteSysdbTest, AStoppedOpenerKeepsOthersOutForTheDeadlineOnly) {
    setenv("SYSDB_DEADLINE_MS", "100", 1);
    use("sqlite:" + db_);
    int dir = open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    ASSERT_EQ(flock(dir, LOCK_EX), 0);
    uint64_t c = 0;
    EXPECT_EQ(_sysdb_bind(&c, kBind, 50), SYSDB_ERR_RETRY);
    close(dir);  // the stopped opener is gone
    c = bind_ok();
    EXPECT_EQ(set_u32(c, "a", 1), PLAT_OK);
    unsetenv("SYSDB_DEADLINE_MS");
}

// ---- loss ------------------------------------------------------------------

TEST_F(SqliteSysdbTest, LostFileBreaksConnectionsAndANewBindRecovers) {
    struct Case {
        const char *name;
        std::function<void(const std::string &dir, const std::string &db)> lose;
        // Done after the loss was seen, before binding again.
        std::function<void(const std::string &dir, const std::string &db)> restore;
        uint32_t old_item;  // get of the item set before the loss, after recovery
    } cases[] = {
        {"file deleted", [](const std::string &, const std::string &db) { unlink(db.c_str()); },
         nullptr, SYSDB_NO_MATCH},
        {"file and companions deleted",
         [](const std::string &, const std::string &db) {
             for (const char *s : {"", "-wal", "-shm"}) unlink((db + s).c_str());
         },
         nullptr, SYSDB_NO_MATCH},
        {"directory removed",
         [](const std::string &dir, const std::string &) {
             std::error_code ec;
             fs::remove_all(dir, ec);
         },
         // A directory the URL names is the operator's to make again.
         [](const std::string &dir, const std::string &) { mkdir(dir.c_str(), 0700); }, SYSDB_NO_MATCH},
        {"file replaced",
         [](const std::string &dir, const std::string &db) {
             std::string other = dir + "/other";
             int fd = open(other.c_str(), O_CREAT | O_WRONLY, 0600);
             close(fd);
             rename(other.c_str(), db.c_str());
         },
         nullptr, SYSDB_NO_MATCH},
        {"permissions removed",
         [](const std::string &, const std::string &db) { chmod(db.c_str(), 0); },
         [](const std::string &, const std::string &db) {
             // Refused until the file is usable again.
             uint64_t c = bind_ok();
             EXPECT_EQ(set_u32(c, "b", 1), SYSDB_ERR_BACKEND);
             chmod(db.c_str(), 0600);
         },
         PLAT_OK},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        std::string dir = dir_ + "/case", db = dir + "/db";
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        use("sqlite:" + db);
        uint64_t c = bind_ok();
        ASSERT_EQ(set_u32(c, "a", 1), PLAT_OK);
        Recorder r;
        ASSERT_EQ(watch(c, &r), PLAT_OK);

        k.lose(dir, db);
        // The watch notices without any call on the connection.
        EXPECT_TRUE(eventually([] { return sysdb_test_conn_count() == 0; }));
        EXPECT_EQ(set_u32(c, "a", 2), SYSDB_ERR_CONN_LOST);
        EXPECT_EQ(get(c, "a").rc, SYSDB_ERR_CONN_LOST);
        if (k.restore) k.restore(dir, db);

        uint64_t d = bind_ok();
        EXPECT_EQ(set_u32(d, "b", 1), PLAT_OK);
        EXPECT_EQ(get(d, "a").rc, k.old_item);
        Recorder again;
        ASSERT_EQ(watch(d, &again), PLAT_OK);
        EXPECT_EQ(set_u32(d, "b", 2), PLAT_OK);
        sysdb_test_flush();
        EXPECT_TRUE(again.has(line(SYSDB_EVENT_CHANGED, "b", u32(1), u32(2))));
        EXPECT_EQ(mode_of(db), 0600u);
        // The reopened file is watched as the first was: a change of its
        // mode alone is heard.
        chmod(db.c_str(), 0400);
        EXPECT_TRUE(eventually([] { return sysdb_test_conn_count() == 0; }));
        sysdb_test_reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
}

// A call that meets a lost file first reports the loss itself.
TEST_F(SqliteSysdbTest, CallOnALostFileAnswersConnectionLost) {
    uint64_t c = bind_ok();
    ASSERT_EQ(set_u32(c, "a", 1), PLAT_OK);
    ASSERT_EQ(unlink(db_.c_str()), 0);
    uint32_t rc = set_u32(c, "a", 2);  // the watch may or may not have been first
    EXPECT_EQ(rc, SYSDB_ERR_CONN_LOST);
    EXPECT_EQ(sysdb_test_conn_count(), 0u);
    uint64_t d = bind_ok();
    EXPECT_EQ(get(d, "a").rc, SYSDB_NO_MATCH);
}

}  // namespace
