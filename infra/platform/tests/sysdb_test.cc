// The sysdb client through its C calls: connections, items, patterns,
// notifications on the thread and on loops, connection loss, faults.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/errors.h"
#include "platform/event.h"
#include "platform/sysdb.h"
#include "platform/test/fault.h"
#include "platform/test/sysdb_ctl.h"

namespace {

// The limit that eventually, Loop::run_until and the wait for a blocked callback share. These
// waits end as soon as their condition holds, so a generous limit costs time only when a test is
// about to fail.
constexpr auto kWait = std::chrono::seconds(20);
// The trailing slash matters: tests append item names straight to this string and cut strlen(kLR)
// characters off stored paths to get the relative name back. Its 13 characters also enter the path
// length sums below.
const char kLR[] = "/debug/&&/LR/";

// Waits (bounded) until pred holds, polling.
bool eventually(const std::function<bool()> &pred) {
    // The steady clock keeps the limit right when the wall clock is adjusted. The condition is
    // tested before the deadline, so it runs at least once, on the calling thread; whatever it
    // reads from other threads must be atomic or locked.
    auto end = std::chrono::steady_clock::now() + kWait;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A copy of one notification that outlives the callback. The values are raw bytes, so a stored
// string keeps its NUL, and has_prev and has_new tell a null value pointer from a value of length
// zero.
struct Seen {
    std::string item;
    uint32_t event = 0;
    uint32_t type = 0;
    bool has_prev = false, has_new = false;
    std::string prev, now;
    std::thread::id thread;
};

// Collects notifications; thread-safe.
class Recorder {
public:
    // The context must be a Recorder, and it has to stay alive for as long as the registration can
    // still deliver to it.
    static uint32_t callback(sysdb_notification *n, void *ctx) {
        static_cast<Recorder *>(ctx)->add(n);
        return 0;
    }
    // Everything is copied out of the notification before the lock is taken, so mu_ covers just
    // the append. The thread id is read here because this runs on the delivering thread, which is
    // what the delivery tests compare.
    void add(sysdb_notification *n) {
        Seen s;
        s.item = n->item;
        s.event = n->event;
        s.type = n->data_type;
        if (n->prev_value) {
            s.has_prev = true;
            s.prev.assign(static_cast<const char *>(n->prev_value), n->prev_length);
        }
        if (n->new_value) {
            s.has_new = true;
            s.now.assign(static_cast<const char *>(n->new_value), n->new_length);
        }
        s.thread = std::this_thread::get_id();
        std::lock_guard<std::mutex> g(mu_);
        seen_.push_back(s);
    }
    // Returns a copy, so a test can index and loop over it without the lock while later
    // notifications are still being appended.
    std::vector<Seen> seen() {
        std::lock_guard<std::mutex> g(mu_);
        return seen_;
    }
    size_t size() {
        std::lock_guard<std::mutex> g(mu_);
        return seen_.size();
    }
    bool wait_for(size_t n) {
        return eventually([&] { return size() >= n; });
    }
    // Takes the lock through seen(), so it must not be called with mu_ held: the mutex is not
    // recursive.
    std::vector<std::string> items() {
        std::vector<std::string> out;
        for (auto &s : seen()) out.push_back(s.item);
        return out;
    }

private:
    std::mutex mu_;
    std::vector<Seen> seen_;
};

// The four bytes of v in the machine's own order, the form in which set_u32 hands a value over, so
// the result compares directly with Seen::prev and Seen::now.
std::string u32(uint32_t v) { return std::string(reinterpret_cast<const char *>(&v), 4); }
// Keeps the terminating NUL, since set_str stores it too: str("one") is four bytes long, and a
// plain std::string of "one" would not compare equal.
std::string str(const char *s) { return std::string(s, strlen(s) + 1); }

class SysdbTest : public ::testing::Test {
protected:
    // The tests share one process, and a store once chosen stays until a reset. The environment is
    // therefore set and the store reset before each test, so that its first bind picks the memory
    // store and finds it empty.
    void SetUp() override {
        unsetenv("SYSDB_PRESENCE_FILE");
        setenv("SYSDB_URL", "memory:", 1);
        plat_fault_clear();
        sysdb_test_reset();
    }
    // Runs even when an ASSERT has left the test body early, so injected faults and open
    // connections do not reach whatever the process runs next.
    void TearDown() override {
        plat_fault_clear();
        sysdb_test_reset();
    }

    // Uses EXPECT because the ASSERT macros need a function returning void. After a failed bind
    // the test goes on with whatever c holds, which is 0 if the call wrote nothing.
    uint64_t bind(const char *path = kLR) {
        uint64_t c = 0;
        EXPECT_EQ(_sysdb_bind(&c, path, 50), PLAT_OK) << path;
        return c;
    }
    // Returns the code and does not check it, because several tests expect an error from it, for
    // example on a broken connection.
    static uint32_t set_u32(uint64_t c, const char *item, uint32_t v) {
        return sysdb_item_set(c, item, SYSDB_TYPE_UINT32, &v, 4, 1);
    }
    // The length counts the NUL: a string value without one is refused with SYSDB_ERR_BAD_LENGTH.
    static uint32_t set_str(uint64_t c, const char *item, const char *v) {
        return sysdb_item_set(c, item, SYSDB_TYPE_STRING, v, uint32_t(strlen(v) + 1), 1);
    }
    // The default mask 7 is 1 for present and created items, 2 for changes and 4 for deletions.
    // The handle is passed back whatever the result, and is 0 if the call did not write one.
    // Calling this twice with the same Recorder makes two registrations that both deliver to it.
    static uint32_t reg(uint64_t c, const char *path, Recorder *r, uint32_t events = 7,
                        uint32_t *h = nullptr) {
        uint32_t handle = 0;
        uint32_t rc = _sysdb_register_notification(c, path, events, 1, Recorder::callback, 0, 0,
                                                   r, SYSDB_DELIVER_THREAD, &handle);
        if (h) *h = handle;
        return rc;
    }
    // The visitor is a plain C function pointer, so the lambda cannot capture and gets the set
    // through ctx. A set drops the visiting order, which TestControlsRefuseBadInput checks on its
    // own.
    static std::set<std::string> paths(const char *prefix = "") {
        std::set<std::string> out;
        sysdb_test_foreach(
            prefix,
            [](const char *p, uint32_t, const void *, uint32_t, void *ctx) {
                static_cast<std::set<std::string> *>(ctx)->insert(p);
            },
            &out);
        return out;
    }
};

// ---- connections -----------------------------------------------------------

TEST_F(SysdbTest, BindRefusesBadInput) {
    // One slash and SYSDB_MAX_PATH letters make a path one character over the limit.
    std::string longpath = "/" + std::string(SYSDB_MAX_PATH, 'a');
    uint64_t c = 0;
    struct Case {
        uint64_t *conn;
        const char *path;
        uint32_t rc;
    } cases[] = {
        {nullptr, kLR, SYSDB_ERR_INVALID_ARG},
        {&c, nullptr, SYSDB_ERR_INVALID_ARG},
        {&c, "debug/&&/LR/", SYSDB_ERR_INVALID_ARG},
        {&c, "", SYSDB_ERR_INVALID_ARG},
        {&c, longpath.c_str(), SYSDB_ERR_PATH_TOO_LONG},
    };
    for (const Case &k : cases) EXPECT_EQ(_sysdb_bind(k.conn, k.path, 50), k.rc) << k.path;
    // A refused bind must neither write the handle nor leave a connection behind.
    EXPECT_EQ(c, 0u);
    EXPECT_EQ(sysdb_test_conn_count(), 0u);
}

TEST_F(SysdbTest, ConnectionsHaveDistinctHandlesAndIds) {
    // a and b bind the same path on purpose: equal paths must still give separate connections.
    uint64_t a = bind(), b = bind(), c = bind("/all_debuggeneric/");
    EXPECT_NE(a, 0u);
    EXPECT_NE(a, b);
    EXPECT_NE(b, c);
    EXPECT_EQ(sysdb_test_conn_count(), 3u);
    int32_t ia = 0, ib = 0, ic = 0;
    ASSERT_EQ(sysdb_conn_to_coid(a, &ia), PLAT_OK);
    ASSERT_EQ(sysdb_conn_to_coid(b, &ib), PLAT_OK);
    ASSERT_EQ(sysdb_conn_to_coid(c, &ic), PLAT_OK);
    EXPECT_GT(ia, 0);
    EXPECT_GT(ib, 0);
    EXPECT_GT(ic, 0);
    // The set drops duplicates, so its size is 3 only if the three ids differ.
    EXPECT_EQ(std::set<int32_t>({ia, ib, ic}).size(), 3u);
    EXPECT_EQ(sysdb_conn_to_coid(a, nullptr), SYSDB_ERR_INVALID_ARG);
    EXPECT_EQ(_sysdb_unbind(b), PLAT_OK);
    EXPECT_EQ(sysdb_test_conn_count(), 2u);
    // Unbind forgets the handle, so a second unbind gets the same answer as a handle that was
    // never given out.
    EXPECT_EQ(_sysdb_unbind(b), SYSDB_ERR_UNKNOWN_CONN);
    EXPECT_EQ(_sysdb_unbind(0), SYSDB_ERR_UNKNOWN_CONN);
}

// Both the name and the bind result follow the environment variable at each call, so the test
// moves from the default to a missing file, then to an existing one, and back.
TEST_F(SysdbTest, PresenceFileDecidesWhetherBindWorks) {
    // The default is libplatform itself, which is readable wherever it runs.
    std::string own = sysdb_presence_file();
    // Only part of the name is checked, because the directory depends on where the library was
    // built or installed.
    EXPECT_NE(own.find("libplatform"), std::string::npos) << own;
    EXPECT_EQ(access(own.c_str(), R_OK), 0);

    uint64_t c = 0;
    setenv("SYSDB_PRESENCE_FILE", "/nonexistent/libsysdb.so", 1);
    EXPECT_STREQ(sysdb_presence_file(), "/nonexistent/libsysdb.so");
    EXPECT_EQ(_sysdb_bind(&c, kLR, 50), SYSDB_ERR_ABSENT);
    EXPECT_EQ(c, 0u);

    // mkstemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal. The file stays empty: that it exists is enough for the bind to
    // succeed.
    char file[] = "/tmp/sysdb_presence_XXXXXX";
    int fd = mkstemp(file);
    ASSERT_GE(fd, 0);
    close(fd);
    setenv("SYSDB_PRESENCE_FILE", file, 1);  // read at each call: found now
    EXPECT_EQ(_sysdb_bind(&c, kLR, 50), PLAT_OK);
    unlink(file);
    unsetenv("SYSDB_PRESENCE_FILE");
    EXPECT_EQ(sysdb_presence_file(), own);
}

TEST_F(SysdbTest, StoreIsChosenBySysdbUrl) {
    // Unset, empty, and "memory" without its colon are all accepted. The unknown scheme "nosuch"
    // is refused when binding, not later at the first item call.
    struct Case {
        const char *url;  // null: unset
        uint32_t rc;
    } cases[] = {
        {"memory:", PLAT_OK}, {"", PLAT_OK},  {nullptr, PLAT_OK},
        {"memory", PLAT_OK},  {"nosuch:/x", SYSDB_ERR_BACKEND},
    };
    // Unset means the machine's default store: a private one here, so that
    // no store of another build or user on this machine decides the answer.
    char xdg[] = "/tmp/sysdb_default_XXXXXX";
    ASSERT_NE(mkdtemp(xdg), nullptr);
    setenv("XDG_RUNTIME_DIR", xdg, 1);
    for (const Case &k : cases) {
        // Without this reset the store chosen for the first row would answer for all the others.
        // The variable may be set after it, because the choice is made at the bind.
        sysdb_test_reset();
        if (k.url)
            setenv("SYSDB_URL", k.url, 1);
        else
            unsetenv("SYSDB_URL");
        uint64_t c = 0;
        EXPECT_EQ(_sysdb_bind(&c, kLR, 50), k.rc) << (k.url ? k.url : "(unset)");
    }
    // Once chosen, the store stays for the process until reset.
    sysdb_test_reset();
    setenv("SYSDB_URL", "memory:", 1);
    uint64_t c = bind();
    ASSERT_EQ(set_u32(c, "x", 1), PLAT_OK);
    // This URL would make a bind fail if it were looked at again. The second bind still succeeds
    // and reads x, which was written through the first connection, so both use the same store.
    setenv("SYSDB_URL", "nosuch:", 1);
    uint64_t d = bind();
    uint32_t type = 0, v = 0, len = 0;
    EXPECT_EQ(sysdb_item_get(d, "x", &type, &v, 4, &len), PLAT_OK);
    // Puts back a usable URL before the reset, so the next bind does not run into "nosuch:".
    setenv("SYSDB_URL", "memory:", 1);
    sysdb_test_reset();
    unsetenv("XDG_RUNTIME_DIR");
    // The default store may have left files in the directory, which a plain rmdir would refuse to
    // remove.
    EXPECT_EQ(system(("rm -rf '" + std::string(xdg) + "'").c_str()), 0);
}

// Every call on a connection: never bound, unbound, broken.
TEST_F(SysdbTest, CallsOnDeadConnectionsAnswerErrors) {
    // One connection for each state. The live one stays untouched until the end, where it shows
    // that the failed calls did the store no harm.
    uint64_t unbound = bind(), broken = bind(), live = bind();
    uint32_t handle = 0;
    Recorder r;
    ASSERT_EQ(reg(broken, "", &r, 7, &handle), PLAT_OK);
    ASSERT_EQ(_sysdb_unbind(unbound), PLAT_OK);
    ASSERT_EQ(sysdb_test_break_connection(broken), PLAT_OK);
    // Breaking and unbinding leave different states: a broken handle is still known and answers
    // that it was lost, while an unbound one is unknown.
    EXPECT_EQ(sysdb_test_break_connection(broken), SYSDB_ERR_CONN_LOST);
    EXPECT_EQ(sysdb_test_break_connection(unbound), SYSDB_ERR_UNKNOWN_CONN);

    uint32_t v = 1, type = 0, len = 0;
    int32_t coid = 0;
    // The order counts: unregister comes last because on the broken connection it answers
    // SYSDB_ERR_CONN_LOST and yet ends the registration. The check after the loops relies on this
    // and expects SYSDB_ERR_UNKNOWN_REG for the same handle.
    std::vector<std::pair<const char *, std::function<uint32_t(uint64_t)>>> calls = {
        {"set", [&](uint64_t c) { return sysdb_item_set(c, "x", 1, &v, 4, 1); }},
        {"get", [&](uint64_t c) { return sysdb_item_get(c, "x", &type, &v, 4, &len); }},
        {"delete", [&](uint64_t c) { return sysdb_item_delete(c, "x", 0); }},
        {"pattern", [&](uint64_t c) { return sysdb_item_delete(c, ".*", 4); }},
        {"coid", [&](uint64_t c) { return sysdb_conn_to_coid(c, &coid); }},
        {"register", [&](uint64_t c) { return reg(c, "", &r); }},
        {"unregister", [&](uint64_t c) { return sysdb_notification_unregister(c, handle); }},
    };
    struct Conn {
        uint64_t conn;
        uint32_t rc;
    } conns[] = {{0x1234, SYSDB_ERR_UNKNOWN_CONN},
                 {unbound, SYSDB_ERR_UNKNOWN_CONN},
                 {broken, SYSDB_ERR_CONN_LOST}};
    for (auto &[name, call] : calls)
        for (const Conn &k : conns) EXPECT_EQ(call(k.conn), k.rc) << name << " " << k.conn;
    // The broken connection's registration ended all the same.
    EXPECT_EQ(sysdb_notification_unregister(broken, handle), SYSDB_ERR_UNKNOWN_REG);
    // No set in the table may have stored its item, whatever error it returned.
    EXPECT_EQ(sysdb_test_count(""), 0u);
    // Only the live connection counts. The broken one is no longer counted, although its handle
    // stays known until it is unbound.
    EXPECT_EQ(sysdb_test_conn_count(), 1u);
    EXPECT_EQ(sysdb_test_registration_count(), 0u);
    // A broken connection is freed by unbind.
    EXPECT_EQ(_sysdb_unbind(broken), PLAT_OK);
    EXPECT_EQ(_sysdb_unbind(broken), SYSDB_ERR_UNKNOWN_CONN);
    EXPECT_EQ(set_u32(live, "x", 1), PLAT_OK);
}

// ---- items -----------------------------------------------------------------

TEST_F(SysdbTest, SetAndGetEachType) {
    uint64_t c = bind();
    // The bytes within each number differ from one another, so a value that was cut short or
    // stored in the wrong byte order would show in the memcmp.
    uint32_t a = 0xdeadbeef;
    uint64_t b = 0x0123456789abcdefull;
    const char s[] = "hello";
    uint8_t client[4] = {1, 2, 3, 4};
    // The "t/empty" row is the smallest string the tests store: length 1, just the NUL.
    struct Case {
        const char *item;
        uint32_t type;
        const void *value;
        uint32_t length;
    } cases[] = {
        {"t/u32", SYSDB_TYPE_UINT32, &a, 4},
        {"t/u64", SYSDB_TYPE_UINT64, &b, 8},
        {"t/str", SYSDB_TYPE_STRING, s, sizeof s},
        {"t/client", SYSDB_TYPE_CLIENT, client, 4},
        {"t/empty", SYSDB_TYPE_STRING, "", 1},
    };
    for (const Case &k : cases) {
        ASSERT_EQ(sysdb_item_set(c, k.item, k.type, k.value, k.length, 1), PLAT_OK) << k.item;
        char buf[64] = {};
        uint32_t type = 0, len = 0;
        ASSERT_EQ(sysdb_item_get(c, k.item, &type, buf, sizeof buf, &len), PLAT_OK);
        EXPECT_EQ(type, k.type);
        EXPECT_EQ(len, k.length);
        EXPECT_EQ(memcmp(buf, k.value, k.length), 0) << k.item;
        // The absolute form names the same item.
        std::string abs = std::string(kLR) + k.item;
        // Connection 0 is accepted here because the name is absolute. With a relative name the
        // same call is refused, as GetRefusesBadInput shows.
        ASSERT_EQ(sysdb_item_get(0, abs.c_str(), &type, buf, sizeof buf, &len), PLAT_OK);
        EXPECT_EQ(len, k.length);
    }
    EXPECT_EQ(sysdb_test_count(kLR), 5u);
    // The count goes by string prefix, not by whole path components: "t/u" takes in both t/u32 and
    // t/u64.
    EXPECT_EQ(sysdb_test_count("/debug/&&/LR/t/u"), 2u);
    EXPECT_EQ(sysdb_test_count("/nothing"), 0u);

    // Replacing keeps one item; a short buffer gets a prefix and the full length.
    ASSERT_EQ(set_str(c, "t/str", "a longer value"), PLAT_OK);
    // Smaller than the new value on purpose. "a longer value" has 14 characters and a NUL, so the
    // length reported is 15, while the buffer gets the four bytes "a lo" with no terminator. That
    // is why the string below is built with an explicit size.
    char small[4] = {};
    uint32_t type = 0, len = 0;
    ASSERT_EQ(sysdb_item_get(c, "t/str", &type, small, sizeof small, &len), PLAT_OK);
    EXPECT_EQ(len, 15u);
    EXPECT_EQ(std::string(small, 4), "a lo");
    // A null buffer is allowed when its size is 0, which gives a way to ask for the length before
    // allocating.
    ASSERT_EQ(sysdb_item_get(c, "t/str", &type, nullptr, 0, &len), PLAT_OK);
    EXPECT_EQ(len, 15u);
    EXPECT_EQ(sysdb_test_count(kLR), 5u);
    EXPECT_EQ(sysdb_item_get(c, "t/none", &type, small, 4, &len), SYSDB_NO_MATCH);
}

TEST_F(SysdbTest, NamesJoinTheBindPathWithOneSlash) {
    // The two paths differ only in the last slash and must lead to the same place. "/a/b" with "c"
    // gives /a/b/c, "/a/b/" with "/d" gives /a/b/d, and "/a/b" with "//e/f" gives /a/b/e/f: the
    // slashes at the seam shrink to one.
    uint64_t plain = bind("/a/b"), slashed = bind("/a/b/");
    ASSERT_EQ(set_u32(plain, "c", 1), PLAT_OK);
    ASSERT_EQ(set_u32(slashed, "/d", 2), PLAT_OK);
    ASSERT_EQ(set_u32(plain, "//e/f", 3), PLAT_OK);
    EXPECT_EQ(paths(), (std::set<std::string>{"/a/b/c", "/a/b/d", "/a/b/e/f"}));
    uint32_t type = 0, v = 0, len = 0;
    // Reads through one connection what the other wrote, so the two spellings are compared on
    // lookup as well as in the stored names.
    EXPECT_EQ(sysdb_item_get(slashed, "c", &type, &v, 4, &len), PLAT_OK);
    EXPECT_EQ(v, 1u);
    uint64_t root = bind("/");
    EXPECT_EQ(sysdb_item_get(root, "a/b/e/f", &type, &v, 4, &len), PLAT_OK);
    EXPECT_EQ(v, 3u);
}

TEST_F(SysdbTest, SetRefusesBadInputAndStoresNothing) {
    uint64_t c = bind();
    uint32_t n = 7;
    // Gives the rows with length 8 eight real bytes to point at, so that the length is wrong for
    // the type but not for the memory behind it.
    uint64_t wide = 7;
    const char open[] = {'a', 'b'};
    // One byte over the limit but properly terminated, so the size alone is the reason to refuse
    // it.
    std::vector<char> huge(SYSDB_MAX_VALUE + 1, 'x');
    huge.back() = 0;
    // The limit applies to the joined path. kLR has 13 characters, so SYSDB_MAX_PATH - 13 more
    // reach the limit exactly, which is fits, and one more is longname. overlong is past the limit
    // even without the bind path.
    std::string longname(SYSDB_MAX_PATH - strlen(kLR) + 1, 'n');
    std::string fits(SYSDB_MAX_PATH - strlen(kLR), 'n');
    std::string overlong(SYSDB_MAX_PATH + 10, 'n');
    struct Case {
        const char *what;
        const char *item;
        uint32_t type;
        const void *value;
        uint32_t length;
        uint32_t rc;
    } cases[] = {
        {"null item", nullptr, 1, &n, 4, SYSDB_ERR_INVALID_ARG},
        {"null value", "x", 1, nullptr, 4, SYSDB_ERR_INVALID_ARG},
        {"empty item", "", 1, &n, 4, SYSDB_ERR_INVALID_ARG},
        {"only slashes", "//", 1, &n, 4, SYSDB_ERR_INVALID_ARG},
        {"subtree name", "x/", 1, &n, 4, SYSDB_ERR_INVALID_ARG},
        {"unknown type", "x", 5, &n, 4, SYSDB_ERR_INVALID_ARG},
        {"u32 length", "x", 1, &wide, 8, SYSDB_ERR_BAD_LENGTH},
        {"u64 length", "x", 2, &n, 4, SYSDB_ERR_BAD_LENGTH},
        {"client length", "x", 6, &wide, 8, SYSDB_ERR_BAD_LENGTH},
        {"string without NUL", "x", 3, open, 2, SYSDB_ERR_BAD_LENGTH},
        {"string too long", "x", 3, huge.data(), uint32_t(huge.size()), SYSDB_ERR_BAD_LENGTH},
        {"path too long", longname.c_str(), 1, &n, 4, SYSDB_ERR_PATH_TOO_LONG},
        {"name too long", overlong.c_str(), 1, &n, 4, SYSDB_ERR_PATH_TOO_LONG},
    };
    for (const Case &k : cases)
        EXPECT_EQ(sysdb_item_set(c, k.item, k.type, k.value, k.length, 1), k.rc) << k.what;
    // Checked after all the rows together: a refused set must not leave an item behind, not even a
    // cut one.
    EXPECT_EQ(sysdb_test_count(""), 0u);
    EXPECT_EQ(set_u32(c, fits.c_str(), 1), PLAT_OK);  // exactly the longest path
    // The largest value accepted, with its NUL counted in the limit.
    std::vector<char> most(SYSDB_MAX_VALUE, 'x');
    most.back() = 0;
    EXPECT_EQ(sysdb_item_set(c, "big", 3, most.data(), SYSDB_MAX_VALUE, 1), PLAT_OK);
}

TEST_F(SysdbTest, GetRefusesBadInput) {
    uint64_t c = bind();
    ASSERT_EQ(set_u32(c, "x", 5), PLAT_OK);
    // The outputs start at 99 so that a refused get which still wrote to one of them would be
    // noticed. The same variables serve all the rows and are checked after each.
    uint32_t type = 99, v = 99, len = 99;
    std::string overlong(SYSDB_MAX_PATH + 1, 'n');
    // The absolute form needs its own row, because it is looked up without a connection and so
    // without a bind path to join.
    std::string abslong = "/" + overlong;
    struct Case {
        const char *what;
        uint64_t conn;
        const char *item;
        uint32_t *type;
        void *value;
        uint32_t size;
        uint32_t *len;
        uint32_t rc;
    } cases[] = {
        {"null item", c, nullptr, &type, &v, 4, &len, SYSDB_ERR_INVALID_ARG},
        {"null type", c, "x", nullptr, &v, 4, &len, SYSDB_ERR_INVALID_ARG},
        {"null length", c, "x", &type, &v, 4, nullptr, SYSDB_ERR_INVALID_ARG},
        {"null buffer with a size", c, "x", &type, nullptr, 4, &len, SYSDB_ERR_INVALID_ARG},
        {"relative without conn", 0, "debug/&&/LR/x", &type, &v, 4, &len,
         SYSDB_ERR_INVALID_ARG},
        {"empty name", c, "", &type, &v, 4, &len, SYSDB_ERR_INVALID_ARG},
        {"long relative", c, overlong.c_str(), &type, &v, 4, &len, SYSDB_ERR_PATH_TOO_LONG},
        {"long absolute", 0, abslong.c_str(), &type, &v, 4, &len, SYSDB_ERR_PATH_TOO_LONG},
    };
    for (const Case &k : cases) {
        EXPECT_EQ(sysdb_item_get(k.conn, k.item, k.type, k.value, k.size, k.len), k.rc) << k.what;
        EXPECT_EQ(type, 99u);
        EXPECT_EQ(v, 99u);
        EXPECT_EQ(len, 99u);
    }
}

TEST_F(SysdbTest, DeleteOneItem) {
    uint64_t c = bind();
    // a/b is a prefix of a/bc as text, so a delete that compared prefixes would take both.
    ASSERT_EQ(set_u32(c, "a/b", 1), PLAT_OK);
    ASSERT_EQ(set_u32(c, "a/bc", 1), PLAT_OK);
    EXPECT_EQ(sysdb_item_delete(c, "a/b", 0), PLAT_OK);
    EXPECT_EQ(sysdb_item_delete(c, "a/b", 0), SYSDB_NO_MATCH);
    EXPECT_EQ(sysdb_item_delete(c, "a", 0), SYSDB_NO_MATCH);  // not a subtree delete
    EXPECT_EQ(paths(), std::set<std::string>{"/debug/&&/LR/a/bc"});

    std::string overlong(SYSDB_MAX_PATH + 1, 'n');
    // Every row must be refused with a/bc still stored. Flags 1 and 5 name an existing item, so it
    // is the flags that are refused. The null and the overlong name are tried with flags 0 and 4,
    // as both kinds of delete have to check them.
    struct Case {
        const char *item;
        uint32_t flags;
        uint32_t rc;
    } bad[] = {
        {nullptr, 0, SYSDB_ERR_INVALID_ARG},
        {nullptr, 4, SYSDB_ERR_INVALID_ARG},
        {"a/bc", 1, SYSDB_ERR_INVALID_ARG},
        {"a/bc", 5, SYSDB_ERR_INVALID_ARG},
        {"", 0, SYSDB_ERR_INVALID_ARG},
        {"/", 4, SYSDB_ERR_INVALID_ARG},
        {overlong.c_str(), 0, SYSDB_ERR_PATH_TOO_LONG},
        {overlong.c_str(), 4, SYSDB_ERR_PATH_TOO_LONG},
    };
    for (const Case &k : bad) EXPECT_EQ(sysdb_item_delete(c, k.item, k.flags), k.rc);
    EXPECT_EQ(sysdb_test_count(""), 1u);
}

TEST_F(SysdbTest, PatternDeletes) {
    // The table below refers to these by index. They differ in how many components stand before
    // __SENDER__me, and leaf and leaf2 share a text prefix.
    const char *items[] = {
        "gen/__TTY__t1/__SENDER__me/1",
        "gen/__TTY__t2/__SENDER__me/deep/2",
        "gen/__TTY__t1/__SENDER__other/1",
        "gen/x/y/__SENDER__me/1",
        "gen/__SENDER__me/1",
        "other/leaf",
        "other/leaf2",
    };
    struct Case {
        const char *pattern;
        uint32_t rc;
        std::set<std::string> gone;
    } cases[] = {
        {".*/.*/__SENDER__me/", PLAT_OK, {items[0], items[1]}},
        {".*/.*/.*/__SENDER__me/", PLAT_OK, {items[3]}},
        {".*/__SENDER__me/", PLAT_OK, {items[4]}},
        {".*/.*/.*/.*/.*/__SENDER__me/", SYSDB_NO_MATCH, {}},
        {"other/.*", PLAT_OK, {items[5], items[6]}},
        {".*/leaf", PLAT_OK, {items[5]}},
        {"gen/", PLAT_OK, {items[0], items[1], items[2], items[3], items[4]}},
        {".*", SYSDB_NO_MATCH, {}},
        {"nosuch/.*/", SYSDB_NO_MATCH, {}},
        {"other/leaf", PLAT_OK, {items[5]}},
        {"other/leaf/", PLAT_OK, {items[5]}},  // what it names, not its neighbour leaf2
        {"gen/__SENDER__me/", PLAT_OK, {items[4]}},
    };
    for (const Case &k : cases) {
        // Each pattern needs the full set of items again, since the row before may have deleted
        // some.
        sysdb_test_reset();
        uint64_t c = bind();
        // The same seven names under another bind path. A pattern is taken relative to its
        // connection, so all seven must still be there afterwards.
        uint64_t elsewhere = bind("/debug/&&/ADMIN/");
        for (const char *i : items) {
            ASSERT_EQ(set_u32(c, i, 1), PLAT_OK);
            ASSERT_EQ(set_u32(elsewhere, i, 1), PLAT_OK);  // never touched
        }
        Recorder r;
        // Mask 4 reports deletions only, so the items already present are not replayed and the
        // recorder holds nothing but the work of the pattern.
        ASSERT_EQ(reg(c, "", &r, 4), PLAT_OK);
        EXPECT_EQ(sysdb_item_delete(c, k.pattern, SYSDB_DELETE_PATTERN), k.rc) << k.pattern;
        std::set<std::string> left;
        // Cuts off the bind path so that the names can be compared with the items array.
        for (const std::string &p : paths(kLR)) left.insert(p.substr(strlen(kLR)));
        std::set<std::string> want;
        for (const char *i : items)
            if (!k.gone.count(i)) want.insert(i);
        EXPECT_EQ(left, want) << k.pattern;
        EXPECT_EQ(sysdb_test_count("/debug/&&/ADMIN/"), 7u);
        // Each deleted item is notified once, with its previous value.
        sysdb_test_flush();
        std::set<std::string> notified;
        for (const Seen &s : r.seen()) {
            EXPECT_EQ(s.event, SYSDB_EVENT_DELETED);
            EXPECT_EQ(s.prev, u32(1));
            EXPECT_FALSE(s.has_new);
            notified.insert(s.item);
        }
        EXPECT_EQ(notified, k.gone) << k.pattern;
        // The set above would hide an item notified twice. Comparing the number of notifications
        // as well shows that each deletion was reported exactly once.
        EXPECT_EQ(r.size(), k.gone.size());
    }
}

// ---- notifications ----------------------------------------------------------

TEST_F(SysdbTest, ThreadDeliveryCarriesEventsAndValues) {
    uint64_t c = bind();
    Recorder r;
    ASSERT_EQ(reg(c, "gen/", &r), PLAT_OK);
    EXPECT_EQ(sysdb_test_registration_count(), 1u);
    ASSERT_EQ(set_str(c, "gen/x", "one"), PLAT_OK);
    ASSERT_EQ(set_u32(c, "gen/x", 2), PLAT_OK);  // the type may change with the value
    ASSERT_EQ(sysdb_item_delete(c, "gen/x", 0), PLAT_OK);
    // Lies outside "gen/", so it must not show up: four writes, three notifications.
    ASSERT_EQ(set_u32(c, "other/x", 2), PLAT_OK);
    // The callbacks run on the notification thread. The flush waits until what is queued has been
    // delivered; without it the recorder could still be short.
    sysdb_test_flush();
    auto seen = r.seen();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].event, SYSDB_EVENT_CREATED);
    EXPECT_EQ(seen[0].type, SYSDB_TYPE_STRING);
    EXPECT_FALSE(seen[0].has_prev);
    EXPECT_EQ(seen[0].now, str("one"));
    EXPECT_EQ(seen[1].event, SYSDB_EVENT_CHANGED);
    // The type reported belongs to the new value. The previous value was a string, and its bytes
    // are passed along all the same.
    EXPECT_EQ(seen[1].type, SYSDB_TYPE_UINT32);
    EXPECT_EQ(seen[1].prev, str("one"));
    EXPECT_EQ(seen[1].now, u32(2));
    EXPECT_EQ(seen[2].event, SYSDB_EVENT_DELETED);
    EXPECT_EQ(seen[2].prev, u32(2));
    EXPECT_FALSE(seen[2].has_new);
    for (const Seen &s : seen) {
        EXPECT_EQ(s.item, "gen/x");
        EXPECT_NE(s.thread, std::this_thread::get_id());
        EXPECT_EQ(s.thread, seen[0].thread);  // one notification thread
    }
}

