// What every sysdb store must do, run against each of them through the C
// calls: items and their types, listing with the revision, notifications and
// their order, a replay without gap or overlap while others write, patterns,
// deletion, owned items, the store's loss.
//
// The stores: memory:, sqlite: (a private file per test), the store of a
// backend of its own shared object (the in-process store's code under the
// scheme "plugtest"), the etcd cluster of SYSDB_TEST_ETCD_URL (an
// etcd://... URL) and any URL named by SYSDB_TEST_STORE_URLS (several
// separated by spaces) —
// each such store must start empty below the tree the test uses. A store
// fixture may instead register itself with add_store() before main runs.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/errors.h"
#include "platform/sysdb.h"
#include "platform/test/sysdb_ctl.h"

namespace {

namespace fs = std::filesystem;

// An upper bound, not a delay: a condition that holds returns at once, and only a failing test
// waits this long.
constexpr auto kWait = std::chrono::seconds(10);

// Polls every millisecond until pred holds or the time is up, on the steady clock so that a change
// of the system time does not matter. It shows that something arrived, not that nothing more will;
// tests that need an exact count call sysdb_test_flush afterwards.
bool eventually(const std::function<bool()> &pred) {
    auto end = std::chrono::steady_clock::now() + kWait;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The raw bytes in the host's own order, as the store is given them.
std::string u32(uint32_t v) { return std::string(reinterpret_cast<const char *>(&v), 4); }
std::string u64(uint64_t v) { return std::string(reinterpret_cast<const char *>(&v), 8); }
// Counts the NUL as part of the value: "one" is 4 bytes and the empty string 1.
std::string str(const char *s) { return std::string(s, strlen(s) + 1); }

// A copy of one notification that owns its strings, so it can be kept and compared after the
// callback has returned.
struct Note {
    uint32_t event = 0;
    std::string item;
    uint32_t type = 0;
    std::string prev, now;
    bool operator==(const Note &o) const {
        return event == o.event && item == o.item && type == o.type && prev == o.prev &&
               now == o.now;
    }
};

// gtest prints notes through this when a comparison fails; values appear as sizes because they may
// be binary.
std::ostream &operator<<(std::ostream &os, const Note &n) {
    return os << "{" << n.event << " " << n.item << " type " << n.type << " prev "
              << n.prev.size() << "B now " << n.now.size() << "B}";
}

// Collects notifications in the order they arrive. Delivery runs on a thread while the test reads,
// so the mutex guards every access to the vector.
class Recorder {
public:
    // Static, to fit the C callback type; the recorder itself travels in ctx.
    static uint32_t callback(sysdb_notification *n, void *ctx) {
        auto *r = static_cast<Recorder *>(ctx);
        Note s;
        s.event = n->event;
        s.item = n->item;
        s.type = n->data_type;
        // A missing value leaves the string empty, which is how the expected lists write the
        // previous value of a created item.
        if (n->prev_value) s.prev.assign(static_cast<const char *>(n->prev_value), n->prev_length);
        if (n->new_value) s.now.assign(static_cast<const char *>(n->new_value), n->new_length);
        // The strings are copied before the lock is taken, which keeps it short.
        std::lock_guard<std::mutex> g(r->mu_);
        r->notes_.push_back(std::move(s));
        return 0;
    }
    std::vector<Note> notes() {
        std::lock_guard<std::mutex> g(mu_);
        // Returns a copy, so a caller can walk it while more notes arrive.
        return notes_;
    }
    size_t size() {
        std::lock_guard<std::mutex> g(mu_);
        return notes_.size();
    }

private:
    std::mutex mu_;
    std::vector<Note> notes_;
};

struct Listed {
    std::string item;
    uint32_t type = 0;
    std::string value;
};

// The listing of conn below path, and its revision.
uint32_t list(uint64_t conn, const char *path, std::vector<Listed> *out, uint64_t *rev = nullptr) {
    // Appends to out without emptying it first, so a second listing into the same vector adds to
    // the first.
    return sysdb_item_list(
        conn, path,
        [](const char *item, uint32_t type, const void *v, uint32_t len, void *ctx) -> uint32_t {
            static_cast<std::vector<Listed> *>(ctx)->push_back(
                {item, type, std::string(static_cast<const char *>(v), len)});
            // 0 asks for the next item; any other code ends the listing.
            return 0;
        },
        out, rev);
}

std::vector<std::string> names(uint64_t conn, const char *path = "") {
    std::vector<Listed> l;
    // EXPECT, because gtest's ASSERT can only be used in functions that return nothing.
    EXPECT_EQ(list(conn, path, &l), PLAT_OK);
    std::vector<std::string> out;
    for (auto &x : l) out.push_back(x.item);
    return out;
}

// ---- the stores --------------------------------------------------------------

struct StoreParam {
    // Becomes part of a gtest name, which may hold only letters, digits and underscores.
    std::string name;  // for the test's name
    std::string url;   // "" for sqlite: made per test
    // True where a forked process can open the same store; the test with a killed child runs only
    // there.
    bool shared_file = false;
};

std::vector<StoreParam> &stores() {
    // Built on the first call, so it does not depend on the order in which static objects are
    // initialised.
    static std::vector<StoreParam> s = [] {
        std::vector<StoreParam> v = {
            {"memory", "memory:", false},
            {"sqlite", "", true},
            {"plugtest", "plugtest:", false},
        };
        if (const char *etcd = getenv("SYSDB_TEST_ETCD_URL")) v.push_back({"etcd", etcd, false});
        if (const char *more = getenv("SYSDB_TEST_STORE_URLS")) {
            std::istringstream in(more);
            std::string url;
            // Named by position, url0, url1 and so on, since a URL has characters that a test name
            // may not hold.
            for (int i = 0; in >> url; ++i) v.push_back({"url" + std::to_string(i), url, false});
        }
        return v;
    }();
    return s;
}

// Gives each test a store and a tree of its own. SetUp only points SYSDB_URL at the store; the
// connections come from bind() in the test. Names used on such a connection are relative to root_,
// while connection 0 takes absolute ones.
class Conformance : public ::testing::TestWithParam<StoreParam> {
protected:
    void SetUp() override {
        // Cleared first, so that a setting left in the environment does not reach the test.
        unsetenv("SYSDB_PRESENCE_FILE");
        sysdb_test_reset();
        // A tree of the test's own, so that a shared store's other users and
        // earlier runs never meet it.
        root_ = "/conformance/" + std::to_string(getpid()) + "-" +
                std::to_string(counter_++) + "/";
        url_ = GetParam().url;
        // An empty URL means sqlite: each test gets a fresh directory, remembered in dir_ so that
        // TearDown can delete it.
        if (url_.empty()) {
            // mkdtemp replaces the X's in place, so it needs a writable string.
            std::string tmpl = (fs::temp_directory_path() / "sysdb-conf-XXXXXX").string();
            ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
            dir_ = tmpl;
            url_ = "sqlite:" + dir_ + "/db";
        }
        setenv("SYSDB_URL", url_.c_str(), 1);
    }
    void TearDown() override {
        sysdb_test_reset();  // the test's registrations end before its recorders do
        uint64_t c = 0;
        // A new connection to sweep the test's tree, since a store outside this process keeps its
        // items after the test. If the bind fails there is nothing to sweep with, and the rest of
        // the cleanup still runs.
        if (_sysdb_bind(&c, root_.c_str(), 0) == PLAT_OK) {
            sysdb_item_delete(c, ".*/", SYSDB_DELETE_PATTERN);
            _sysdb_unbind(c);
        }
        // Closes the store again before its directory is removed.
        sysdb_test_reset();
        setenv("SYSDB_URL", "memory:", 1);
        if (!dir_.empty()) {
            // With an error code remove_all reports trouble instead of throwing out of TearDown.
            std::error_code ec;
            fs::remove_all(dir_, ec);
        }
    }
    uint64_t bind(const std::string &below = "") {
        uint64_t c = 0;
        EXPECT_EQ(_sysdb_bind(&c, (root_ + below).c_str(), 50), PLAT_OK);
        return c;
    }
    // Passes the exact bytes and their count, so zeros inside a value survive.
    static uint32_t set(uint64_t c, const char *item, uint32_t type, const std::string &v,
                        uint32_t flags = 1) {
        return sysdb_item_set(c, item, type, v.data(), uint32_t(v.size()), flags);
    }
    // The events are a bit mask: in these tests 0x4 brings only deletions, 0x1 existing and new
    // items, and 7 all of them. The handle is not kept, since the reset in TearDown ends every
    // registration.
    static uint32_t watch(uint64_t c, Recorder *r, const char *path = "", uint32_t events = 7) {
        uint32_t h = 0;
        return _sysdb_register_notification(c, path, events, 1, Recorder::callback, 0, 0, r,
                                            SYSDB_DELIVER_THREAD, &h);
    }

    // Recorders outlive the registrations (which end in TearDown).
    Recorder &rec() { return recorders_.emplace_back(); }

    // Shared by all tests of the run; with the pid it makes each root_ different.
    static int counter_;
    std::string root_, url_, dir_;
    // A list, because the registrations hold pointers to its elements: adding a recorder never
    // moves the earlier ones, as a growing vector would.
    std::list<Recorder> recorders_;
};

int Conformance::counter_ = 0;

// ---- items and types ---------------------------------------------------------

TEST_P(Conformance, ItemsKeepTheirTypeAndExactBytes) {
    uint64_t c = bind();
    // The explicit length keeps the bytes after the leading zero, which a plain C string would
    // lose.
    std::string blob("\x00\x01\xff\x7f", 4);
    struct Case {
        const char *item;
        uint32_t type;
        std::string value;
    } cases[] = {
        {"a/u32", SYSDB_TYPE_UINT32, u32(0xdeadbeef)},
        {"a/u64", SYSDB_TYPE_UINT64, u64(0x0123456789abcdefull)},
        {"a/str", SYSDB_TYPE_STRING, str("hello world")},
        {"a/empty", SYSDB_TYPE_STRING, str("")},
        {"a/client", SYSDB_TYPE_CLIENT, blob},
        {"__TTY__vty0/__RACK__0/x/1", SYSDB_TYPE_UINT32, u32(1)},
    };
    // All are written before any is read, so a write that disturbed another item would be found.
    for (const Case &k : cases) ASSERT_EQ(set(c, k.item, k.type, k.value), PLAT_OK) << k.item;
    for (const Case &k : cases) {
        char buf[64];
        uint32_t type = 0, len = 0;
        ASSERT_EQ(sysdb_item_get(c, k.item, &type, buf, sizeof buf, &len), PLAT_OK) << k.item;
        EXPECT_EQ(type, k.type) << k.item;
        // Built from len, since the values may contain zeros.
        EXPECT_EQ(std::string(buf, len), k.value) << k.item;
        // The same through an absolute name.
        std::string abs = root_ + k.item;
        // Connection 0 with the full path must reach the same item.
        ASSERT_EQ(sysdb_item_get(0, abs.c_str(), &type, buf, sizeof buf, &len), PLAT_OK);
        EXPECT_EQ(std::string(buf, len), k.value);
    }
    uint32_t type = 0, len = 0;
    char buf[8];
    // A missing item has a code of its own, not an empty value.
    EXPECT_EQ(sysdb_item_get(c, "a/none", &type, buf, sizeof buf, &len), SYSDB_NO_MATCH);
}

TEST_P(Conformance, ListingIsInPathOrderWithARisingRevision) {
    uint64_t c = bind();
    uint64_t r0 = 0, r1 = 0, r2 = 0;
    std::vector<Listed> l;
    ASSERT_EQ(list(c, "", &l, &r0), PLAT_OK);
    EXPECT_TRUE(l.empty());
    // Written out of order, so the sorted listing cannot be mere insertion order.
    for (const char *item : {"b/2", "a/1", "b/1", "c"})
        ASSERT_EQ(set(c, item, SYSDB_TYPE_UINT32, u32(7)), PLAT_OK);
    ASSERT_EQ(list(c, "", &l, &r1), PLAT_OK);
    // list() appends; four is right because the first listing added nothing.
    ASSERT_EQ(l.size(), 4u);
    EXPECT_EQ(names(c), (std::vector<std::string>{"a/1", "b/1", "b/2", "c"}));
    EXPECT_GT(r1, r0);
    EXPECT_EQ(l[0].type, SYSDB_TYPE_UINT32);
    EXPECT_EQ(l[0].value, u32(7));
    // A prefix is literal; absolute with no connection.
    EXPECT_EQ(names(c, "b/"), (std::vector<std::string>{"b/1", "b/2"}));
    // No slash is needed: the prefix is compared as text, so "b/1" finds the item of that very
    // name.
    EXPECT_EQ(names(c, "b/1"), (std::vector<std::string>{"b/1"}));
    // Without a connection there is no root to strip, so the names come back absolute.
    EXPECT_EQ(names(0, (root_ + "a").c_str()), (std::vector<std::string>{root_ + "a/1"}));
    // Nothing changed: the same revision.
    ASSERT_EQ(list(c, "", &l, &r2), PLAT_OK);
    EXPECT_EQ(r2, r1);
    // Removing an item raises the revision just as writing one does.
    ASSERT_EQ(sysdb_item_delete(c, "c", 0), PLAT_OK);
    ASSERT_EQ(list(c, "", &l, &r2), PLAT_OK);
    EXPECT_GT(r2, r1);
}

TEST_P(Conformance, ListingRefusesBadInputAndStopsWhenAsked) {
    uint64_t c = bind();
    for (const char *item : {"a", "b", "c"}) ASSERT_EQ(set(c, item, SYSDB_TYPE_UINT32, u32(1)), PLAT_OK);
    // Asks to stop at the second item with a code of its own, which the listing must hand back
    // unchanged. Of three items the callback then sees two.
    auto fn = [](const char *, uint32_t, const void *, uint32_t, void *ctx) -> uint32_t {
        return ++*static_cast<int *>(ctx) == 2 ? 0x1234u : 0u;
    };
    int n = 0;
    EXPECT_EQ(sysdb_item_list(c, "", fn, &n, nullptr), 0x1234u);
    EXPECT_EQ(n, 2);
    // One character over the limit before the connection's root is even added.
    std::string longpath(SYSDB_MAX_PATH + 1, 'a');
    EXPECT_EQ(sysdb_item_list(c, nullptr, fn, &n, nullptr), SYSDB_ERR_INVALID_ARG);
    EXPECT_EQ(sysdb_item_list(c, "", nullptr, &n, nullptr), SYSDB_ERR_INVALID_ARG);
    // A path without a connection has to be absolute.
    EXPECT_EQ(sysdb_item_list(0, "relative", fn, &n, nullptr), SYSDB_ERR_INVALID_ARG);
    EXPECT_EQ(sysdb_item_list(c, longpath.c_str(), fn, &n, nullptr), SYSDB_ERR_PATH_TOO_LONG);
    // A number that no bind has handed out.
    EXPECT_EQ(sysdb_item_list(12345, "", fn, &n, nullptr), SYSDB_ERR_UNKNOWN_CONN);
}

// ---- notifications -----------------------------------------------------------

TEST_P(Conformance, NotificationsComeInOrderWithPreviousValues) {
    uint64_t c = bind();
    ASSERT_EQ(set(c, "x/old", SYSDB_TYPE_UINT32, u32(1)), PLAT_OK);
    Recorder &r = rec();
    ASSERT_EQ(watch(c, &r), PLAT_OK);
    ASSERT_EQ(set(c, "x/a", SYSDB_TYPE_STRING, str("one")), PLAT_OK);
    ASSERT_EQ(set(c, "x/a", SYSDB_TYPE_STRING, str("two")), PLAT_OK);
    ASSERT_EQ(sysdb_item_delete(c, "x/a", 0), PLAT_OK);
    ASSERT_EQ(set(c, "x/old", SYSDB_TYPE_UINT32, u32(2)), PLAT_OK);
    std::vector<Note> want = {
        {SYSDB_EVENT_PRESENT, "x/old", SYSDB_TYPE_UINT32, "", u32(1)},
        {SYSDB_EVENT_CREATED, "x/a", SYSDB_TYPE_STRING, "", str("one")},
        {SYSDB_EVENT_CHANGED, "x/a", SYSDB_TYPE_STRING, str("one"), str("two")},
        {SYSDB_EVENT_DELETED, "x/a", SYSDB_TYPE_STRING, str("two"), ""},
        {SYSDB_EVENT_CHANGED, "x/old", SYSDB_TYPE_UINT32, u32(1), u32(2)},
    };
    ASSERT_TRUE(eventually([&] { return r.size() >= want.size(); }));
    // Waiting for five notes would miss a sixth; the flush comes before the exact comparison so
    // that a surplus note would show.
    sysdb_test_flush();
    EXPECT_EQ(r.notes(), want);
}

TEST_P(Conformance, RegistrationsSeeOnlyTheirPathAndEvents) {
    uint64_t c = bind();
    Recorder &deletions = rec(), &below = rec();
    // Sees the deletion of ipv6/x but neither of the two creations.
    ASSERT_EQ(watch(c, &deletions, "", 0x4), PLAT_OK);
    // The path is "ipv4/" although the item's name begins with terminal and rack markers: those
    // are passed over in the match, and the note still carries the full name.
    ASSERT_EQ(watch(c, &below, "ipv4/", 7), PLAT_OK);
    ASSERT_EQ(set(c, "__TTY__vty0/__RACK__0/ipv4/ospf/1", SYSDB_TYPE_UINT32, u32(1)), PLAT_OK);
    ASSERT_EQ(set(c, "ipv6/x", SYSDB_TYPE_UINT32, u32(1)), PLAT_OK);
    ASSERT_EQ(sysdb_item_delete(c, "ipv6/x", 0), PLAT_OK);
    ASSERT_TRUE(eventually([&] { return deletions.size() >= 1 && below.size() >= 1; }));
    sysdb_test_flush();
    ASSERT_EQ(deletions.notes().size(), 1u);
    EXPECT_EQ(deletions.notes()[0].item, "ipv6/x");
    ASSERT_EQ(below.notes().size(), 1u);
    EXPECT_EQ(below.notes()[0].item, "__TTY__vty0/__RACK__0/ipv4/ospf/1");
}

// While a writer creates items one after another, a registration's replay and
// the changes after it together name each item exactly once.
TEST_P(Conformance, ReplayAndLaterChangesNeitherOverlapNorLeaveAGap) {
    constexpr int kItems = 400;
    // Writer and listener each have their own connection.
    uint64_t w = bind(), c = bind();
    std::atomic<int> written{0};
    std::thread writer([&] {
        for (int i = 0; i < kItems; ++i) {
            std::string item = "r/" + std::to_string(i);
            // A failed write ends the thread early; the count checked after the join then falls
            // short of kItems.
            if (set(w, item.c_str(), SYSDB_TYPE_UINT32, u32(uint32_t(i))) != PLAT_OK) return;
            written.store(i + 1);
        }
    });
    // Registering after the first hundred items gives the replay something to report while the
    // writer may still be adding more.
    ASSERT_TRUE(eventually([&] { return written.load() >= kItems / 4; }));
    Recorder &r = rec();
    ASSERT_EQ(watch(c, &r, "r/", 0x1), PLAT_OK);
    // Joined before the final wait, so all 400 items are in the store by then.
    writer.join();
    ASSERT_EQ(written.load(), kItems);
    ASSERT_TRUE(eventually([&] { return r.size() >= size_t(kItems); }));
    sysdb_test_flush();
    std::map<std::string, int> seen;
    // Set by the first created note; a present note after it would mean that the replay was mixed
    // into the live changes.
    bool replay_done = false;
    for (const Note &n : r.notes()) {
        ++seen[n.item];
        if (n.event == SYSDB_EVENT_CREATED) replay_done = true;
        // Every replayed item comes before the first later change.
        if (n.event == SYSDB_EVENT_PRESENT) {
            EXPECT_FALSE(replay_done) << n.item;
        }
    }
    // 400 different names mean no gap, and a count of 1 for each means no overlap. Both are
    // needed: a total of 400 could also be one item missing and another seen twice.
    EXPECT_EQ(seen.size(), size_t(kItems));
    for (auto &[item, count] : seen) EXPECT_EQ(count, 1) << item;
}

// ---- patterns and deletion ---------------------------------------------------

TEST_P(Conformance, PatternsDeleteWhatTheyMatchAndNothingElse) {
    uint64_t c = bind();
    for (const char *item : {"__TTY__vty0/__RACK__0/x/1", "__TTY__vty1/__RACK__0/x/1",
                             "__TTY__vty0/__RACK__0/y/1", "__TTY__vty0/__RACK__1/x/1/deep"})
        ASSERT_EQ(set(c, item, SYSDB_TYPE_UINT32, u32(1)), PLAT_OK);
    Recorder &r = rec();
    ASSERT_EQ(watch(c, &r, "", 0x4), PLAT_OK);
    // Each ".*" stands for a component, here the terminal and the rack. Everything below x goes,
    // on both terminals and also the deeper x/1/deep, while the item under y stays.
    ASSERT_EQ(sysdb_item_delete(c, ".*/.*/x/", SYSDB_DELETE_PATTERN), PLAT_OK);
    EXPECT_EQ(names(c), (std::vector<std::string>{"__TTY__vty0/__RACK__0/y/1"}));
    ASSERT_TRUE(eventually([&] { return r.size() >= 3; }));
    // The same pattern again finds nothing, and says so instead of answering success.
    EXPECT_EQ(sysdb_item_delete(c, ".*/.*/x/", SYSDB_DELETE_PATTERN), SYSDB_NO_MATCH);
    EXPECT_EQ(sysdb_item_delete(c, "nothing", 0), SYSDB_NO_MATCH);
    ASSERT_EQ(sysdb_item_delete(c, "__TTY__vty0/__RACK__0/y/1", 0), PLAT_OK);
    EXPECT_TRUE(names(c).empty());
    sysdb_test_flush();
    // Three from the pattern and one from the plain deletion; the two attempts that found nothing
    // add none.
    EXPECT_EQ(r.size(), 4u);
}

// ---- commits of several items ------------------------------------------------

sysdb_op set_op(const char *item, const std::string &value, uint32_t flags = 1) {
    // Holds pointers into item and value without copying them, so both must live until the commit
    // is done. That is why the tests keep their values in named strings and do not pass u32(1)
    // directly.
    return {SYSDB_OP_SET, item, SYSDB_TYPE_UINT32, value.data(), uint32_t(value.size()), flags};
}
sysdb_op del_op(const char *item, uint32_t op = SYSDB_OP_DELETE) {
    return {op, item, 0, nullptr, 0, 0};
}

TEST_P(Conformance, ACommitChangesAllItsItemsEachNotifiedOnce) {
    uint64_t c = bind();
    // Named, because the steps below point into them.
    const std::string one = u32(1), two = u32(2), three = u32(3);
    ASSERT_EQ(set(c, "t/__TTY__vty0/a", SYSDB_TYPE_UINT32, one), PLAT_OK);
    ASSERT_EQ(set(c, "t/__TTY__vty0/b", SYSDB_TYPE_UINT32, one), PLAT_OK);
    ASSERT_EQ(set(c, "t/__TTY__vty1/a", SYSDB_TYPE_UINT32, one), PLAT_OK);
    Recorder &r = rec();
    // Registered before the commit, so the three existing items are replayed first and the effects
    // of the commit come after them.
    ASSERT_EQ(watch(c, &r, "t/"), PLAT_OK);
    // Steps act in order, each on the result of those before it, but a listener sees only the
    // difference between the start and the end. The first item goes 1, 2, 3 and is notified once,
    // from 1 to 3.
    const sysdb_op ops[] = {
        set_op("t/__TTY__vty0/a", two),  // changed twice: notified once, as 3
        set_op("t/__TTY__vty0/a", three),
        set_op("t/new", one),            // made and deleted: nothing at all
        del_op("t/new"),
        del_op("t/.*/b", SYSDB_OP_DELETE_PATTERN),
        set_op("t/c", two),
        del_op("t/none"),                // finds nothing: no error
    };
    uint64_t before = 0, after = 0;
    std::vector<Listed> l;
    ASSERT_EQ(list(c, "", &l, &before), PLAT_OK);
    ASSERT_EQ(sysdb_commit(c, ops, uint32_t(std::size(ops))), PLAT_OK);
    ASSERT_EQ(list(c, "", &l, &after), PLAT_OK);
    // The commit as a whole must raise the revision, just as a single write does.
    EXPECT_GT(after, before);
    EXPECT_EQ(names(c, "t/"),
              (std::vector<std::string>{"t/__TTY__vty0/a", "t/__TTY__vty1/a", "t/c"}));
    std::vector<Note> want = {
        {SYSDB_EVENT_PRESENT, "t/__TTY__vty0/a", SYSDB_TYPE_UINT32, "", one},
        {SYSDB_EVENT_PRESENT, "t/__TTY__vty0/b", SYSDB_TYPE_UINT32, "", one},
        {SYSDB_EVENT_PRESENT, "t/__TTY__vty1/a", SYSDB_TYPE_UINT32, "", one},
        {SYSDB_EVENT_CHANGED, "t/__TTY__vty0/a", SYSDB_TYPE_UINT32, one, three},
        {SYSDB_EVENT_DELETED, "t/__TTY__vty0/b", SYSDB_TYPE_UINT32, one, ""},
        {SYSDB_EVENT_CREATED, "t/c", SYSDB_TYPE_UINT32, "", two},
    };
    ASSERT_TRUE(eventually([&] { return r.size() >= want.size(); }));
    // Lets a surplus note arrive, such as one for the passing value 2 or for t/new, before the
    // lists are compared.
    sysdb_test_flush();
    EXPECT_EQ(r.notes(), want);

    // Only deletions, none finding anything.
    const sysdb_op none[] = {del_op("t/none"), del_op("x/.*/y", SYSDB_OP_DELETE_PATTERN)};
    // Unlike t/none in the commit above, which shared it with steps that did something, here no
    // step finds an item, and the commit answers that.
    EXPECT_EQ(sysdb_commit(c, none, 2), SYSDB_NO_MATCH);
    // An empty commit is valid, and its array may then be null; a null array with a count of 1 is
    // refused in the next test.
    EXPECT_EQ(sysdb_commit(c, nullptr, 0), PLAT_OK);
}

TEST_P(Conformance, ACommitWithABadStepWritesNothing) {
    uint64_t c = bind();
    const std::string v = u32(1);
    // Exactly the limit, and too long because the connection's root is put in front of it.
    std::string longname(SYSDB_MAX_PATH, 'a');
    // Five bytes for a type that takes four.
    const std::string bad_len = "12345";
    struct Case {
        const char *name;
        sysdb_op bad;
        uint32_t rc;
    } cases[] = {
        {"unknown op", {99, "x", 0, nullptr, 0, 0}, SYSDB_ERR_INVALID_ARG},
        {"null item", {SYSDB_OP_SET, nullptr, SYSDB_TYPE_UINT32, v.data(), 4, 0}, SYSDB_ERR_INVALID_ARG},
        {"bad length", {SYSDB_OP_SET, "x", SYSDB_TYPE_UINT32, bad_len.data(), 5, 0},
         SYSDB_ERR_BAD_LENGTH},
        {"unknown type", {SYSDB_OP_SET, "x", 77, v.data(), 4, 0}, SYSDB_ERR_INVALID_ARG},
        {"no value", {SYSDB_OP_SET, "x", SYSDB_TYPE_UINT32, nullptr, 4, 0}, SYSDB_ERR_INVALID_ARG},
        {"subtree name", {SYSDB_OP_SET, "x/", SYSDB_TYPE_UINT32, v.data(), 4, 0},
         SYSDB_ERR_INVALID_ARG},
        {"too long", {SYSDB_OP_SET, longname.c_str(), SYSDB_TYPE_UINT32, v.data(), 4, 0},
         SYSDB_ERR_PATH_TOO_LONG},
    };
    ASSERT_EQ(set(c, "kept", SYSDB_TYPE_UINT32, v), PLAT_OK);
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        // The bad step stands third, after a valid write and a valid deletion. Were steps applied
        // as they are read, "first" would exist and "kept" would be gone by the time it is
        // reached.
        const sysdb_op ops[] = {set_op("first", v), del_op("kept"), k.bad, set_op("last", v)};
        EXPECT_EQ(sysdb_commit(c, ops, 4), k.rc);
        EXPECT_EQ(names(c), (std::vector<std::string>{"kept"}));
    }
    EXPECT_EQ(sysdb_commit(c, nullptr, 1), SYSDB_ERR_INVALID_ARG);
    // The count is one over the limit while the pointer leads to a single step, so the count has
    // to be refused before any step is read.
    EXPECT_EQ(sysdb_commit(c, cases[0].bad.item ? &cases[0].bad : nullptr, SYSDB_MAX_OPS + 1),
              SYSDB_ERR_INVALID_ARG);
    const sysdb_op ok[] = {set_op("x", v)};
    EXPECT_EQ(sysdb_commit(12345, ok, 1), SYSDB_ERR_UNKNOWN_CONN);
}

// ---- owned items -------------------------------------------------------------

TEST_P(Conformance, OwnedItemsGoWithTheirOwnerAndOthersStay) {
    uint64_t c = bind();
    // Ownership is one bit beside the other flags and can be combined with them.
    ASSERT_EQ(set(c, "own/state", SYSDB_TYPE_UINT32, u32(1), 1 | SYSDB_SET_OWNED), PLAT_OK);
    ASSERT_EQ(set(c, "own/setting", SYSDB_TYPE_UINT32, u32(1), 1), PLAT_OK);
    // Written again without the mark, an item is nobody's.
    ASSERT_EQ(set(c, "own/taken", SYSDB_TYPE_UINT32, u32(1), SYSDB_SET_OWNED), PLAT_OK);
    // The last write decides: without the bit the item no longer belongs to anyone and survives
    // the release.
    ASSERT_EQ(set(c, "own/taken", SYSDB_TYPE_UINT32, u32(2), 0), PLAT_OK);
    Recorder &r = rec();
    ASSERT_EQ(watch(c, &r, "", 0x4), PLAT_OK);
    // Does to this process's owned items what its end would do, without ending it.
    ASSERT_EQ(sysdb_test_release_owned(), PLAT_OK);
    EXPECT_EQ(names(c), (std::vector<std::string>{"own/setting", "own/taken"}));
    ASSERT_TRUE(eventually([&] { return r.size() >= 1; }));
    sysdb_test_flush();
    // One note only: the two items that stay are not reported.
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r.notes()[0].item, "own/state");
    // Owned again after the release.
    ASSERT_EQ(set(c, "own/state", SYSDB_TYPE_UINT32, u32(3), SYSDB_SET_OWNED), PLAT_OK);
    // A release is not final: items owned after it are tracked again and go with the next one.
    ASSERT_EQ(sysdb_test_release_owned(), PLAT_OK);
    EXPECT_EQ(names(c), (std::vector<std::string>{"own/setting", "own/taken"}));
}

