// The store shared by the processes of one machine: one SQLite file.
//
// Table items holds the current values, table log the changes in the order
// they were made (seq). A mutating call changes items and appends its log
// rows in one write transaction, drops the rows older than the last `keep`,
// and then touches the file. That touch is the wake-up of the other
// processes: each watches the file (and its directory, for the file's name)
// with inotify on a small thread and asks its client for a poll(), which
// reads the rows after the last one it delivered. (Writes to the WAL are no
// signal: they come before the commit is visible; the touch comes after it.)
//
// Each backend keeps a mirror of the items as of the last change it
// reported. list() and get() answer from it, so that a replay never overlaps
// the changes that follow it, and a process that fell behind the pruned log
// diffs the items against it, so that it still hears of every deletion.
//
// The file deleted, replaced, made unreadable or failing with an I/O error is
// the loss of the store: the backend closes it and reports lost(); the next
// call opens (or creates) the file again.
//
// The revision is the seq of the last log row. An owned item stores its
// owner's identity (boot, pid and the process's start time, so that a reused
// pid is not taken for the owner); whoever opens the store or lists it
// removes the items of owners no longer alive, logged as any deletion.
//
// All calls and the watcher's wake-ups are serialised by the backend's own
// mutex; a wait for the write lock ends at the deadline.
#include "platform/errors.h"
#include "sysdb/backend.h"
#include "sysdb/plan.h"

#if PLATFORM_HAVE_SQLITE

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sqlite3.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdio.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/syslog.h"
#include "platform/util.h"
#include "runtime_dir.h"
#include "sysdb/names.h"

namespace sysdb {
namespace {

// Log rows kept by default: plenty for a reader that is merely busy; one that
// falls further behind resynchronises from the items.
constexpr int64_t kDefaultKeep = 1024;
constexpr int64_t kMaxKeep = int64_t(1) << 30;
// Marks the files of this store, so that some other SQLite file is refused.
constexpr int64_t kAppId = 0x5db0db01;
constexpr int64_t kSchemaVersion = 2;
constexpr const char kDefaultName[] = "sysdb.db";
// Files SQLite keeps beside the database. Found without their database they
// belong to a deleted one and must not be replayed into a new one.
constexpr const char *kCompanions[] = {"-wal", "-shm", "-journal"};

// The directory is watched for names only: its files' writes (the WAL's
// above all) would wake the watcher for nothing. The file itself is watched
// for the touch after each commit, for checkpoints, and for its own end.
constexpr uint32_t kDirMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                              IN_MOVE_SELF | IN_ONLYDIR;
constexpr uint32_t kFileMask = IN_ATTRIB | IN_MODIFY | IN_DELETE_SELF | IN_MOVE_SELF;

constexpr const char kSchema[] =
    "CREATE TABLE IF NOT EXISTS items("
    " path TEXT PRIMARY KEY NOT NULL,"
    " type INTEGER NOT NULL,"
    " value BLOB NOT NULL,"
    " owner TEXT) WITHOUT ROWID;"
    "CREATE INDEX IF NOT EXISTS items_owner ON items(owner) WHERE owner IS NOT NULL;"
    "CREATE TABLE IF NOT EXISTS log("
    " seq INTEGER PRIMARY KEY AUTOINCREMENT,"
    " path TEXT NOT NULL,"
    " event INTEGER NOT NULL,"
    " prev_type INTEGER, prev_value BLOB,"
    " new_type INTEGER, new_value BLOB);";
// From the first version: items gain their owner.
constexpr const char kUpgrade1[] =
    "ALTER TABLE items ADD COLUMN owner TEXT;"
    "CREATE INDEX IF NOT EXISTS items_owner ON items(owner) WHERE owner IS NOT NULL;";

enum Sql : int {
    kBegin,
    kBeginWrite,
    kCommit,
    kRollback,
    kRowsAfter,
    kItems,
    kMaxSeq,
    kPut,
    kDelete,
    kAppend,
    kPrune,
    kLogAllDeleted,
    kDeleteAll,
    kOwners,
    kOwnedBy,
    kSqlCount
};

constexpr const char *kSqlText[kSqlCount] = {
    "BEGIN",
    "BEGIN IMMEDIATE",
    "COMMIT",
    "ROLLBACK",
    "SELECT seq, path, event, prev_type, prev_value, new_type, new_value FROM log"
    " WHERE seq > ?1 ORDER BY seq",
    "SELECT path, type, value FROM items",
    "SELECT COALESCE(MAX(seq), 0) FROM log",
    "INSERT OR REPLACE INTO items(path, type, value, owner) VALUES(?1, ?2, ?3, ?4)",
    "DELETE FROM items WHERE path = ?1",
    "INSERT INTO log(path, event, prev_type, prev_value, new_type, new_value)"
    " VALUES(?1, ?2, ?3, ?4, ?5, ?6)",
    "DELETE FROM log WHERE seq <= ?1",
    "INSERT INTO log(path, event, prev_type, prev_value)"
    " SELECT path, 4, type, value FROM items ORDER BY path",
    "DELETE FROM items",
    "SELECT DISTINCT owner FROM items WHERE owner IS NOT NULL",
    "SELECT path FROM items WHERE owner = ?1",
};

using Mirror = std::map<std::string, Value, std::less<>>;

uint32_t refuse(std::string_view what, std::string_view detail) { return refuse_store(what, detail); }

uint32_t refuse_errno(std::string_view what, const std::string &path) {
    std::string detail = path + ": " + strerror(errno);
    return refuse(what, detail);
}

// One use of a prepared statement: bound, stepped, reset when it ends.
class Query {
public:
    explicit Query(sqlite3_stmt *s) : s_(s) {}
    ~Query() { sqlite3_reset(s_); }
    Query(const Query &) = delete;
    Query &operator=(const Query &) = delete;