TEST_F(SysdbTest, EventMaskSelectsEvents) {
    // Bit 1 covers two events, the replay of items already there and the creation of new ones;
    // bits 2 and 4 stand for one event each. So mask 6 gives the change and the deletion, and 7
    // gives all four.
    struct Case {
        uint32_t events;
        std::vector<uint32_t> want;
    } cases[] = {
        {1, {SYSDB_EVENT_PRESENT, SYSDB_EVENT_CREATED}},
        {2, {SYSDB_EVENT_CHANGED}},
        {4, {SYSDB_EVENT_DELETED}},
        {6, {SYSDB_EVENT_CHANGED, SYSDB_EVENT_DELETED}},
        {7, {SYSDB_EVENT_PRESENT, SYSDB_EVENT_CREATED, SYSDB_EVENT_CHANGED,
             SYSDB_EVENT_DELETED}},
    };
    for (const Case &k : cases) {
        sysdb_test_reset();
        uint64_t c = bind();
        // Stored before the registration, so it can appear only as a replay. "new" then goes
        // through creation, change and deletion, which gives at most four events in a fixed order.
        ASSERT_EQ(set_u32(c, "old", 1), PLAT_OK);
        Recorder r;
        ASSERT_EQ(reg(c, "", &r, k.events), PLAT_OK);
        ASSERT_EQ(set_u32(c, "new", 1), PLAT_OK);
        ASSERT_EQ(set_u32(c, "new", 2), PLAT_OK);
        ASSERT_EQ(sysdb_item_delete(c, "new", 0), PLAT_OK);
        sysdb_test_flush();
        std::vector<uint32_t> got;
        for (const Seen &s : r.seen()) got.push_back(s.event);
        EXPECT_EQ(got, k.want) << "events " << k.events;
    }
}