// A store shared between processes: a process that dies (kill -9) leaves its
// owned items for the next looker to remove; a live one's stay.
TEST_P(Conformance, ADeadProcessesOwnedItemsVanishForTheNextLooker) {
    if (!GetParam().shared_file) GTEST_SKIP() << "store not shared between processes here";
    sysdb_test_reset();  // nothing open crosses the fork
    // Tells the parent when both of the child's items are written; without it the first listing
    // could come too early.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    // Copied before the fork, so that parent and child name the same tree.
    std::string root = root_;
    pid_t child = fork();
    if (child == 0) {
        uint64_t c = 0;
        if (_sysdb_bind(&c, root.c_str(), 50) != PLAT_OK) _exit(1);
        if (set(c, "proc/mine", SYSDB_TYPE_UINT32, u32(1), SYSDB_SET_OWNED) != PLAT_OK) _exit(2);
        if (set(c, "proc/setting", SYSDB_TYPE_UINT32, u32(1), 1) != PLAT_OK) _exit(3);
        char b = 'r';
        if (write(ready[1], &b, 1) != 1) _exit(4);
        // Keeps the owner alive until it is killed, so the first listing is made while the owner
        // still runs.
        pause();
        _exit(0);
    }
    ASSERT_GT(child, 0);
    // With the parent's write end closed, a child that exits early makes the read return 0 instead
    // of blocking for ever.
    close(ready[1]);
    char b = 0;
    ASSERT_EQ(read(ready[0], &b, 1), 1);
    close(ready[0]);
    uint64_t c = bind();
    // Alive: its item stays.
    EXPECT_EQ(names(c, "proc/"), (std::vector<std::string>{"proc/mine", "proc/setting"}));
    Recorder &r = rec();
    ASSERT_EQ(watch(c, &r, "proc/", 0x4), PLAT_OK);
    // SIGKILL cannot be caught, so the child has no chance to remove its own items.
    kill(child, SIGKILL);
    // Waits until the process is really gone; a listing made sooner could still find it alive.
    waitpid(child, nullptr, 0);
    // Must already leave out the dead owner's item; the setting written without the mark stays.
    EXPECT_EQ(names(c, "proc/"), (std::vector<std::string>{"proc/setting"}));
    // The listener hears of it as an ordinary deletion.
    ASSERT_TRUE(eventually([&] { return r.size() >= 1; }));
    EXPECT_EQ(r.notes()[0].event, SYSDB_EVENT_DELETED);
    EXPECT_EQ(r.notes()[0].item, "proc/mine");
}