    void text(int i, std::string_view v) {
        note(sqlite3_bind_text(s_, i, v.empty() ? "" : v.data(), int(v.size()), SQLITE_STATIC));
    }
    // Never NULL, even when empty.
    void blob(int i, std::string_view v) {
        note(sqlite3_bind_blob(s_, i, v.empty() ? "" : v.data(), int(v.size()), SQLITE_STATIC));
    }
    void integer(int i, int64_t v) { note(sqlite3_bind_int64(s_, i, v)); }
    void null(int i) { note(sqlite3_bind_null(s_, i)); }
    void value(int i, const Value &v) {
        integer(i, v.type);
        blob(i + 1, v.bytes);
    }
    void no_value(int i) {
        null(i);
        null(i + 1);
    }

    int step() { return err_ != SQLITE_OK ? err_ : sqlite3_step(s_); }
    // For statements that return no rows.
    int run() {
        int e = step();
        return e == SQLITE_DONE ? SQLITE_OK : e;
    }

    int64_t int64(int col) const { return sqlite3_column_int64(s_, col); }
    std::string_view bytes(int col) const {
        const void *p = sqlite3_column_blob(s_, col);
        int n = sqlite3_column_bytes(s_, col);
        return p ? std::string_view(static_cast<const char *>(p), size_t(n)) : std::string_view();
    }
    // A typed value in two columns; false unless it is a well-formed one.
    bool value(int col, Value *out) const {
        if (sqlite3_column_type(s_, col) != SQLITE_INTEGER) return false;
        int64_t type = int64(col);
        if (type <= 0 || type > int64_t(UINT32_MAX)) return false;
        out->type = uint32_t(type);
        out->bytes.assign(bytes(col + 1));
        return check_value(out->type, out->bytes.data(), uint32_t(out->bytes.size())) == PLAT_OK;
    }
    bool path(int col, std::string *out) const {
        std::string_view p = bytes(col);
        if (p.empty() || p.size() > SYSDB_MAX_PATH) return false;
        out->assign(p);
        return true;
    }

private:
    void note(int e) {
        if (err_ == SQLITE_OK) err_ = e;
    }

    sqlite3_stmt *s_;
    int err_ = SQLITE_OK;
};

// Runs SQL that returns no rows, or one row whose first column is wanted.
int run_sql(sqlite3 *db, const char *sql, int64_t *num = nullptr, std::string *text = nullptr) {
    if (!num && !text) return sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    sqlite3_stmt *s = nullptr;
    int e = sqlite3_prepare_v2(db, sql, -1, &s, nullptr);
    if (e != SQLITE_OK) return e;
    e = sqlite3_step(s);
    if (e == SQLITE_ROW) {
        if (num) *num = sqlite3_column_int64(s, 0);
        if (text) {
            const unsigned char *t = sqlite3_column_text(s, 0);
            text->assign(t ? reinterpret_cast<const char *>(t) : "");
        }
        e = SQLITE_OK;
    } else if (e == SQLITE_DONE) {
        e = SQLITE_ERROR;
    }
    sqlite3_finalize(s);
    return e;
}

// ---- where the file lives ------------------------------------------------

struct Options {
    std::string path;  // the database file
    std::string dir;   // the directory holding it
    std::string base;  // its name within dir
    bool per_user = false;  // the default place: only its last directory is made
    int64_t keep = kDefaultKeep;
};

bool parse_keep(std::string_view text, int64_t *out) {
    int64_t v = 0;
    const char *end = text.data() + text.size();
    auto [stop, ec] = std::from_chars(text.data(), end, v);
    if (ec != std::errc() || stop != end || v < 1 || v > kMaxKeep) return false;
    *out = v;
    return true;
}

// "PATH" (absolute) or "" for the per-user default, then "?keep=N" if wanted.
uint32_t parse_url(std::string_view rest, Options *o) {
    size_t q = rest.find('?');
    std::string_view file = rest.substr(0, q);
    std::string_view query = q == std::string_view::npos ? "" : rest.substr(q + 1);
    while (!query.empty()) {
        size_t amp = query.find('&');
        std::string_view param = query.substr(0, amp);
        query = amp == std::string_view::npos ? "" : query.substr(amp + 1);
        if (param.substr(0, 5) == "keep=" && parse_keep(param.substr(5), &o->keep)) continue;
        return refuse("bad parameter", param);
    }
    if (file.empty()) {
        char dir[PATH_MAX];
        if (plat::runtime_dir_name(dir, sizeof dir) != 0) return refuse("runtime directory refused", dir);
        o->path = std::string(dir) + "/" + kDefaultName;
        o->per_user = true;
    } else {
        if (file.front() != '/' || file.back() == '/')
            return refuse("not an absolute file path", file);
        o->path.assign(file);
    }
    if (o->path.size() >= PATH_MAX) return refuse("path too long", o->path);
    size_t slash = o->path.rfind('/');
    o->dir = slash == 0 ? std::string("/") : o->path.substr(0, slash);
    o->base = o->path.substr(slash + 1);
    if (o->base == "." || o->base == "..") return refuse("not a file name", o->path);
    return PLAT_OK;
}

// Makes the default directory (owner-only) and checks that it is private: a real
// directory of ours that nobody else may write, so that nobody else can swap
// the file or its companions.
uint32_t prepare_dir(const Options &o) {
    // Only the default place is made: a path the operator names must exist,
    // or a typing error would quietly start an empty store of its own.
    if (o.per_user && mkdir(o.dir.c_str(), 0700) != 0 && errno != EEXIST)
        return refuse_errno("cannot create directory", o.dir);
    struct stat st {};
    if (lstat(o.dir.c_str(), &st) != 0) return refuse_errno("cannot reach directory", o.dir);
    if (!S_ISDIR(st.st_mode)) return refuse("not a directory", o.dir);
    if (st.st_uid != geteuid()) return refuse("directory owned by another user", o.dir);
    if (st.st_mode & (S_IWGRP | S_IWOTH)) return refuse("directory writable by others", o.dir);
    return PLAT_OK;
}

// Why a file found at the store's path cannot be the store (null: it can).
const char *file_problem(const struct stat &st) {
    if (!S_ISREG(st.st_mode)) return "not a regular file";
    if (st.st_uid != geteuid()) return "file owned by another user";
    if ((st.st_mode & (S_IRUSR | S_IWUSR)) != (S_IRUSR | S_IWUSR))
        return "file not readable and writable";
    return nullptr;
}

// ---- owners ----------------------------------------------------------------

// A process's start time in clock ticks since boot (field 22 of its stat
// line), or "" when it is not alive.
std::string start_time(long pid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "";
    char buf[1024];
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0) return "";
    buf[n] = '\0';
    const char *p = strrchr(buf, ')');  // the name may hold spaces and ')'
    if (!p) return "";
    // After ")": field 3 (state) onwards; the start time is field 22.
    int field = 2;
    for (const char *q = p + 1; *q; ++q) {
        if (*q != ' ') continue;
        if (++field == 22) {
            const char *end = strchr(q + 1, ' ');
            return end ? std::string(q + 1, end) : std::string(q + 1);
        }
    }
    return "";
}

std::string boot_id() {
    static const std::string id = [] {
        int fd = open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC);
        if (fd < 0) return std::string("-");
        char buf[64];
        ssize_t n = read(fd, buf, sizeof buf);
        close(fd);
        std::string s = n > 0 ? std::string(buf, size_t(n)) : std::string("-");
        while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
        return s;
    }();
    return id;
}