TEST_F(SysdbTest, MarkersAnywhereAreLookedThrough) {
    // Components such as __TTY__vty0 are skipped when an item is compared with the registered
    // path. The first row without its markers is ipv4/ospf/adjacency/1, which lies under
    // ipv4/ospf/. An ordinary component is not skipped, so ipv4/x/ospf does not match, and names
    // are compared whole, so neither does ospfv3. The comparison starts at the bind path: from
    // /debug/&&/ the path ipv4/ misses an item under LR/.
    struct Case {
        const char *bind, *reg, *item;
        bool match;
    } cases[] = {
        {kLR, "ipv4/ospf/", "__TTY__vty0/__RACK__0/ipv4/ospf/adjacency/1", true},
        {kLR, "ipv4/ospf/", "ipv4/__TTY__vty0/ospf/__RACK__0/adjacency/1", true},
        {kLR, "ipv4/ospf/", "ipv4/ospf/__TTY__vty0/__RACK__0/adjacency/1", true},
        {kLR, "ipv4/ospf/", "__JID__3/ipv4/__PROC__12/ospf/__SENDER__p/x/1", true},
        {kLR, "ipv4/ospf/", "ipv4/bgp/__TTY__vty0/__RACK__0/x/1", false},
        {kLR, "ipv4/ospf/", "__TTY__vty0/ipv4/x/ospf/1", false},
        {kLR, "generic/", "generic/__TTY__t/__PROC__9/leaf/1", true},  // state item
        {kLR, "", "anything/at/all", true},
        {kLR, "ipv4/ospf/", "ipv4/ospfv3/1", false},
        {"/debug/&&/", "LR/ipv4/", "LR/__TTY__t/ipv4/x", true},
        {"/debug/&&/", "ipv4/", "LR/__TTY__t/ipv4/x", false},
        {"/debug/&&/LR/condition/", "", "c/__TTY__t/__SENDER__s/1", true},
    };
    for (const Case &k : cases) {
        sysdb_test_reset();
        uint64_t watch = bind(k.bind);
        uint64_t writer = bind("/");
        Recorder r;
        ASSERT_EQ(reg(watch, k.reg, &r), PLAT_OK);
        // The writer is bound to "/", so the bind path without its first slash, joined with the
        // item, gives the full name. This lets one writer reach any of the bind paths in the
        // table.
        std::string rel = std::string(k.bind).substr(1) + k.item;
        ASSERT_EQ(set_u32(writer, rel.c_str(), 1), PLAT_OK);
        // A write outside each of the bind paths. It must stay silent even though it contains
        // ipv4/ospf/.
        ASSERT_EQ(set_u32(writer, "elsewhere/ipv4/ospf/x", 1), PLAT_OK);
        sysdb_test_flush();
        std::vector<std::string> want;
        // The item is reported relative to the watcher's bind path with its markers still in it:
        // they are ignored for matching, not removed.
        if (k.match) want.push_back(k.item);
        EXPECT_EQ(r.items(), want) << k.reg << " ~ " << k.item;
    }
}