// ---- loss --------------------------------------------------------------------

TEST_P(Conformance, LossBreaksConnectionsAndANewBindServesTheStore) {
    uint64_t c = bind();
    ASSERT_EQ(set(c, "kept", SYSDB_TYPE_UINT32, u32(5)), PLAT_OK);
    Recorder &r = rec();
    ASSERT_EQ(watch(c, &r), PLAT_OK);
    sysdb_test_store_lost();
    // Every connection of the process goes at once, not just the one in use.
    EXPECT_EQ(sysdb_test_conn_count(), 0u);
    // The old handle is still recognised: it answers that the connection was lost, not that it is
    // unknown as 12345 does. The value 6 must not reach the store.
    EXPECT_EQ(set(c, "kept", SYSDB_TYPE_UINT32, u32(6)), SYSDB_ERR_CONN_LOST);
    std::vector<Listed> l;
    EXPECT_EQ(list(c, "", &l), SYSDB_ERR_CONN_LOST);
    uint64_t d = bind();
    // Only the connections are lost; the item written before is there for the new one.
    EXPECT_EQ(names(d), (std::vector<std::string>{"kept"}));
    // 7 is written nowhere else in this test, so a note carrying it could only have been delivered
    // after the loss.
    ASSERT_EQ(set(d, "kept", SYSDB_TYPE_UINT32, u32(7)), PLAT_OK);
    // Gives a note that should not exist the time to arrive before the recorder is read.
    sysdb_test_flush();
    // The broken registration heard nothing after the loss.
    for (const Note &n : r.notes()) EXPECT_NE(n.now, u32(7));
}

// Runs each test once per store, with the store's name at the end of the test's name.
INSTANTIATE_TEST_SUITE_P(Stores, Conformance, ::testing::ValuesIn(stores()),
                         [](const ::testing::TestParamInfo<StoreParam> &p) { return p.param.name; });

// ---- the loading of a backend's shared object ----------------------------------

TEST(BackendModule, UnknownOrBadSchemesAreRefused) {
    unsetenv("SYSDB_PRESENCE_FILE");
    for (const char *url : {"nosuchstore:x", "../../x:y", "UPPER:x", ":x"}) {
        // Drops what the previous round left, so that each bind starts afresh from its own URL.
        sysdb_test_reset();
        setenv("SYSDB_URL", url, 1);
        uint64_t c = 0;
        EXPECT_EQ(_sysdb_bind(&c, "/x/", 0), SYSDB_ERR_BACKEND) << url;
    }
    // Leaves no trace of the last bad URL for the tests that follow.
    sysdb_test_reset();
    setenv("SYSDB_URL", "memory:", 1);
}

}  // namespace