// "BOOT/PID/START": the identity of a process, safe against a reused pid.
std::string owner_of(long pid) {
    std::string start = start_time(pid);
    if (start.empty()) return "";
    return boot_id() + "/" + std::to_string(pid) + "/" + start;
}

// This process's identity (again after a fork).
const std::string &self_owner() {
    static thread_local long pid = 0;
    static thread_local std::string id;
    if (pid != long(getpid())) {
        pid = getpid();
        id = owner_of(pid);
    }
    return id;
}

// Whether the process an owner identity names still runs. An identity that
// does not parse belongs to nobody alive.
bool owner_alive(std::string_view owner) {
    size_t a = owner.find('/');
    size_t b = a == std::string_view::npos ? a : owner.find('/', a + 1);
    if (b == std::string_view::npos) return false;
    if (owner.substr(0, a) != boot_id()) return false;
    long pid = 0;
    std::string_view digits = owner.substr(a + 1, b - a - 1);
    auto [stop, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    if (ec != std::errc() || stop != digits.data() + digits.size() || pid <= 0) return false;
    return owner.substr(b + 1) == start_time(pid);
}

// ---- the watch -----------------------------------------------------------

class Watcher;

// Live watchers, so that an explicit unload of the library stops their
// threads before the code they run goes away.
struct WatcherSet {
    std::mutex mu;
    std::vector<Watcher *> live;
};

WatcherSet &watchers() {
    static WatcherSet *set = new WatcherSet;  // usable from any destructor
    return *set;
}

// Wake-ups are coalesced on both sides, so that many readers do not slow a
// writer: a writer touches the file at most once per kTouchGap (the touch a
// burst still owes is made by its watcher when the gap is over), and a
// reader that heard something waits kCoalesce for more before it reads once.
// A reader also reads every kPollPeriod whatever it heard: a writer that died
// between its commit and its touch is learnt of then.
constexpr auto kTouchGap = std::chrono::milliseconds(1);
constexpr auto kCoalesce = std::chrono::microseconds(500);
constexpr auto kPollPeriod = std::chrono::milliseconds(1000);

// Asks the backend for a read whenever the store's directory reports
// something about the file, or about itself, and touches the file for the
// writes of this process. Its thread blocks in poll(2) on the inotify
// descriptor, an eventfd that stops it and one that brings it a touch.
class Watcher {
public:
    Watcher() = default;
    Watcher(const Watcher &) = delete;
    Watcher &operator=(const Watcher &) = delete;
    ~Watcher() {
        {
            WatcherSet &set = watchers();
            std::lock_guard<std::mutex> g(set.mu);
            set.live.erase(std::remove(set.live.begin(), set.live.end(), this), set.live.end());
        }
        stop();
        if (inotify_ >= 0) close(inotify_);
        if (stop_ >= 0) close(stop_);
        if (kick_ >= 0) close(kick_);
    }

    bool init() {
        inotify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        stop_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        kick_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        return inotify_ >= 0 && stop_ >= 0 && kick_ >= 0;
    }
    // The other processes' wake-up after a commit of this one: now, or at
    // the end of the gap since the last one (then by the watcher's thread).
    void touch(const std::string &path) {
        auto now = Clock::now();
        std::lock_guard<std::mutex> g(touch_mu_);
        touch_path_ = path;
        if (!touch_pending_ && now - last_touch_ >= kTouchGap) {
            last_touch_ = now;
            utimensat(AT_FDCWD, path.c_str(), nullptr, 0);
            return;
        }
        if (touch_pending_) return;
        touch_pending_ = true;
        uint64_t one = 1;
        while (write(kick_, &one, sizeof one) < 0 && errno == EINTR) {
        }
    }
    // Again after each reopen: the directory and the file may be new ones.
    // Answers the file's watch, or -1.
    int watch(const std::string &dir, const std::string &file) {
        if (inotify_add_watch(inotify_, dir.c_str(), kDirMask) < 0) return -1;
        return inotify_add_watch(inotify_, file.c_str(), kFileMask);
    }
    void unwatch(int wd) {
        if (wd >= 0) inotify_rm_watch(inotify_, wd);
    }
    void start(std::function<void()> wake, std::string base) {
        thread_ = std::thread(
            [this, wake = std::move(wake), base = std::move(base)] { run(wake, base); });
        WatcherSet &set = watchers();
        std::lock_guard<std::mutex> g(set.mu);
        set.live.push_back(this);
    }
    void stop() {
        if (!thread_.joinable()) return;
        uint64_t one = 1;
        while (write(stop_, &one, sizeof one) < 0 && errno == EINTR) {
        }
        thread_.join();
        touch_owed(true);  // a burst's last touch is not lost with the thread
    }

private:
    using Clock = std::chrono::steady_clock;

    static int ms_until(Clock::time_point now, Clock::time_point at) {
        if (at <= now) return 0;
        auto us = std::chrono::duration_cast<std::chrono::microseconds>(at - now).count();
        return int((us + 999) / 1000);
    }

    // Makes the touch a burst still owes once its gap is over (now: at
    // once); answers when it is due (max when none is owed).
    Clock::time_point touch_owed(bool now_anyway = false) {
        std::lock_guard<std::mutex> g(touch_mu_);
        if (!touch_pending_) return Clock::time_point::max();
        auto due = last_touch_ + kTouchGap;
        auto now = Clock::now();
        if (now < due && !now_anyway) return due;
        touch_pending_ = false;
        last_touch_ = now;
        utimensat(AT_FDCWD, touch_path_.c_str(), nullptr, 0);
        return Clock::time_point::max();
    }

    void run(const std::function<void()> &wake, const std::string &base) {
        auto now = Clock::now();
        auto next_poll = now + kPollPeriod;
        auto heard_until = Clock::time_point::max();  // a wake-up waits for more till then
        for (;;) {
            auto touch_due = touch_owed();
            now = Clock::now();
            auto at = std::min({next_poll, heard_until, touch_due});
            pollfd fds[3] = {{stop_, POLLIN, 0}, {inotify_, POLLIN, 0}, {kick_, POLLIN, 0}};
            if (::poll(fds, 3, ms_until(now, at)) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[0].revents) return;
            if (fds[2].revents) {
                uint64_t n;
                while (read(kick_, &n, sizeof n) > 0) {
                }
            }
            now = Clock::now();
            if (fds[1].revents && drain(base) && heard_until == Clock::time_point::max())
                heard_until = now + kCoalesce;
            if (now >= heard_until || now >= next_poll) {
                heard_until = Clock::time_point::max();
                next_poll = now + kPollPeriod;
                wake();
            }
        }
    }

    // Reads every queued event; true when one may concern the store.
    bool drain(const std::string &base) {
        alignas(struct inotify_event) char buf[4096];
        bool hit = false;
        for (;;) {
            ssize_t n = read(inotify_, buf, sizeof buf);
            if (n <= 0) return hit;
            for (ssize_t at = 0; at + ssize_t(sizeof(struct inotify_event)) <= n;) {
                const auto *ev = reinterpret_cast<const struct inotify_event *>(buf + at);
                if (ev->len == 0 || (ev->mask & IN_Q_OVERFLOW) || base == ev->name) hit = true;
                at += ssize_t(sizeof(struct inotify_event) + ev->len);
            }
        }
    }

    int inotify_ = -1;
    int stop_ = -1;
    int kick_ = -1;
    std::thread thread_;
    std::mutex touch_mu_;
    bool touch_pending_ = false;
    Clock::time_point last_touch_{};
    std::string touch_path_;
};

__attribute__((destructor)) void stop_watchers_on_unload() {
    if (!__in_dlclose()) return;  // at exit the threads end with the process
    WatcherSet &set = watchers();
    std::lock_guard<std::mutex> g(set.mu);
    for (Watcher *w : set.live) w->stop();
}

// ---- the backend ---------------------------------------------------------

class SqliteBackend final : public Backend {
public:
    SqliteBackend(Listener *listener, Options opts, uint32_t deadline_ms)
        : listener_(listener), opts_(std::move(opts)), deadline_ms_(deadline_ms) {}
    ~SqliteBackend() override {
        watcher_.stop();  // before the lock: its wake-up takes it
        std::lock_guard<std::mutex> g(mu_);
        if (db_) close_db(lost_reason() == nullptr);
    }

    uint32_t start() {
        std::lock_guard<std::mutex> g(mu_);
        if (!watcher_.init()) return refuse_errno("cannot watch", opts_.dir);
        uint32_t rc = open_db();
        if (rc != PLAT_OK) return rc;
        watcher_.start([this] { wake(); }, opts_.base);
        return PLAT_OK;
    }

    uint32_t get(std::string_view path, Value *out) override {
        std::lock_guard<std::mutex> g(mu_);
        uint32_t rc = refresh();
        if (rc != PLAT_OK) return rc;
        auto it = mirror_.find(path);
        if (it == mirror_.end()) return SYSDB_NO_MATCH;
        *out = it->second;
        return PLAT_OK;
    }

    uint32_t list(std::string_view prefix, const ItemFn &fn, Revision *revision) override {
        std::lock_guard<std::mutex> g(mu_);
        uint32_t rc = refresh();
        // Removing the dead's items may wait for a busy store: the listing
        // does not, the next looker removes them.
        if (rc == PLAT_OK && reap() == SYSDB_ERR_CONN_LOST) rc = SYSDB_ERR_CONN_LOST;
        if (rc != PLAT_OK) return rc;
        for (auto it = mirror_.lower_bound(prefix);
             it != mirror_.end() && starts_with(it->first, prefix); ++it)
            fn(it->first, it->second);
        if (revision) *revision = Revision(delivered_);
        return PLAT_OK;
    }

    uint32_t commit(const std::vector<Op> &ops) override {
        std::lock_guard<std::mutex> g(mu_);
        return write([&](std::vector<Change> *mine, std::vector<bool> *owned) {
            return plan_commit(
                ops,
                [&](std::string_view p) -> const Value * {
                    auto it = mirror_.find(p);
                    return it == mirror_.end() ? nullptr : &it->second;
                },
                [&](std::string_view prefix, const ItemFn &fn) {
                    for (auto it = mirror_.lower_bound(prefix);
                         it != mirror_.end() && starts_with(it->first, prefix); ++it)
                        fn(it->first, it->second);
                },
                mine, owned);
        });
    }

    uint32_t release_owned() override {
        std::lock_guard<std::mutex> g(mu_);
        const std::string &me = self_owner();
        if (me.empty()) return PLAT_OK;
        return remove_owned({me});
    }

    // Without the lock: a bind never waits for a call held up in the store.
    void reopen() override { lost_ = false; }

    // Deletes the items for every process (logged, so that the others hear
    // of it), but reports nothing here.
    void clear() override {
        std::lock_guard<std::mutex> g(mu_);
        if (const char *why = db_ ? lost_reason() : nullptr) lose(why);
        if (db_) {
            Txn t(this);
            int64_t seq = 0;
            int e = t.begin(kBeginWrite);
            if (e == SQLITE_OK) e = exec(kLogAllDeleted);
            if (e == SQLITE_OK) e = exec(kDeleteAll);
            if (e == SQLITE_OK) e = max_seq(&seq);
            if (e == SQLITE_OK) e = prune(0, seq);
            if (e == SQLITE_OK) e = t.commit();
            if (e == SQLITE_OK) {
                touch();
                delivered_ = seq;
            } else {
                failed(e);
            }
        }
        mirror_.clear();
    }

private:
    // The watcher heard something of the file.
    void wake() {
        std::lock_guard<std::mutex> g(mu_);
        if (!db_) return;  // lost: the next call reopens
        if (const char *why = lost_reason()) {
            lose(why);
            return;
        }
        int e = catch_up(false);
        if (e != SQLITE_OK) failed(e);
    }

    // Removes the items of owners no longer alive (any but this process).
    uint32_t reap() {
        std::vector<std::string> dead;
        {
            Query q(stmt(kOwners));
            int e;
            while ((e = q.step()) == SQLITE_ROW) {
                std::string owner(q.bytes(0));
                if (owner != self_owner() && !owner_alive(owner)) dead.push_back(owner);
            }
            if (e != SQLITE_DONE) return failed(e);
        }
        if (dead.empty()) return PLAT_OK;
        return remove_owned(dead);
    }

    uint32_t remove_owned(const std::vector<std::string> &owners) {
        return write([&](std::vector<Change> *mine, std::vector<bool> *owned) {
            for (const std::string &o : owners) {
                Query q(stmt(kOwnedBy));
                q.text(1, o);
                int e;
                while ((e = q.step()) == SQLITE_ROW) {
                    auto it = mirror_.find(q.bytes(0));
                    if (it == mirror_.end()) continue;
                    mine->push_back(deletion(*it));
                    owned->push_back(false);
                }
                if (e != SQLITE_DONE) return failed(e);
            }
            return PLAT_OK;
        });
    }

    // A transaction that rolls back unless committed (a store lost meanwhile
    // has been closed, which rolled it back already).
    class Txn {
    public:
        explicit Txn(SqliteBackend *b) : b_(b) {}
        Txn(const Txn &) = delete;
        Txn &operator=(const Txn &) = delete;
        ~Txn() {
            if (b_->db_ && !sqlite3_get_autocommit(b_->db_)) b_->exec(kRollback);
        }
        int begin(Sql kind) { return b_->exec(kind); }
        int commit() { return b_->exec(kCommit); }

    private:
        SqliteBackend *b_;
    };

    static Change deletion(const Mirror::value_type &item) {
        Change c;
        c.path = item.first;
        c.event = SYSDB_EVENT_DELETED;
        c.prev = item.second;
        return c;
    }

    sqlite3_stmt *stmt(Sql s) { return stmts_[s]; }
    int exec(Sql s) {
        Query q(stmt(s));
        return q.run();
    }

    // ---- opening and losing the file ----

    uint32_t open_db() {
        uint32_t rc = prepare_dir(opts_);
        if (rc != PLAT_OK) return rc;
        // Openers of one directory take turns, so that a creator's clean-up
        // of companions never meets another's fresh ones.
        int dir = open(opts_.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir < 0) return refuse_errno("cannot open directory", opts_.dir);
        // The wait is bounded: an opener that stopped holding it (a stopped
        // process) keeps the others out for the deadline, never longer.
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadline_ms_);
        int e;
        while ((e = flock(dir, LOCK_EX | LOCK_NB)) != 0 &&
               (errno == EINTR || errno == EWOULDBLOCK) &&
               std::chrono::steady_clock::now() < until)
            usleep(1000);
        if (e != 0 && errno == EWOULDBLOCK) {
            close(dir);
            vo_syslog(3, "sysdb: sqlite store %s: its directory is held by another opener for %u ms",
                      opts_.path.c_str(), deadline_ms_);
            return SYSDB_ERR_RETRY;
        }
        rc = e == 0 ? open_locked() : refuse_errno("cannot lock directory", opts_.dir);
        close(dir);
        return rc;
    }

    uint32_t open_locked() {
        uint32_t rc = PLAT_OK;
        const char *path = opts_.path.c_str();
        struct stat st {};
        if (lstat(path, &st) != 0) {
            if (errno != ENOENT) return refuse_errno("cannot reach", opts_.path);
            for (const char *suffix : kCompanions) unlink((opts_.path + suffix).c_str());
            int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd < 0) return refuse_errno("cannot create", opts_.path);
            int made = fchmod(fd, 0600);  // whatever the umask left
            close(fd);
            if (made != 0) return refuse_errno("cannot set the mode of", opts_.path);
        } else if (const char *why = file_problem(st)) {
            return refuse(why, opts_.path);
        } else {
            drop_stale_log();
        }
        sqlite3 *db = nullptr;
        int e = sqlite3_open_v2(path, &db,
                                SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
                                nullptr);
        std::string why;
        if (e == SQLITE_OK && !configure(db, &why)) e = SQLITE_ERROR;
        for (int s = 0; e == SQLITE_OK && s < kSqlCount; ++s)
            e = sqlite3_prepare_v3(db, kSqlText[s], -1, SQLITE_PREPARE_PERSISTENT, &stmts_[s],
                                   nullptr);
        if (e != SQLITE_OK) {
            if (why.empty()) why = db ? sqlite3_errmsg(db) : sqlite3_errstr(e);
            for (sqlite3_stmt *&s : stmts_) {
                sqlite3_finalize(s);
                s = nullptr;
            }
            sqlite3_close(db);
            return refuse(why, opts_.path);
        }
        db_ = db;
        if (stat(path, &st) != 0) {
            rc = refuse_errno("cannot reach", opts_.path);
            close_db(true);
            return rc;
        }
        dev_ = st.st_dev;
        ino_ = st.st_ino;
        // Watched before the first read, so that no later commit goes unheard.
        file_watch_ = watcher_.watch(opts_.dir, opts_.path);
        if (file_watch_ < 0) {
            rc = refuse_errno("cannot watch", opts_.dir);
            close_db(true);
            return rc;
        }
        e = load();
        struct stat wal {};
        if (e == SQLITE_OK && stat((opts_.path + "-wal").c_str(), &wal) == 0) {
            wal_dev_ = wal.st_dev;
            wal_ino_ = wal.st_ino;
        }
        if (e != SQLITE_OK) {
            std::string msg = sqlite3_errstr(e);
            close_db(true);
            return refuse(msg, opts_.path);
        }
        return PLAT_OK;
    }

    // WAL, so that readers never wait for the writer; a busy timeout for the
    // writers; the schema, made by the first opener.
    bool configure(sqlite3 *db, std::string *why) const {
        sqlite3_extended_result_codes(db, 1);
        sqlite3_busy_timeout(db, int(deadline_ms_));
        std::string mode;
        int e = run_sql(db, "PRAGMA journal_mode=WAL", nullptr, &mode);
        if (e == SQLITE_OK && mode != "wal") {
            *why = "WAL mode not available";
            return false;
        }
        if (e == SQLITE_OK)
            e = run_sql(db, "PRAGMA synchronous=NORMAL; PRAGMA journal_size_limit=4194304");
        // A store made already needs no write lock to be opened: a writer
        // holding it never keeps readers out.
        int64_t app = 0, version = 0;
        if (e == SQLITE_OK) e = run_sql(db, "PRAGMA application_id", &app);
        if (e == SQLITE_OK) e = run_sql(db, "PRAGMA user_version", &version);
        if (e == SQLITE_OK && app == kAppId && version == kSchemaVersion) return true;
        if (e == SQLITE_OK) e = run_sql(db, "BEGIN IMMEDIATE");
        if (e == SQLITE_OK) e = run_sql(db, "PRAGMA application_id", &app);
        if (e == SQLITE_OK) e = run_sql(db, "PRAGMA user_version", &version);
        if (e == SQLITE_OK && app == 0) {
            e = run_sql(db, kSchema);
            std::string mark = "PRAGMA application_id=" + std::to_string(kAppId) +
                               "; PRAGMA user_version=" + std::to_string(kSchemaVersion);
            if (e == SQLITE_OK) e = run_sql(db, mark.c_str());
        } else if (e == SQLITE_OK && app == kAppId && version == 1) {
            e = run_sql(db, kUpgrade1);
            std::string mark = "PRAGMA user_version=" + std::to_string(kSchemaVersion);
            if (e == SQLITE_OK) e = run_sql(db, mark.c_str());
        } else if (e == SQLITE_OK && (app != kAppId || version != kSchemaVersion)) {
            run_sql(db, "ROLLBACK");
            *why = "not a store of this kind or version";
            return false;
        }
        if (e == SQLITE_OK) e = run_sql(db, "COMMIT");
        if (e != SQLITE_OK) {
            *why = sqlite3_errmsg(db);
            if (!sqlite3_get_autocommit(db)) run_sql(db, "ROLLBACK");
            return false;
        }
        return true;
    }

    // intact: the file is still the store, and SQLite tidies its WAL away as
    // usual. Else the WAL's name may belong to a new file already: it stays.
    void close_db(bool intact) {
        for (sqlite3_stmt *&s : stmts_) {
            sqlite3_finalize(s);
            s = nullptr;
        }
        if (!intact) {
            int persist = 1;
            sqlite3_file_control(db_, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
        }
        sqlite3_close(db_);
        db_ = nullptr;
        watcher_.unwatch(file_watch_);
        file_watch_ = -1;
    }

    // Why the open file is no longer the store (null: it still is). SQLite
    // itself would go on working on a deleted or replaced file.
    const char *lost_reason() const {
        struct stat st {};
        if (stat(opts_.path.c_str(), &st) != 0)
            return errno == ENOENT ? "file deleted" : "file unreachable";
        if (st.st_dev != dev_ || st.st_ino != ino_) return "file replaced";
        if ((st.st_mode & (S_IRUSR | S_IWUSR)) != (S_IRUSR | S_IWUSR))
            return "file no longer readable and writable";
        return nullptr;
    }

    // A file put in place of the store (a backup renamed over it) must not be
    // read with the log of the file it replaced: that log is still there
    // under the same name, and would be replayed into it. The log this
    // process knew for the lost file, still there, is that one. (A log made
    // since, by whoever opened the new file first, is another file.)
    void drop_stale_log() {
        if (stale_ino_ == 0) return;
        struct stat wal {};
        std::string log = opts_.path + "-wal";
        if (stat(log.c_str(), &wal) == 0 && wal.st_dev == stale_dev_ && wal.st_ino == stale_ino_) {
            unlink(log.c_str());
            unlink((opts_.path + "-shm").c_str());
            vo_syslog(6, "sysdb: %s: the log of the file it replaced was removed",
                      opts_.path.c_str());
        }
        stale_ino_ = 0;
    }

    void lose(const char *why) {
        if (!db_) return;
        vo_syslog(3, "sysdb: sqlite store %s lost: %s", opts_.path.c_str(), why);
        stale_dev_ = wal_dev_;
        stale_ino_ = wal_ino_;
        wal_ino_ = 0;
        lost_ = true;
        close_db(false);
        mirror_.clear();
        listener_->lost(SYSDB_ERR_BACKEND);
    }

    // What a failed SQLite call means: a passing condition, or the store lost.
    uint32_t failed(int e) {
        switch (e & 0xff) {
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
        case SQLITE_INTERRUPT:
            return SYSDB_ERR_RETRY;
        case SQLITE_FULL:
            vo_syslog(3, "sysdb: sqlite store %s: %s", opts_.path.c_str(), sqlite3_errstr(e));
            return SYSDB_ERR_BACKEND;
        case SQLITE_NOMEM:
            return SYSDB_ERR_NOMEM;
        default:
            lose(sqlite3_errstr(e));
            return SYSDB_ERR_CONN_LOST;
        }
    }

    // The store usable now: reopened after a loss, checked otherwise.
    uint32_t ready() {
        if (!db_) {
            if (lost_) return SYSDB_ERR_CONN_LOST;  // until reopen()
            uint32_t rc = open_db();
            if (rc == PLAT_OK && reap() == SYSDB_ERR_CONN_LOST) rc = SYSDB_ERR_CONN_LOST;
            return rc;
        }
        if (const char *why = lost_reason()) {
            lose(why);
            return SYSDB_ERR_CONN_LOST;
        }
        return PLAT_OK;
    }

    // Ready, and every change made elsewhere reported.
    uint32_t refresh() {
        uint32_t rc = ready();
        if (rc != PLAT_OK) return rc;
        int e = catch_up(false);
        return e == SQLITE_OK ? PLAT_OK : failed(e);
    }

    // ---- reading ----

    int load() {
        Txn t(this);
        Mirror items;
        int64_t seq = 0;
        int e = t.begin(kBegin);
        if (e == SQLITE_OK) e = read_items(&items);
        if (e == SQLITE_OK) e = max_seq(&seq);
        if (e == SQLITE_OK) e = t.commit();
        if (e != SQLITE_OK) return e;
        mirror_ = std::move(items);
        delivered_ = seq;
        return SQLITE_OK;
    }

    int read_items(Mirror *out) {
        Query q(stmt(kItems));
        int e;
        while ((e = q.step()) == SQLITE_ROW) {
            std::string path;
            Value v;
            if (!q.path(0, &path) || !q.value(1, &v)) return SQLITE_CORRUPT;
            out->insert_or_assign(std::move(path), std::move(v));
        }
        return e == SQLITE_DONE ? SQLITE_OK : e;
    }

    int max_seq(int64_t *out) {
        Query q(stmt(kMaxSeq));
        int e = q.step();
        if (e != SQLITE_ROW) return e == SQLITE_DONE ? SQLITE_CORRUPT : e;
        *out = q.int64(0);
        return SQLITE_OK;
    }

    // The log rows after *seq, as changes; *gap when the next one was pruned.
    int read_rows(std::vector<Change> *out, int64_t *seq, bool *gap) {
        Query q(stmt(kRowsAfter));
        q.integer(1, *seq);
        int e;
        while ((e = q.step()) == SQLITE_ROW) {
            int64_t s = q.int64(0);
            if (s != *seq + 1) {
                *gap = true;
                return SQLITE_OK;
            }
            Change c;
            if (!q.path(1, &c.path)) return SQLITE_CORRUPT;
            c.event = uint32_t(q.int64(2));
            bool ok = false;
            switch (c.event) {
            case SYSDB_EVENT_CREATED:
                ok = q.value(5, &c.now);
                break;
            case SYSDB_EVENT_CHANGED:
                ok = q.value(3, &c.prev) && q.value(5, &c.now);
                break;
            case SYSDB_EVENT_DELETED:
                ok = q.value(3, &c.prev);
                break;
            default:
                break;
            }
            if (!ok) return SQLITE_CORRUPT;
            c.revision = Revision(s);
            out->push_back(std::move(c));
            *seq = s;
        }
        return e == SQLITE_DONE ? SQLITE_OK : e;
    }

    // The changes that turn the mirror into the items now, in path order.
    int resync(std::vector<Change> *out, int64_t *seq) {
        Mirror now;
        int e = read_items(&now);
        if (e == SQLITE_OK) e = max_seq(seq);
        if (e != SQLITE_OK) return e;
        auto was = mirror_.begin();
        auto is = now.begin();
        while (was != mirror_.end() || is != now.end()) {
            if (is == now.end() || (was != mirror_.end() && was->first < is->first)) {
                out->push_back(deletion(*was++));
                continue;
            }
            Change c;
            c.path = is->first;
            c.now = is->second;
            if (was == mirror_.end() || is->first < was->first) {
                c.event = SYSDB_EVENT_CREATED;
            } else {
                bool same = was->second.type == is->second.type &&
                            was->second.bytes == is->second.bytes;
                c.event = SYSDB_EVENT_CHANGED;
                c.prev = was->second;
                ++was;
                if (same) {
                    ++is;
                    continue;
                }
            }
            ++is;
            out->push_back(std::move(c));
        }
        vo_syslog(6, "sysdb: %s: behind the change log, resynchronised (%zu changes)",
                  opts_.path.c_str(), out->size());
        return SQLITE_OK;
    }

    // Reports what was written since the last change delivered. in_txn: a
    // transaction is open, the reads belong to it.
    int catch_up(bool in_txn) {
        std::vector<Change> batch;
        int64_t seq = delivered_;
        bool gap = false;
        int e = read_rows(&batch, &seq, &gap);
        if (e != SQLITE_OK) return e;
        if (gap) {
            batch.clear();
            if (in_txn) {
                e = resync(&batch, &seq);
            } else {
                Txn t(this);
                e = t.begin(kBegin);
                if (e == SQLITE_OK) e = resync(&batch, &seq);
                if (e == SQLITE_OK) e = t.commit();
            }
            if (e != SQLITE_OK) return e;
        }
        apply(batch, seq);
        return SQLITE_OK;
    }

    // Changes without a revision of their own (a resync's) take seq.
    void apply(std::vector<Change> &changes, int64_t seq) {
        delivered_ = seq;
        for (Change &c : changes) {
            if (c.revision == 0) c.revision = Revision(seq);
            if (c.event == SYSDB_EVENT_DELETED) {
                auto it = mirror_.find(c.path);
                if (it != mirror_.end()) mirror_.erase(it);
            } else {
                mirror_.insert_or_assign(c.path, c.now);
            }
            listener_->changed(c);
        }
    }

    // ---- writing ----

    // One write transaction: the changes others made before it are reported
    // first, then plan says what to change (from the mirror, current now),
    // and once committed those changes are reported too.
    template <class Plan>
    uint32_t write(Plan plan) {
        uint32_t rc = ready();
        if (rc != PLAT_OK) return rc;
        Txn t(this);
        int e = t.begin(kBeginWrite);
        if (e == SQLITE_OK) e = catch_up(true);
        if (e != SQLITE_OK) return failed(e);
        std::vector<Change> mine;
        std::vector<bool> owned;
        rc = plan(&mine, &owned);
        if (rc != PLAT_OK || mine.empty()) return rc;
        int64_t seq = delivered_;
        for (size_t i = 0; i < mine.size(); ++i) {
            e = store(&mine[i], owned[i], &seq);
            if (e != SQLITE_OK) return failed(e);
        }
        e = prune(delivered_, seq);
        if (e == SQLITE_OK) e = t.commit();
        if (e != SQLITE_OK) return failed(e);
        touch();
        apply(mine, seq);
        return PLAT_OK;
    }

    int store(Change *change, bool owned, int64_t *seq) {
        const Change &c = *change;
        bool gone = c.event == SYSDB_EVENT_DELETED;
        {
            Query q(stmt(gone ? kDelete : kPut));
            q.text(1, c.path);
            if (!gone) {
                q.integer(2, c.now.type);
                q.blob(3, c.now.bytes);
                const std::string &me = self_owner();
                if (owned && !me.empty())
                    q.text(4, me);
                else
                    q.null(4);
            }
            int e = q.run();
            if (e != SQLITE_OK) return e;
        }
        Query q(stmt(kAppend));
        q.text(1, c.path);
        q.integer(2, c.event);
        if (c.event == SYSDB_EVENT_CREATED)
            q.no_value(3);
        else
            q.value(3, c.prev);
        if (gone)
            q.no_value(5);
        else
            q.value(5, c.now);
        int e = q.run();
        if (e != SQLITE_OK) return e;
        *seq = sqlite3_last_insert_rowid(db_);
        change->revision = Revision(*seq);
        return SQLITE_OK;
    }

    // After rows after..seq were added, in the same transaction: the log
    // holds exactly the newest keep rows once there were more.
    int prune(int64_t after, int64_t seq) {
        if (seq <= opts_.keep || seq <= after) return SQLITE_OK;
        Query q(stmt(kPrune));
        q.integer(1, seq - opts_.keep);
        return q.run();
    }

    // The other processes' wake-up, after the commit is visible.
    void touch() { watcher_.touch(opts_.path); }

    std::mutex mu_;  // every call and wake-up
    Listener *listener_;
    Options opts_;
    uint32_t deadline_ms_;
    Watcher watcher_;
    sqlite3 *db_ = nullptr;
    sqlite3_stmt *stmts_[kSqlCount] = {};
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    dev_t wal_dev_ = 0, stale_dev_ = 0;  // the open file's log, the lost file's
    ino_t wal_ino_ = 0, stale_ino_ = 0;
    std::atomic<bool> lost_{false};  // reported lost, not reopened since
    int file_watch_ = -1;
    Mirror mirror_;
    int64_t delivered_ = 0;  // seq of the last log row reported or passed by a resync
};

}  // namespace

uint32_t open_sqlite_backend(const OpenArgs *args, std::unique_ptr<Backend> *out) {
    Options opts;
    uint32_t rc = parse_url(args->rest, &opts);
    if (rc != PLAT_OK) return rc;
    uint32_t deadline = args->deadline_ms ? args->deadline_ms : kDefaultDeadlineMs;
    auto b = std::make_unique<SqliteBackend>(args->listener, std::move(opts), deadline);
    rc = b->start();
    if (rc != PLAT_OK) return rc;
    *out = std::move(b);
    return PLAT_OK;
}

}  // namespace sysdb

#else  // built without SQLite: the scheme exists and refuses

namespace sysdb {

uint32_t open_sqlite_backend(const OpenArgs *, std::unique_ptr<Backend> *) {
    return refuse_store("this platform is built without SQLite", "sqlite:");
}

}  // namespace sysdb

#endif