TEST_F(SysdbTest, PresentItemsAreReplayedOnce) {
    uint64_t c = bind();
    // These three exist before anyone registers. Two of them lie under gen/ once the markers are
    // skipped, and other/c must not be replayed.
    ASSERT_EQ(set_u32(c, "__TTY__t/__RACK__0/gen/a/1", 1), PLAT_OK);
    ASSERT_EQ(set_str(c, "gen/b", "v"), PLAT_OK);
    ASSERT_EQ(set_u32(c, "other/c", 3), PLAT_OK);
    Recorder r, late;
    ASSERT_EQ(reg(c, "gen/", &r), PLAT_OK);
    ASSERT_EQ(set_u32(c, "gen/d", 4), PLAT_OK);
    sysdb_test_flush();
    auto seen = r.seen();
    // Two replays and then the creation of gen/d: what was present comes before what changed after
    // the registration.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].item, "__TTY__t/__RACK__0/gen/a/1");
    EXPECT_EQ(seen[0].event, SYSDB_EVENT_PRESENT);
    EXPECT_EQ(seen[0].now, u32(1));
    EXPECT_FALSE(seen[0].has_prev);
    EXPECT_EQ(seen[1].item, "gen/b");
    EXPECT_EQ(seen[1].event, SYSDB_EVENT_PRESENT);
    EXPECT_EQ(seen[1].type, SYSDB_TYPE_STRING);
    EXPECT_EQ(seen[1].now, str("v"));
    EXPECT_EQ(seen[2].item, "gen/d");
    EXPECT_EQ(seen[2].event, SYSDB_EVENT_CREATED);
    // A second registration gets its own replay; the first none again.
    ASSERT_EQ(reg(c, "gen/", &late), PLAT_OK);
    sysdb_test_flush();
    // By now gen/d is an ordinary present item, so the late registration gets three replays, while
    // the first recorder stays at the three it had.
    EXPECT_EQ(late.size(), 3u);
    EXPECT_EQ(r.size(), 3u);
}

TEST_F(SysdbTest, CallbackValuesArePrivateCopies) {
    uint64_t c = bind();
    struct Ctx {
        std::atomic<int> calls{0};
    } ctx;
    // Overwrites both values it was handed. If those buffers were shared with the other
    // registration or with the store, the checks below would find 0xff bytes in place of "abc" and
    // "def".
    auto scribble = [](sysdb_notification *n, void *p) -> uint32_t {
        if (n->new_value) memset(n->new_value, 0xff, n->new_length);
        if (n->prev_value) memset(n->prev_value, 0xff, n->prev_length);
        static_cast<Ctx *>(p)->calls++;
        return 0;
    };
    Recorder r;
    uint32_t h1 = 0;
    ASSERT_EQ(_sysdb_register_notification(c, "", 7, 1, scribble, 0, 0, &ctx, 8, &h1), PLAT_OK);
    ASSERT_EQ(reg(c, "", &r), PLAT_OK);
    ASSERT_EQ(set_str(c, "x", "abc"), PLAT_OK);
    ASSERT_EQ(set_str(c, "x", "def"), PLAT_OK);
    sysdb_test_flush();
    // Makes sure the overwriting really happened twice; otherwise the checks that follow would
    // prove nothing.
    EXPECT_EQ(ctx.calls.load(), 2);
    auto seen = r.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].prev, str("abc"));
    EXPECT_EQ(seen[1].now, str("def"));
    char buf[8] = {};
    uint32_t type = 0, len = 0;
    ASSERT_EQ(sysdb_item_get(c, "x", &type, buf, sizeof buf, &len), PLAT_OK);
    EXPECT_STREQ(buf, "def");
}

TEST_F(SysdbTest, OrderOfChangesIsKeptUnderConcurrentWriters) {
    uint64_t c = bind();
    Recorder r;
    // Mask 2 leaves out the creations, so just the writers' changes are recorded.
    ASSERT_EQ(reg(c, "", &r, 2), PLAT_OK);
    constexpr int kWriters = 4, kEach = 200;
    // Each item is created with 0 before the threads start. Every later write is then a change,
    // and the first one has 0 as its previous value, which is also what a new entry in the map
    // last holds.
    for (int w = 0; w < kWriters; ++w) ASSERT_EQ(set_u32(c, ("w" + std::to_string(w)).c_str(), 0), 0u);
    std::vector<std::thread> ts;
    for (int w = 0; w < kWriters; ++w)
        ts.emplace_back([&, w] {
            std::string item = "w" + std::to_string(w);
            for (uint32_t i = 1; i <= kEach; ++i) EXPECT_EQ(set_u32(c, item.c_str(), i), 0u);
        });
    for (auto &t : ts) t.join();
    sysdb_test_flush();
    std::map<std::string, uint32_t> last;
    auto seen = r.seen();
    // 4 writers with 200 changes each make 800 notifications: no change may be merged into another
    // or lost.
    ASSERT_EQ(seen.size(), size_t(kWriters * kEach));
    for (const Seen &s : seen) {
        uint32_t prev = 0, now = 0;
        memcpy(&prev, s.prev.data(), 4);
        memcpy(&now, s.now.data(), 4);
        // Each notification must pick up where the last one for the same item ended, such as 0 to
        // 1 and then 1 to 2. The order between different items is left open, as the writers run
        // side by side.
        EXPECT_EQ(prev, last[s.item]);
        EXPECT_EQ(now, prev + 1);
        last[s.item] = now;
    }
}

TEST_F(SysdbTest, RegisterRefusesBadInput) {
    uint64_t c = bind();
    Recorder r;
    uint32_t h = 0;
    std::string overlong(SYSDB_MAX_PATH + 1, 'p');
    // Within the limit on its own, but one character over once the bind path is put in front.
    // overlong fails without it.
    std::string toolong(SYSDB_MAX_PATH - strlen(kLR) + 1, 'p');
    struct Case {
        const char *what;
        const char *path;
        uint32_t events;
        sysdb_notify_fn fn;
        uint32_t delivery;
        uint32_t *handle;
        uint32_t rc;
    } cases[] = {
        {"null path", nullptr, 7, Recorder::callback, 8, &h, SYSDB_ERR_INVALID_ARG},
        {"null fn", "", 7, nullptr, 8, &h, SYSDB_ERR_INVALID_ARG},
        {"null handle", "", 7, Recorder::callback, 8, nullptr, SYSDB_ERR_INVALID_ARG},
        {"no events", "", 0, Recorder::callback, 8, &h, SYSDB_ERR_INVALID_ARG},
        {"unknown event bit", "", 8, Recorder::callback, 8, &h, SYSDB_ERR_INVALID_ARG},
        {"bad delivery", "", 7, Recorder::callback, 2, &h, SYSDB_ERR_INVALID_ARG},
        {"overlong path", overlong.c_str(), 7, Recorder::callback, 8, &h,
         SYSDB_ERR_PATH_TOO_LONG},
        {"path too long with the bind path", toolong.c_str(), 7, Recorder::callback, 8, &h,
         SYSDB_ERR_PATH_TOO_LONG},
    };
    for (const Case &k : cases)
        EXPECT_EQ(_sysdb_register_notification(c, k.path, k.events, 1, k.fn, 0, 0, &r,
                                               k.delivery, k.handle),
                  k.rc)
            << k.what;
    // All the rows with a handle share h, so one write by a refused call would show here.
    EXPECT_EQ(h, 0u);
    EXPECT_EQ(sysdb_test_registration_count(), 0u);

    uint32_t good = 0;
    ASSERT_EQ(reg(c, "", &r, 7, &good), PLAT_OK);
    EXPECT_NE(good, 0u);
    uint64_t other = bind();
    // A handle is valid only together with the connection that made it. The other connection must
    // not end it, and the unregister further down shows it survived the attempt.
    EXPECT_EQ(sysdb_notification_unregister(other, good), SYSDB_ERR_UNKNOWN_REG);
    EXPECT_EQ(sysdb_notification_unregister(c, good + 1000), SYSDB_ERR_UNKNOWN_REG);
    EXPECT_EQ(sysdb_notification_unregister(c, good), PLAT_OK);
    EXPECT_EQ(sysdb_notification_unregister(c, good), SYSDB_ERR_UNKNOWN_REG);
    EXPECT_EQ(sysdb_test_registration_count(), 0u);
}

TEST_F(SysdbTest, UnregisterAndUnbindStopDelivery) {
    uint64_t c = bind(), d = bind();
    Recorder a, b, keep;
    uint32_t ha = 0;
    ASSERT_EQ(reg(c, "", &a, 7, &ha), PLAT_OK);
    ASSERT_EQ(reg(d, "", &b), PLAT_OK);
    // A second registration on the same connection: the unbind has to end both, which takes the
    // count from four to one together with the unregister.
    ASSERT_EQ(reg(d, "", &b), PLAT_OK);
    uint64_t k = bind();
    ASSERT_EQ(reg(k, "", &keep), PLAT_OK);
    EXPECT_EQ(sysdb_test_registration_count(), 4u);
    ASSERT_EQ(sysdb_notification_unregister(c, ha), PLAT_OK);
    ASSERT_EQ(_sysdb_unbind(d), PLAT_OK);
    EXPECT_EQ(sysdb_test_registration_count(), 1u);
    // All the connections bind the same path, so this write would have reached a and b had their
    // registrations still been alive.
    ASSERT_EQ(set_u32(k, "x", 1), PLAT_OK);
    sysdb_test_flush();
    EXPECT_EQ(a.size(), 0u);
    EXPECT_EQ(b.size(), 0u);
    EXPECT_EQ(keep.size(), 1u);
}

// A callback blocked on another thread holds unregister until it ends.
struct Blocker {
    // Guards the three flags, which the test and the notification thread both use. The condition
    // variable serves both directions: entered tells the test, release tells the callback.
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false, release = false, finished = false;
    // Waiting gives up the mutex, so the test can take it while the callback is held here.
    // finished is set as the last step, which lets the test see whether the callback was done when
    // unregister returned. release stays true, so a second call would not block but would set
    // entered again.
    static uint32_t callback(sysdb_notification *, void *ctx) {
        auto *b = static_cast<Blocker *>(ctx);
        std::unique_lock<std::mutex> lk(b->mu);
        b->entered = true;
        b->cv.notify_all();
        b->cv.wait(lk, [&] { return b->release; });
        b->finished = true;
        return 0;
    }
};

TEST_F(SysdbTest, UnregisterWaitsForARunningCallback) {
    // unregister, unbind, and unregister after the connection broke: the
    // caller frees the callback's context next in every case.
    for (int kind = 0; kind < 3; ++kind) {
        SCOPED_TRACE(kind);
        sysdb_test_reset();
        uint64_t c = bind();
        Blocker blk;
        uint32_t h = 0;
        ASSERT_EQ(_sysdb_register_notification(c, "", 7, 1, Blocker::callback, 0, 0, &blk, 8, &h),
                  PLAT_OK);
        ASSERT_EQ(set_u32(c, "x", 1), PLAT_OK);
        ASSERT_EQ(set_u32(c, "x", 2), PLAT_OK);  // queued behind the blocked one
        {
            // Goes on only when the callback is really running. Before that, unregister would have
            // nothing to wait for and the test would pass without testing anything.
            std::unique_lock<std::mutex> lk(blk.mu);
            ASSERT_TRUE(blk.cv.wait_for(lk, kWait, [&] { return blk.entered; }));
        }
        if (kind == 2) {
            ASSERT_EQ(sysdb_test_break_connection(c), PLAT_OK);
        }
        std::atomic<bool> returned{false};
        bool finished_at_return = false;
        // Runs on its own thread because the call is expected to block until the test releases the
        // callback. With kind 2 it reports the lost connection but must wait just the same.
        std::thread t([&] {
            uint32_t rc = kind == 1 ? _sysdb_unbind(c) : sysdb_notification_unregister(c, h);
            EXPECT_EQ(rc, kind == 2 ? SYSDB_ERR_CONN_LOST : PLAT_OK);
            std::lock_guard<std::mutex> g(blk.mu);
            finished_at_return = blk.finished;
            returned = true;
        });
        // The registration is gone for everyone else at once.
        ASSERT_TRUE(eventually([] { return sysdb_test_registration_count() == 0; }));
        EXPECT_FALSE(returned.load());
        {
            std::lock_guard<std::mutex> g(blk.mu);
            blk.release = true;
            // Cleared together with the release. The running callback has already set it, so if it
            // is true later, a second callback must have started.
            blk.entered = false;
        }
        blk.cv.notify_all();
        // finished_at_return is a plain bool, and joining first is what makes it valid to read
        // here.
        t.join();
        EXPECT_TRUE(finished_at_return);
        sysdb_test_flush();
        {
            std::lock_guard<std::mutex> g(blk.mu);
            EXPECT_FALSE(blk.entered);  // the queued second change never started
        }
        if (kind == 2) {
            // The unregister on the broken connection did end the registration, though it answered
            // SYSDB_ERR_CONN_LOST.
            EXPECT_EQ(sysdb_notification_unregister(c, h), SYSDB_ERR_UNKNOWN_REG);
            EXPECT_EQ(_sysdb_unbind(c), PLAT_OK);
        }
    }
}

// Calls made from inside a callback: none may deadlock.
struct Reentrant {
    // The log has no lock: the notification thread alone appends to it, and the test reads it
    // after a flush. The callback reads handle for "stop", which is written only after the
    // registration has returned.
    uint64_t conn = 0;
    uint32_t handle = 0;
    std::vector<std::string> log;
    std::atomic<int> calls{0};
};

TEST_F(SysdbTest, CallbacksMayCallTheSysdb) {
    uint64_t c = bind();
    Reentrant ctx;
    ctx.conn = c;
    auto cb = [](sysdb_notification *n, void *p) -> uint32_t {
        auto *x = static_cast<Reentrant *>(p);
        x->calls++;
        std::string item = n->item;
        // The event is tested as well as the name, because the delete below sends a second
        // notification for "start" that would otherwise run this block again.
        if (item == "start" && n->event == SYSDB_EVENT_CREATED) {
            uint32_t v = 9;
            EXPECT_EQ(sysdb_item_set(x->conn, "echo/1", 1, &v, 4, 1), PLAT_OK);
            EXPECT_EQ(sysdb_item_delete(x->conn, "start", 0), PLAT_OK);
            uint64_t extra = 0;
            EXPECT_EQ(_sysdb_bind(&extra, "/elsewhere/", 0), PLAT_OK);
            EXPECT_EQ(sysdb_item_set(extra, "y", 1, &v, 4, 1), PLAT_OK);
            EXPECT_EQ(_sysdb_unbind(extra), PLAT_OK);
            uint32_t h = 0;
            EXPECT_EQ(_sysdb_register_notification(x->conn, "echo/", 7, 1,
                                                   [](sysdb_notification *, void *) -> uint32_t {
                                                       return 0;
                                                   },
                                                   0, 0, nullptr, 8, &h),
                      PLAT_OK);
            sysdb_test_flush();  // from the notification thread: answers at once
        }
        if (item == "stop") {
            // Ends the registration whose callback is running, so here unregister must not wait
            // for that callback. The write to "after" is then stored but no longer reported.
            EXPECT_EQ(sysdb_notification_unregister(x->conn, x->handle), PLAT_OK);
            uint32_t v = 1;
            EXPECT_EQ(sysdb_item_set(x->conn, "after", 1, &v, 4, 1), PLAT_OK);
        }
        x->log.push_back(std::to_string(n->event) + ":" + item);
        return 0;
    };
    ASSERT_EQ(_sysdb_register_notification(c, "", 7, 1, cb, 0, 0, &ctx, 8, &ctx.handle), PLAT_OK);
    ASSERT_EQ(set_u32(c, "start", 1), PLAT_OK);
    sysdb_test_flush();
    ASSERT_EQ(set_u32(c, "stop", 1), PLAT_OK);
    sysdb_test_flush();
    // "start" is logged before "echo/1" although the item was set during that callback and the log
    // line is written at its end: changes made inside a callback are queued and delivered after
    // it, not nested. "after" is missing because the registration had ended.
    EXPECT_EQ(ctx.log, (std::vector<std::string>{"1:start", "1:echo/1", "4:start", "1:stop"}));
    // Unbinding the extra connection leaves its item in the store.
    EXPECT_EQ(sysdb_test_count("/elsewhere/"), 1u);
    EXPECT_EQ(sysdb_test_count("/debug/&&/LR/after"), 1u);
    EXPECT_EQ(sysdb_test_registration_count(), 1u);  // the one made inside
}

TEST_F(SysdbTest, UnbindAndResetFromInsideACallback) {
    // Kind 0 unbinds the callback's own connection and kind 1 resets everything. Both run on the
    // notification thread, so neither may wait for the callback that called it.
    for (int kind = 0; kind < 2; ++kind) {
        sysdb_test_reset();
        uint64_t c = bind();
        struct Ctx {
            uint64_t conn;
            int kind;
            std::atomic<int> calls{0};
        } ctx{c, kind};
        auto cb = [](sysdb_notification *, void *p) -> uint32_t {
            auto *x = static_cast<Ctx *>(p);
            x->calls++;
            if (x->kind == 0) {
                EXPECT_EQ(_sysdb_unbind(x->conn), PLAT_OK);
            } else {
                sysdb_test_reset();
            }
            return 0;
        };
        // Both replays are queued at once; the first callback ends the second.
        ASSERT_EQ(set_u32(c, "a", 1), PLAT_OK);
        ASSERT_EQ(set_u32(c, "b", 1), PLAT_OK);
        uint32_t h = 0;
        ASSERT_EQ(_sysdb_register_notification(c, "", 7, 1, cb, 0, 0, &ctx, 8, &h), PLAT_OK);
        // The unbind or reset happens on the notification thread, so the test has to poll for its
        // effect.
        ASSERT_TRUE(eventually([&] { return sysdb_test_conn_count() == 0; }));
        sysdb_test_flush();
        EXPECT_EQ(ctx.calls.load(), 1) << kind;
        // The sysdb works again afterwards, thread included.
        uint64_t d = bind();
        Recorder r;
        ASSERT_EQ(reg(d, "", &r), PLAT_OK);
        ASSERT_EQ(set_u32(d, "z", 1), PLAT_OK);
        sysdb_test_flush();
        // After the unbind the store still holds a and b, so two replays and the new z make 3.
        // After the reset the store is empty and z is the only one.
        EXPECT_EQ(r.size(), kind == 0 ? 3u : 1u);  // a and b were kept by the unbind
    }
}

TEST_F(SysdbTest, ResetForgetsEverything) {
    uint64_t c = bind();
    Recorder r;
    ASSERT_EQ(reg(c, "", &r), PLAT_OK);
    ASSERT_EQ(set_u32(c, "x", 1), PLAT_OK);
    sysdb_test_reset();
    EXPECT_EQ(sysdb_test_count(""), 0u);
    EXPECT_EQ(sysdb_test_conn_count(), 0u);
    EXPECT_EQ(sysdb_test_registration_count(), 0u);
    // A handle from before the reset is unknown, not lost, and the write must not bring it back.
    EXPECT_EQ(set_u32(c, "x", 1), SYSDB_ERR_UNKNOWN_CONN);
    sysdb_test_flush();
}

TEST_F(SysdbTest, TestControlsRefuseBadInput) {
    // Null arguments are ignored: the count is 0 and foreach has no result to check, so it just
    // has to return.
    EXPECT_EQ(sysdb_test_count(nullptr), 0u);
    sysdb_test_foreach(nullptr, [](const char *, uint32_t, const void *, uint32_t, void *) {},
                       nullptr);
    sysdb_test_foreach("", nullptr, nullptr);
    EXPECT_EQ(sysdb_test_break_connection(0), SYSDB_ERR_UNKNOWN_CONN);
    EXPECT_EQ(sysdb_test_break_all(), 0u);
    uint64_t c = bind();
    // Stored in the reverse of path order, so the expected list shows that foreach visits items
    // sorted by path and not by age.
    ASSERT_EQ(set_u32(c, "b", 2), PLAT_OK);
    ASSERT_EQ(set_u32(c, "a", 1), PLAT_OK);
    std::vector<std::string> order;
    sysdb_test_foreach(
        "",
        [](const char *p, uint32_t type, const void *v, uint32_t len, void *ctx) {
            EXPECT_EQ(type, SYSDB_TYPE_UINT32);
            EXPECT_EQ(len, 4u);
            uint32_t x = 0;
            // The value comes as an untyped pointer with no promise of alignment, hence the copy.
            // It is then appended to the path, so item a with value 1 reads "/debug/&&/LR/a1".
            memcpy(&x, v, 4);
            static_cast<std::vector<std::string> *>(ctx)->push_back(p + std::to_string(x));
        },
        &order);
    EXPECT_EQ(order, (std::vector<std::string>{"/debug/&&/LR/a1", "/debug/&&/LR/b2"}));
}

// ---- failure injection -------------------------------------------------------

TEST_F(SysdbTest, InjectedFailuresChangeNothing) {
    constexpr uint32_t kCode = 0x12345600;
    Recorder r;
    // run makes the call with the fault set, and done looks at the store or the counts to tell
    // whether the work took place. For bind, two connections mean that the new one exists beside
    // c.
    struct Case {
        const char *call;
        std::function<uint32_t(uint64_t)> run;
        std::function<bool(uint64_t)> done;  // did the work happen?
        bool changes = true;                 // false: a query, nothing to see
    } cases[] = {
        {"_sysdb_bind",
         [](uint64_t) {
             uint64_t x = 0;
             return _sysdb_bind(&x, "/b/", 0);
         },
         [](uint64_t) { return sysdb_test_conn_count() == 2; }},
        {"_sysdb_unbind", [](uint64_t c) { return _sysdb_unbind(c); },
         [](uint64_t) { return sysdb_test_conn_count() == 0; }},
        {"sysdb_conn_to_coid",
         [](uint64_t c) {
             int32_t id = 0;
             return sysdb_conn_to_coid(c, &id);
         },
         [](uint64_t) { return true; }, false},
        {"sysdb_item_set", [](uint64_t c) { return set_u32(c, "new", 1); },
         [](uint64_t) { return sysdb_test_count("/debug/&&/LR/new") == 1; }},
        {"sysdb_item_delete", [](uint64_t c) { return sysdb_item_delete(c, "old", 0); },
         [](uint64_t) { return sysdb_test_count("/debug/&&/LR/old") == 0; }},
        {"sysdb_item_get",
         [](uint64_t c) {
             uint32_t t = 0, v = 0, l = 0;
             return sysdb_item_get(c, "old", &t, &v, 4, &l);
         },
         [](uint64_t) { return true; }, false},
        {"_sysdb_register_notification", [&](uint64_t c) { return reg(c, "", &r); },
         [](uint64_t) { return sysdb_test_registration_count() == 1; }},
    };
    for (const Case &k : cases) {
        // Round 0 makes the call fail without doing its work. Round 1 lets it do the work and only
        // replaces the answer, as when a change succeeds but the caller is told otherwise.
        for (int answer = 0; answer < 2; ++answer) {
            sysdb_test_reset();
            uint64_t c = bind();
            ASSERT_EQ(set_u32(c, "old", 1), PLAT_OK);
            // The setup has already made a bind and a set, so the counter starts over here. The
            // fault is set for call 1 and the count is expected to be 1, both meaning the call in
            // run.
            plat_call_count_reset();
            if (answer)
                plat_fault_answer(k.call, 1, kCode);
            else
                plat_fault_fail(k.call, 1, kCode);
            EXPECT_EQ(k.run(c), kCode) << k.call;
            if (k.changes) {
                EXPECT_EQ(k.done(c), answer == 1) << k.call << (answer ? " answer" : " fail");
            }
            EXPECT_EQ(plat_call_count(k.call), 1u);
            // The fault is used up, so this result is real. It may well be an error, such as
            // unbinding a connection that round 1 has already unbound, so the check only says that
            // it is not the injected code.
            EXPECT_NE(k.run(c), kCode) << k.call << ": only the first call";
            plat_fault_clear();
        }
    }
    // Unregister: failing leaves the registration in place.
    sysdb_test_reset();
    // Unregister needs a handle from an earlier registration, which the table's run functions are
    // not given, so it is tried apart from them.
    uint64_t c = bind();
    uint32_t h = 0;
    ASSERT_EQ(reg(c, "", &r, 7, &h), PLAT_OK);
    plat_fault_fail("sysdb_notification_unregister", 1, kCode);
    EXPECT_EQ(sysdb_notification_unregister(c, h), kCode);
    EXPECT_EQ(sysdb_test_registration_count(), 1u);
    EXPECT_EQ(sysdb_notification_unregister(c, h), PLAT_OK);
}

// ---- event loops and connection loss -------------------------------------------

struct Loop {
    // Owned by this object and destroyed with it. Locals declared after a Loop are destroyed
    // before it.
    uint64_t evh = event_manager_create();
    ~Loop() { event_manager_destroy(evh); }
    // Runs the loop on this thread until pred holds (bounded).
    bool run_until(const std::function<bool()> &pred) {
        // The condition is tested between rounds on this same thread, so a test calling this is
        // itself the loop's thread.
        auto end = std::chrono::steady_clock::now() + kWait;
        while (!pred()) {
            if (std::chrono::steady_clock::now() > end) return false;
            event_manager_run_once(evh, 10);
        }
        return true;
    }
};

TEST_F(SysdbTest, LoopDeliveryRunsOnTheLoop) {
    Loop loop;
    ASSERT_NE(loop.evh, 0u);
    uint64_t c = bind();
    struct Ctx {
        Recorder rec;
        uint64_t evh;
        std::atomic<int> in_loop{0};
    } ctx;
    // Set before the registration, because the callback uses it to ask whether it is running
    // inside this loop.
    ctx.evh = loop.evh;
    auto cb = [](sysdb_notification *n, void *p) -> uint32_t {
        auto *x = static_cast<Ctx *>(p);
        if (event_manager_in_loop(x->evh) == 1) x->in_loop++;
        x->rec.add(n);
        return 0;
    };
    ASSERT_EQ(set_u32(c, "present", 1), PLAT_OK);
    uint32_t h = 0;
    ASSERT_EQ(_sysdb_register_notification(c, "", 7, 1, cb, loop.evh, 0, &ctx,
                                           SYSDB_DELIVER_LOOP, &h),
              PLAT_OK);
    // The first write creates x and the other 99 change it. With the replay of "present" that
    // makes 101 deliveries.
    for (uint32_t i = 0; i < 100; ++i) ASSERT_EQ(set_u32(c, "x", i), PLAT_OK);
    // Waits for the notification thread only. The recorder is still empty afterwards, so loop
    // deliveries are not handed to that thread in the meantime.
    sysdb_test_flush();
    EXPECT_EQ(ctx.rec.size(), 0u);  // nothing runs until the loop does
    ASSERT_TRUE(loop.run_until([&] { return ctx.rec.size() == 101; }));
    auto seen = ctx.rec.seen();
    EXPECT_EQ(seen[0].event, SYSDB_EVENT_PRESENT);
    EXPECT_EQ(seen[1].event, SYSDB_EVENT_CREATED);
    // Entry 0 is the replay and entry 1 the creation with value 0, so entry i holds i - 1, up to
    // entry 100 with 99.
    for (uint32_t i = 2; i < 101; ++i) EXPECT_EQ(seen[i].now, u32(i - 1));
    EXPECT_EQ(ctx.in_loop.load(), 101);
    for (const Seen &s : seen) EXPECT_EQ(s.thread, std::this_thread::get_id());

    // Unregistered with work queued: the loop runs none of it.
    ASSERT_EQ(set_u32(c, "x", 1000), PLAT_OK);
    ASSERT_EQ(sysdb_notification_unregister(c, h), PLAT_OK);
    // A few rounds, so that a delivery left over from the unregistered callback would have the
    // chance to run and be counted.
    for (int i = 0; i < 5; ++i) event_manager_run_once(loop.evh, 0);
    EXPECT_EQ(ctx.rec.size(), 101u);
}

TEST_F(SysdbTest, LoopDeliveryWithoutALoopUsesTheThread) {
    // Created and destroyed again to get a handle that was once valid but no longer names a loop.
    uint64_t dead = event_manager_create();
    ASSERT_NE(dead, 0u);
    event_manager_destroy(dead);
    for (uint64_t evh : {uint64_t(0), dead}) {
        sysdb_test_reset();
        uint64_t c = bind();
        Recorder r;
        uint32_t h = 0;
        ASSERT_EQ(_sysdb_register_notification(c, "", 7, 1, Recorder::callback, evh, 0, &r,
                                               SYSDB_DELIVER_LOOP, &h),
                  PLAT_OK);
        ASSERT_EQ(set_u32(c, "x", 1), PLAT_OK);
        // Enough to wait for the delivery here, because without a usable loop it goes through the
        // notification thread.
        sysdb_test_flush();
        ASSERT_EQ(r.size(), 1u) << evh;
        EXPECT_NE(r.seen()[0].thread, std::this_thread::get_id());
    }
}

TEST_F(SysdbTest, LoopDestroyedWithDeliveriesPending) {
    uint64_t c = bind();
    Recorder r;
    uint32_t h = 0;
    {
        // The inner block destroys the loop with the delivery still queued on it, since nothing
        // has run the loop in between.
        Loop loop;
        ASSERT_NE(loop.evh, 0u);
        ASSERT_EQ(_sysdb_register_notification(c, "", 7, 1, Recorder::callback, loop.evh, 0, &r,
                                               SYSDB_DELIVER_LOOP, &h),
                  PLAT_OK);
        ASSERT_EQ(set_u32(c, "x", 1), PLAT_OK);
    }
    // The drain posted to it went with it; what is queued since goes with
    // the registration.
    ASSERT_EQ(set_u32(c, "x", 2), PLAT_OK);
    // Must return although no loop is left to run the queued work, and must drop that work
    // undelivered.
    EXPECT_EQ(sysdb_notification_unregister(c, h), PLAT_OK);
    EXPECT_EQ(r.size(), 0u);
}

struct LossWatch {
    // Set before the event connection is opened, because connect reads it.
    uint64_t sysdb_conn = 0;
    std::atomic<int> connects{0}, losses{0};
    // Hands the event connection the id of the sysdb connection, which ties the two together so
    // that a loss of one is reported on the other. A connection without an id gives -1.
    static int32_t connect(void *ctx) {
        auto *w = static_cast<LossWatch *>(ctx);
        w->connects++;
        int32_t id = -1;
        if (sysdb_conn_to_coid(w->sysdb_conn, &id) != PLAT_OK) return -1;
        return id;
    }
    static void notify(uint64_t, uint32_t event, void *ctx) {
        if (event == EVENT_CONN_LOST) static_cast<LossWatch *>(ctx)->losses++;
    }
};

// How the loss comes about: one connection, all of them, or the store itself.
TEST_F(SysdbTest, LossReachesTheEventConnection) {
    // In round 0 only w is broken, in round 1 every connection, and in round 2 the store goes
    // away. The last two must look the same to both watchers.
    for (int how = 0; how < 3; ++how) {
        bool all = how > 0;
        sysdb_test_reset();
        Loop loop;
        ASSERT_NE(loop.evh, 0u);
        LossWatch w, other;
        w.sysdb_conn = bind();
        other.sysdb_conn = bind();
        Recorder r;
        ASSERT_EQ(reg(w.sysdb_conn, "", &r), PLAT_OK);
        uint64_t ec = 0, eo = 0;
        ASSERT_EQ(event_conn_create(&ec, loop.evh, LossWatch::connect, &w, 2), PLAT_OK);
        ASSERT_EQ(event_conn_create(&eo, loop.evh, LossWatch::connect, &other, 2), PLAT_OK);
        ASSERT_EQ(event_conn_notify(ec, EVENT_CONN_LOST, LossWatch::notify), PLAT_OK);
        ASSERT_EQ(event_conn_notify(eo, EVENT_CONN_LOST, LossWatch::notify), PLAT_OK);
        ASSERT_EQ(event_conn_open(ec), PLAT_OK);
        ASSERT_EQ(event_conn_open(eo), PLAT_OK);
        // Both event connections must have asked for their id before anything is broken, or there
        // would be no link for the loss to travel along.
        ASSERT_TRUE(loop.run_until([&] { return w.connects == 1 && other.connects == 1; }));
        if (how == 0) {
            EXPECT_EQ(sysdb_test_break_connection(w.sysdb_conn), PLAT_OK);
        } else if (how == 1) {
            EXPECT_EQ(sysdb_test_break_all(), 2u);
        } else {
            sysdb_test_store_lost();
        }
        ASSERT_TRUE(loop.run_until([&] { return w.losses == 1; }));
        // In round 0 the second watcher must hear nothing: the loss belongs to one connection, not
        // to the loop they share.
        EXPECT_EQ(other.losses.load(), all ? 1 : 0);
        EXPECT_EQ(sysdb_test_conn_count(), all ? 0u : 1u);
        EXPECT_EQ(sysdb_test_registration_count(), 0u);
        // The broken connection delivers nothing and answers the loss.
        uint64_t writer = bind();
        ASSERT_EQ(set_u32(writer, "x", 1), PLAT_OK);
        sysdb_test_flush();
        EXPECT_EQ(r.size(), 0u);
        EXPECT_EQ(set_u32(w.sysdb_conn, "x", 1), SYSDB_ERR_CONN_LOST);
        EXPECT_EQ(_sysdb_unbind(w.sysdb_conn), PLAT_OK);
        // The event connections hold pointers to w and other, so they are destroyed while both are
        // still in scope.
        EXPECT_EQ(event_conn_destroy(ec), PLAT_OK);
        EXPECT_EQ(event_conn_destroy(eo), PLAT_OK);
    }
}

// ---- many threads at once ------------------------------------------------------

TEST_F(SysdbTest, ConcurrentUseIsSafe) {
    constexpr int kThreads = 6, kRounds = 150;
    // Holds the threads back until all are started, so that they really overlap and do not run one
    // after another.
    std::atomic<bool> go{false};
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t)
        ts.emplace_back([&, t] {
            while (!go) std::this_thread::yield();
            for (int i = 0; i < kRounds; ++i) {
                uint64_t c = 0;
                ASSERT_EQ(_sysdb_bind(&c, kLR, 50), PLAT_OK);
                // Lives for a single round only, so the unbind at the end of the round has to make
                // sure that no callback can reach it afterwards.
                Recorder r;
                uint32_t h = 0;
                // Odd threads watch gen/ and even ones everything, so each recorder also gets
                // notifications about other threads' items.
                ASSERT_EQ(reg(c, t % 2 ? "gen/" : "", &r, 7, &h), PLAT_OK);
                std::string item = "gen/__TTY__t" + std::to_string(t) + "/" + std::to_string(i);
                EXPECT_EQ(set_u32(c, item.c_str(), uint32_t(i)), PLAT_OK);
                // The pattern fits the items of all the threads, so another thread may have
                // deleted this one's item already. Finding nothing is therefore as valid an answer
                // as success.
                uint32_t rc = sysdb_item_delete(c, ".*/.*/", SYSDB_DELETE_PATTERN);
                EXPECT_TRUE(rc == PLAT_OK || rc == SYSDB_NO_MATCH) << rc;
                // Every third round ends the registration explicitly; the others leave that to the
                // unbind. The flush below runs in every seventh round, so that many unbinds can
                // meet deliveries still queued.
                if (i % 3 == 0) {
                    EXPECT_EQ(sysdb_notification_unregister(c, h), PLAT_OK);
                }
                if (i % 7 == 0) sysdb_test_flush();
                EXPECT_EQ(_sysdb_unbind(c), PLAT_OK);
            }
        });
    go = true;
    for (auto &t : ts) t.join();
    sysdb_test_flush();
    EXPECT_EQ(sysdb_test_conn_count(), 0u);
    EXPECT_EQ(sysdb_test_registration_count(), 0u);
}

}  // namespace
