// The etcd store against private etcd members (and a fake server for what a
// real one never sends): items, reports, watch recovery, leases, endpoints,
// TLS and refused input.
#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "codec.h"
#include "etcd/etcd_fixture.h"
#include "platform/errors.h"
#include "store.h"

namespace {

using namespace sysdb::etcd;
using sysdb::Change;
using sysdb::Value;
using namespace std::chrono_literals;

// Records what a store reports, as the client would see it.
class Recorder final : public sysdb::Listener {
public:
    // Called by the store while the test thread may be waiting or reading, hence the lock around
    // everything recorded.
    void changed(const Change &c) override {
        std::lock_guard<std::mutex> g(mu_);
        // Reports come in the store's order.
        if (!changes_.empty()) {
            // Equal revisions are allowed: a fresh listing reports all its differences at the one
            // revision of that listing.
            EXPECT_GE(c.revision, changes_.back().revision) << c.path;
        }
        EXPECT_GT(c.revision, 0u) << c.path;
        changes_.push_back(c);
        // Wakes wait(), which looks at its condition again after each report.
        cv_.notify_all();
    }
    void lost(uint32_t code) override {
        std::lock_guard<std::mutex> g(mu_);
        losses_.push_back(code);
    }
    // Waits until pred holds (bounded); pred sees the changes.
    template <class Pred>
    bool wait(Store &, Pred pred, std::chrono::milliseconds limit = 10s) {
        // The condition is tested before the first sleep, so changes that came earlier count too.
        // It runs with mu_ held and must not call back into the Recorder. Nothing is removed, and
        // a condition that is never true turns this into a plain pause, which tests use to let
        // late reports show up.
        std::unique_lock<std::mutex> lk(mu_);
        return cv_.wait_for(lk, limit, [&] { return pred(changes_); });
    }
    // Hands over what was recorded and starts afresh, so a later wait sees only newer changes. The
    // order check in changed() starts again as well, having no last change to compare with.
    std::vector<Change> take() {
        std::lock_guard<std::mutex> g(mu_);
        std::vector<Change> out;
        out.swap(changes_);
        return out;
    }
    size_t losses() {
        std::lock_guard<std::mutex> g(mu_);
        return losses_.size();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Change> changes_;
    std::vector<uint32_t> losses_;
};

auto has(const std::string &path, uint32_t event) {
    // Captures copies, since the returned condition outlives the arguments it was made from.
    return [=](const std::vector<Change> &cs) {
        for (const Change &c : cs)
            if (c.path == path && c.event == event) return true;
        return false;
    };
}

// A write during an election may meet a passing outage: it is tried again.
template <class Fn>
uint32_t retrying(Fn fn) {
    // Starts as a retry so that the loop is entered. Any other code, success or failure, ends it;
    // after 50 attempts, with 2.5 s of pauses in all, the last retry code goes back to the caller.
    uint32_t rc = SYSDB_ERR_RETRY;
    for (int t = 0; t < 50 && rc == SYSDB_ERR_RETRY; ++t) {
        rc = fn();
        if (rc == SYSDB_ERR_RETRY) std::this_thread::sleep_for(50ms);
    }
    return rc;
}

// String items count their closing NUL among the value's bytes, so it is added as a real
// character.
Value str(const std::string &s) { return {SYSDB_TYPE_STRING, s + std::string(1, '\0')}; }
// The four bytes are in the machine's own order, matching how the tests read them back.
Value u32(uint32_t v) { return {SYSDB_TYPE_UINT32, std::string(reinterpret_cast<char *>(&v), 4)}; }

// Builds and starts a store, or answers null with the cause in *why. *rc is set only once start()
// has run, so a URL that does not parse leaves it untouched. The recorder must outlive the store,
// which goes on reporting to it.
std::unique_ptr<Store> open(const std::string &url, Recorder *rec, std::string *why,
                            uint32_t *rc = nullptr, Config base = {}) {
    Config cfg = base;
    cfg.timeout_ms = 3000;  // sanitizer builds connect slowly
    // Drops the five characters of "etcd:", leaving the part from the slashes on that
    // parse_endpoints expects.
    if (!parse_endpoints(std::string_view(url).substr(5), &cfg.endpoints, why)) return nullptr;
    auto s = std::make_unique<Store>(cfg, rec);
    uint32_t r = s->start(why);
    if (rc) *rc = r;
    // The store that failed to start is destroyed on return, which also ends whatever threads it
    // had.
    if (r != PLAT_OK) return nullptr;
    return s;
}

// A summary of one report: "event path [prev -> now]".
std::string line(const std::string &path, uint32_t event, const Value &prev, const Value &now) {
    auto text = [](const Value &v) { return std::to_string(v.type) + ":" + v.bytes; };
    return std::to_string(event) + " " + path + " " + text(prev) + " " + text(now);
}
// (The expected changes are given field by field: gcc 12 at -O3 takes the
// strings of a braced temporary Change for uninitialised.)
std::string line(const Change &c) { return line(c.path, c.event, c.prev, c.now); }
// Expected changes go field by field (above), never as a braced Change.
std::string line(Change &&) = delete;

// One private member and one recorder for each test. Stores are locals of the test body, so they
// are gone before the recorder they report to.
class EtcdStore : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(member_.start()) << member_.error(); }
    testetcd::Member member_;
    Recorder rec_;
};

// Walks every item type through create, read, change and delete, then compares the complete list
// of reports. Six successful writes must give exactly six lines; the second removal finds nothing
// and adds none.
TEST_F(EtcdStore, ItemsKeepTypeAndBytesAndReportEachChangeOnce) {
    std::string why;
    auto s = open(member_.url(), &rec_, &why);
    ASSERT_TRUE(s) << why;
    const Value values[] = {u32(0x80000001u), {SYSDB_TYPE_UINT64, std::string("\0\1\2\3\4\5\6\7", 8)},
                            str(std::string("tab\tand\xff")), {SYSDB_TYPE_CLIENT, std::string(4, '\0')}};
    for (size_t i = 0; i < 4; ++i)
        ASSERT_EQ(s->set("/t/item" + std::to_string(i), values[i]), PLAT_OK) << s->last_error();
    for (size_t i = 0; i < 4; ++i) {
        Value got;
        // Needs no waiting: a commit returns only after its change has reached the mirror that
        // get() reads.
        ASSERT_EQ(s->get("/t/item" + std::to_string(i), &got), PLAT_OK);
        EXPECT_EQ(got.type, values[i].type);
        EXPECT_EQ(got.bytes, values[i].bytes);
    }
    ASSERT_EQ(s->set("/t/item0", u32(2)), PLAT_OK);
    ASSERT_EQ(s->remove("/t/item1"), PLAT_OK);
    EXPECT_EQ(s->remove("/t/item1"), SYSDB_NO_MATCH);
    Value none;
    EXPECT_EQ(s->get("/t/item1", &none), SYSDB_NO_MATCH);
    // Give the watch time to echo every change: none may be reported again.
    const int64_t rev = s->revision();
    // The condition never holds, so this only lets 300 ms pass.
    rec_.wait(*s, [](auto &) { return false; }, 300ms);
    std::vector<std::string> lines;
    for (const Change &c : rec_.take()) lines.push_back(line(c));
    const std::vector<std::string> want = {
        line("/t/item0", SYSDB_EVENT_CREATED, Value{}, values[0]),
        line("/t/item1", SYSDB_EVENT_CREATED, Value{}, values[1]),
        line("/t/item2", SYSDB_EVENT_CREATED, Value{}, values[2]),
        line("/t/item3", SYSDB_EVENT_CREATED, Value{}, values[3]),
        line("/t/item0", SYSDB_EVENT_CHANGED, values[0], u32(2)),
        line("/t/item1", SYSDB_EVENT_DELETED, values[1], Value{}),
    };
    EXPECT_EQ(lines, want);
    EXPECT_GE(s->revision(), rev);
    std::vector<std::string> listed;
    sysdb::Revision at = 0;
    s->list("/t/", [&](std::string_view p, const Value &) { listed.emplace_back(p); }, &at);
    // The listing names the revision it shows. With no other writer about, that is still the
    // store's current one.
    EXPECT_EQ(at, s->revision());
    EXPECT_EQ(listed, (std::vector<std::string>{"/t/item0", "/t/item2", "/t/item3"}));
}

TEST_F(EtcdStore, PatternDeletesMatchOnlyTheirComponents) {
    std::string why;
    auto s = open(member_.url(), &rec_, &why);
    ASSERT_TRUE(s) << why;
    for (const char *p : {"/d/a/x/1", "/d/b/x/2", "/d/b/y/3", "/d/c/x", "/e/a/x/1"})
        ASSERT_EQ(s->set(p, u32(1)), PLAT_OK);
    // Forgets the five creations, so that only deletions are left to look at.
    rec_.take();
    // Of the five items, /d/b/y/3 fails the pattern and /e/a/x/1 lies outside the prefix, so three
    // go.
    ASSERT_EQ(s->remove_matching("/d/", ".*/x/"), PLAT_OK);
    std::set<std::string> deleted;
    for (const Change &c : rec_.take()) {
        EXPECT_EQ(c.event, SYSDB_EVENT_DELETED);
        deleted.insert(c.path);
    }
    // "x/" names the item x and everything below it.
    EXPECT_EQ(deleted, (std::set<std::string>{"/d/a/x/1", "/d/b/x/2", "/d/c/x"}));
    EXPECT_EQ(s->remove_matching("/d/", ".*/x/"), SYSDB_NO_MATCH);
    // More keys than one transaction holds.
    for (int i = 0; i < 300; ++i) ASSERT_EQ(s->set("/m/" + std::to_string(i) + "/v", u32(1)), PLAT_OK);
    rec_.take();
    // etcd takes 128 operations in a transaction unless told otherwise, so 300 deletions need at
    // least three. All of them must have been reported by the time the call returns, as no wait
    // follows.
    ASSERT_EQ(s->remove_matching("/m/", ".*/v"), PLAT_OK);
    EXPECT_EQ(rec_.take().size(), 300u);
    int left = 0;
    s->list("/m/", [&](std::string_view, const Value &) { ++left; }, nullptr);
    EXPECT_EQ(left, 0);
}

// The first store writes nothing here, so each report it makes has come through its watch.
TEST_F(EtcdStore, ChangesOfAnotherProcessArriveOnceAndInOrder) {
    std::string why;
    Recorder other_rec;
    auto s = open(member_.url(), &rec_, &why);
    ASSERT_TRUE(s) << why;
    auto other = open(member_.url(), &other_rec, &why);
    ASSERT_TRUE(other) << why;
    for (uint32_t i = 0; i < 50; ++i) ASSERT_EQ(other->set("/o/k", u32(i)), PLAT_OK);
    ASSERT_EQ(other->remove("/o/k"), PLAT_OK);
    ASSERT_TRUE(rec_.wait(*s, has("/o/k", SYSDB_EVENT_DELETED))) << "deletion never arrived";
    std::vector<Change> got = rec_.take();
    // 50 writes and one deletion. Fewer would mean merged or lost changes, more would mean
    // repeats; the loop below relies on the count for its indexes.
    ASSERT_EQ(got.size(), 51u);
    EXPECT_EQ(got[0].event, SYSDB_EVENT_CREATED);
    for (uint32_t i = 1; i < 50; ++i) {
        EXPECT_EQ(got[i].event, SYSDB_EVENT_CHANGED);
        // Each change must start from the value the one before it left, which shows that the
        // mirror moved step by step: write 7 reports 6 as previous and 7 as new.
        EXPECT_EQ(got[i].prev.bytes, u32(i - 1).bytes);
        EXPECT_EQ(got[i].now.bytes, u32(i).bytes);
    }
    EXPECT_EQ(got[50].prev.bytes, u32(49).bytes);
    // A value someone else stored that is no item is never reported.
    ASSERT_EQ(member_.ctl({"put", "/o/foreign", "plain"}), 0);
    // A marker written after the foreign key. Watch events keep the store's order, so once the
    // marker has arrived the foreign key has been passed too.
    ASSERT_EQ(other->set("/o/after", u32(1)), PLAT_OK);
    ASSERT_TRUE(rec_.wait(*s, has("/o/after", SYSDB_EVENT_CREATED)));
    for (const Change &c : rec_.take()) EXPECT_NE(c.path, "/o/foreign");
    Value v;
    EXPECT_EQ(s->get("/o/foreign", &v), SYSDB_NO_MATCH);
}

TEST_F(EtcdStore, RefusedInputChangesNothing) {
    std::string why;
    auto s = open(member_.url(), &rec_, &why);
    ASSERT_TRUE(s) << why;
    EXPECT_EQ(s->set("relative/name", u32(1)), SYSDB_ERR_INVALID_ARG);
    EXPECT_NE(s->last_error().find("outside the sysdb tree"), std::string::npos) << s->last_error();
    // One byte over the limit, as the slash comes on top of SYSDB_MAX_PATH letters.
    EXPECT_EQ(s->set("/" + std::string(SYSDB_MAX_PATH, 'k'), u32(1)), SYSDB_ERR_INVALID_ARG);
    // A path outside the rules is an invalid argument, while a value over the size limit counts as
    // a backend error.
    EXPECT_EQ(s->set("/big", {SYSDB_TYPE_STRING, std::string(SYSDB_MAX_VALUE + 1, 'a')}),
              SYSDB_ERR_BACKEND);
    EXPECT_NE(s->last_error().find("too large"), std::string::npos) << s->last_error();
    std::string out;
    ASSERT_EQ(member_.ctl({"get", "--prefix", "", "--keys-only"}, &out), 0);
    // Keys are printed one to a line, so any character but a newline would be a key that got
    // written.
    EXPECT_EQ(out.find_first_not_of("\n"), std::string::npos) << out;
    EXPECT_TRUE(rec_.take().empty());
}

TEST(EtcdStoreLimits, ValueTooLargeForTheServerIsOneClearErrorAndNothingWritten) {
    testetcd::Options o;
    // Lowers the member's own limit, so that the refusal comes from the server. The 8000 bytes
    // sent are well within what the codec accepts for a string item.
    o.extra = {"--max-request-bytes", "4096"};
    testetcd::Member m(o);
    ASSERT_TRUE(m.start()) << m.error();
    Recorder rec;
    std::string why;
    auto s = open(m.url(), &rec, &why);
    ASSERT_TRUE(s) << why;
    EXPECT_EQ(s->set("/big/v", str(std::string(8000, 'b'))), SYSDB_ERR_BACKEND);
    EXPECT_NE(s->last_error().find("too large"), std::string::npos) << s->last_error();
    Value v;
    EXPECT_EQ(s->get("/big/v", &v), SYSDB_NO_MATCH);
    EXPECT_TRUE(rec.take().empty());
    // The refusal concerns that one write only; the same store goes on working.
    EXPECT_EQ(s->set("/big/small", str("fits")), PLAT_OK);
}

TEST(EtcdStoreEndpoints, DeadEndpointIsSkippedAndUnreachableListFailsInTime) {
    testetcd::Member m;
    ASSERT_TRUE(m.start()) << m.error();
    const std::string dead = "127.0.0.1:" + std::to_string(testetcd::free_port());
    Recorder rec;
    std::string why;
    // The dead endpoint comes first, so the store has to get past it before it can start.
    auto s = open("etcd://" + dead + "," + m.client_addr(), &rec, &why);
    ASSERT_TRUE(s) << why;
    EXPECT_EQ(s->set("/e/x", u32(1)), PLAT_OK) << s->last_error();
    Value v;
    EXPECT_EQ(s->get("/e/x", &v), PLAT_OK);

    auto t0 = std::chrono::steady_clock::now();
    uint32_t rc = 0;
    const std::string dead2 = "127.0.0.1:" + std::to_string(testetcd::free_port());
    auto none = open("etcd://" + dead + "," + dead2, &rec, &why, &rc);
    EXPECT_FALSE(none);
    // Unreachable endpoints may come back, so the code invites another try, unlike the lasting
    // error for a wrong cluster.
    EXPECT_EQ(rc, SYSDB_ERR_RETRY);
    EXPECT_NE(why.find("no etcd endpoint of the list answered"), std::string::npos) << why;
    EXPECT_NE(why.find("unreachable"), std::string::npos) << why;
    // Both endpoints together must fail within 10 s, with the call timeout at the 3 s that open()
    // sets.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
}

TEST(EtcdStoreEndpoints, EndpointOfAnotherClusterIsRefused) {
    testetcd::Member a, b;
    ASSERT_TRUE(a.start()) << a.error();
    ASSERT_TRUE(b.start()) << b.error();
    Recorder rec;
    std::string why;
    uint32_t rc = 0;
    // Two members started apart form two clusters. Either would serve alone, but mixing them would
    // let reads and writes land in different stores, so start() refuses the list and names the odd
    // one out.
    auto s = open("etcd://" + a.client_addr() + "," + b.client_addr(), &rec, &why, &rc);
    EXPECT_FALSE(s);
    EXPECT_EQ(rc, SYSDB_ERR_BACKEND);
    EXPECT_NE(why.find("belongs to another cluster"), std::string::npos) << why;
    EXPECT_NE(why.find(b.client_addr()), std::string::npos) << why;
    std::string out;
    // The refusal must come before any write reaches the member that was accepted.
    ASSERT_EQ(a.ctl({"get", "--prefix", "/", "--keys-only"}, &out), 0);
    EXPECT_EQ(out.find_first_not_of("\n"), std::string::npos) << out;
}

TEST(EtcdStoreTls, ClientCertificatesBesidePlainConnections) {
    testetcd::Certs certs;
    ASSERT_TRUE(certs.make());
    testetcd::Options o;
    o.tls = &certs;
    testetcd::Member m(o);
    ASSERT_TRUE(m.start()) << m.error();
    // Makes a configuration with the named client's certificate and key; the CA is the same for
    // all, so only the client's side differs.
    auto tls = [&](const std::string &client) {
        Config c;
        c.tls = true;
        auto slurp = [](const std::string &p) {
            std::string out;
            testetcd::run({"cat", p}, &out);
            return out;
        };
        c.ca_pem = slurp(certs.file("ca"));
        c.cert_pem = slurp(certs.file(client));
        c.key_pem = slurp(certs.file(client + "-key"));
        return c;
    };
    Recorder rec;
    std::string why;
    auto s = open(m.url(), &rec, &why, nullptr, tls("client"));
    ASSERT_TRUE(s) << why;
    EXPECT_EQ(s->set("/tls/x", str("secret")), PLAT_OK) << s->last_error();
    ASSERT_TRUE(rec.wait(*s, has("/tls/x", SYSDB_EVENT_CREATED)));

    uint32_t rc = 0;
    // The same member and CA with a different client certificate: the refusal has to name the
    // certificate, not look like an outage.
    EXPECT_FALSE(open(m.url(), &rec, &why, &rc, tls("other-client")));
    EXPECT_NE(why.find("certificate refused"), std::string::npos) << why;
    // Plain text to a TLS member is refused too, with a clear cause.
    EXPECT_FALSE(open(m.url(), &rec, &why, &rc));
    // Only some cause is required here, as the wording depends on how the broken handshake shows.
    EXPECT_FALSE(why.empty());
}

TEST(EtcdStoreRecovery, MemberGoneAndBackEndsInOneDiffOfWhatChanged) {
    testetcd::Cluster c(3);
    ASSERT_TRUE(c.start()) << c.error();
    Recorder rec, wrec;
    std::string why;
    // This store sees one member only, so that its watch must end with it.
    auto s = open("etcd://" + c.at(0).client_addr(), &rec, &why);
    ASSERT_TRUE(s) << why;
    auto w = open("etcd://" + c.at(1).client_addr() + "," + c.at(2).client_addr(), &wrec, &why);
    ASSERT_TRUE(w) << why;
    for (const char *k : {"/r/gone", "/r/changed", "/r/kept"}) ASSERT_EQ(w->set(k, u32(1)), PLAT_OK);
    ASSERT_TRUE(rec.wait(*s, has("/r/kept", SYSDB_EVENT_CREATED)));
    // Both stores agree at this point; all that is recorded from here on belongs to the outage.
    rec.take();
    // The first store is now blind, while the two other members still form a majority of three and
    // take writes.
    c.at(0).kill();
    ASSERT_EQ(retrying([&] { return w->remove("/r/gone"); }), PLAT_OK);
    ASSERT_EQ(retrying([&] { return w->set("/r/changed", u32(2)); }), PLAT_OK);
    ASSERT_EQ(retrying([&] { return w->set("/r/new", u32(3)); }), PLAT_OK);
    // A key that is created, changed 19 times and removed during the outage. The listing
    // afterwards does not hold it, and neither does the mirror, so no report may mention it.
    for (uint32_t i = 0; i < 20; ++i)
        ASSERT_EQ(retrying([&] { return w->set("/r/churn", u32(i)); }), PLAT_OK);
    ASSERT_EQ(retrying([&] { return w->remove("/r/churn"); }), PLAT_OK);
    // Compact everything the stopped member's watch had not seen.
    ASSERT_EQ(c.at(1).ctl({"compact", std::to_string(c.at(1).revision())}), 0);
    ASSERT_TRUE(c.at(0).start()) << c.at(0).error();
    ASSERT_TRUE(rec.wait(*s, [](auto &cs) { return cs.size() >= 3; }, 15s));
    // Let any late echo arrive: nothing may come twice.
    rec.wait(*s, [](auto &) { return false; }, 500ms);
    std::set<std::string> got;
    for (const Change &ch : rec.take()) got.insert(line(ch));
    // The net effect only: one deletion, one change from 1 straight to 2, one creation. /r/kept is
    // the same on both sides and stays silent.
    EXPECT_EQ(got, (std::set<std::string>{
                       line("/r/gone", SYSDB_EVENT_DELETED, u32(1), Value{}),
                       line("/r/changed", SYSDB_EVENT_CHANGED, u32(1), u32(2)),
                       line("/r/new", SYSDB_EVENT_CREATED, Value{}, u32(3)),
                   }));
    std::vector<std::string> listed;
    s->list("/r/", [&](std::string_view p, const Value &) { listed.emplace_back(p); }, nullptr);
    EXPECT_EQ(listed, (std::vector<std::string>{"/r/changed", "/r/kept", "/r/new"}));
}

TEST(EtcdStoreRecovery, AMemberThatStopsAnsweringIsLeftBehind) {
    testetcd::Cluster c(3);
    ASSERT_TRUE(c.start()) << c.error();
    Recorder rec, wrec;
    std::string why;
    // The first endpoint serves the store's calls and its watch.
    auto s = open(c.url(), &rec, &why);
    ASSERT_TRUE(s) << why;
    auto w = open("etcd://" + c.at(1).client_addr() + "," + c.at(2).client_addr(), &wrec, &why);
    ASSERT_TRUE(w) << why;
    // Shows that the store works through the first endpoint before that one falls silent.
    ASSERT_EQ(s->set("/p/before", u32(1)), PLAT_OK);
    // The connection stays open, so no error ends the watch. The store has to notice the silence
    // itself and move to another member.
    c.at(0).pause();  // connected, silent
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(retrying([&] { return w->set("/p/during", u32(2)); }), PLAT_OK) << w->last_error();
    // Arrives only if the watch has moved, since the paused member passes nothing on.
    ASSERT_TRUE(rec.wait(*s, has("/p/during", SYSDB_EVENT_CREATED), 15s));
    // The store's own calls have to leave the silent member as well, not just its watch.
    EXPECT_EQ(retrying([&] { return s->set("/p/own", u32(3)); }), PLAT_OK) << s->last_error();
    // Covers both recoveries, the watch's and the write's, counted from the pause.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
    c.at(0).resume();
}

TEST(EtcdStoreRecovery, LeaderKilledNothingLostNothingTwice) {
    testetcd::Cluster c(3);
    ASSERT_TRUE(c.start()) << c.error();
    Recorder rec, wrec;
    std::string why;
    auto s = open(c.url(), &rec, &why);
    ASSERT_TRUE(s) << why;
    auto w = open(c.url(), &wrec, &why);
    ASSERT_TRUE(w) << why;
    ASSERT_EQ(w->set("/l/k", u32(0)), PLAT_OK);
    // The leader: the member whose status says it leads.
    size_t leader = 0;
    for (size_t i = 0; i < c.size(); ++i) {
        std::string out;
        c.at(i).ctl({"endpoint", "status", "-w", "fields"}, &out);
        // The offsets 13 and 11 used below are the lengths of these two labels, so that each
        // number is read from just behind its label.
        size_t id = out.find("\"MemberID\" : "), lead = out.find("\"Leader\" : ");
        if (id != std::string::npos && lead != std::string::npos &&
            atoll(out.c_str() + id + 13) == atoll(out.c_str() + lead + 11))
            leader = i;
    }
    // Two of three members remain, enough to elect a new leader and go on taking writes.
    c.at(leader).kill();
    uint32_t last = 0;
    for (uint32_t i = 1; i <= 30; ++i) {
        // Writes wait out the election.
        ASSERT_EQ(retrying([&] { return w->set("/l/k", u32(i)); }), PLAT_OK);
        last = i;
    }
    // Waits for the value 30 to be the latest report; the ones before it are judged further down.
    ASSERT_TRUE(rec.wait(*s, [&](auto &cs) {
        return !cs.empty() && cs.back().now.bytes == u32(last).bytes;
    }, 15s));
    rec.wait(*s, [](auto &) { return false; }, 300ms);
    std::vector<Change> got = rec.take();
    // Each value at most once, in increasing order.
    uint32_t prev = 0;
    // The first report may carry the 0 written before the kill, which is not greater than the
    // starting prev of 0, so it is exempt from the comparison.
    bool first = true;
    for (const Change &ch : got) {
        uint32_t v = 0;
        // Copied out because the bytes of a string need not be aligned for a uint32. Every report
        // here carries a value, as this test deletes nothing.
        memcpy(&v, ch.now.bytes.data(), 4);
        if (!first) {
            // Gaps are accepted: if a watch was replaced by a listing, several writes show as one
            // change. Going back or repeating is not.
            EXPECT_GT(v, prev);
        }
        first = false;
        prev = v;
    }
    EXPECT_EQ(prev, last);
}

}  // namespace

namespace {

// ---- owned items ------------------------------------------------------------

TEST_F(EtcdStore, OwnedItemsGoWithTheirOwnerAndSettingsStay) {
    std::string why;
    Recorder orec;
    auto s = open(member_.url(), &rec_, &why);
    ASSERT_TRUE(s) << why;
    auto other = open(member_.url(), &orec, &why);
    ASSERT_TRUE(other) << why;
    // The last argument makes the item owned, which ties it to the process's lease; the setting on
    // the next line is written without one.
    ASSERT_EQ(s->set("/own/state", u32(1), true), PLAT_OK);
    ASSERT_EQ(s->set("/own/setting", u32(1), false), PLAT_OK);
    EXPECT_NE(s->lease(), 0);
    std::string out;
    ASSERT_EQ(member_.ctl({"lease", "list"}, &out), 0);
    // Two stores are open but only one has written an owned item, so a single lease shows that a
    // store asks for one only when it needs it.
    EXPECT_NE(out.find("found 1 leases"), std::string::npos) << out;
    ASSERT_TRUE(orec.wait(*other, has("/own/setting", SYSDB_EVENT_CREATED)));
    ASSERT_EQ(s->release_owned(), PLAT_OK);
    // The owner's own view is told before release_owned returns.
    EXPECT_TRUE(has("/own/state", SYSDB_EVENT_DELETED)(rec_.take()));
    // The other process learns of the release through its watch, as an ordinary deletion.
    ASSERT_TRUE(orec.wait(*other, has("/own/state", SYSDB_EVENT_DELETED)));
    std::vector<std::string> left;
    other->list("/own/", [&](std::string_view p, const Value &) { left.emplace_back(p); }, nullptr);
    EXPECT_EQ(left, (std::vector<std::string>{"/own/setting"}));
    // Owned again after the release, under a new lease.
    ASSERT_EQ(s->set("/own/state", u32(2), true), PLAT_OK);
    EXPECT_NE(s->lease(), 0);
    // A clean end takes them at once.
    s.reset();
    // Looks at the latest change only: the deletion from the first release is still recorded, and
    // has() would be content with that one.
    ASSERT_TRUE(orec.wait(*other, [](auto &cs) {
        return !cs.empty() && cs.back().path == "/own/state" && cs.back().event == SYSDB_EVENT_DELETED;
    }));
}

// Spawns the owner helper; answers its pid once its item is written.
pid_t spawn_owner(const std::string &url, const std::string &path, const char *ttl) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        // The helper's standard output becomes the pipe, through which its "ready" reaches this
        // process.
        dup2(fds[1], 1);
        close(fds[0]);
        // Passes the URL, the path and the lease time in the order the helper reads them. The cast
        // matters because a bare null in a variable argument list need not have the width of a
        // pointer.
        execl(ETCD_OWNER_HELPER, ETCD_OWNER_HELPER, url.c_str(), path.c_str(), ttl, (char *)nullptr);
        // Reached only if the helper could not be run. _exit leaves out the exit handlers and
        // buffered output the child copied from the test process.
        _exit(127);
    }
    // While this process held a writing end itself, the read below would never meet the end of the
    // pipe, and a helper that died early would hang the test.
    close(fds[1]);
    char buf[16] = {};
    // Blocks until the helper has written or ended. One byte is held back so that the zero-filled
    // buffer always ends in a NUL.
    ssize_t n = read(fds[0], buf, sizeof buf - 1);
    close(fds[0]);
    if (n <= 0 || std::string(buf).find("ready") == std::string::npos) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return -1;
    }
    return pid;
}

TEST_F(EtcdStore, AKilledOwnersItemsVanishWithinTheLeaseTimeAndALiveOnesStay) {
    std::string why;
    auto s = open(member_.url(), &rec_, &why);
    ASSERT_TRUE(s) << why;
    pid_t owner = spawn_owner(member_.url(), "/proc/mine", "2");
    ASSERT_GT(owner, 0);
    ASSERT_TRUE(rec_.wait(*s, has("/proc/mine", SYSDB_EVENT_CREATED)));
    // Alive well past its lease time: the keep-alive stream holds it.
    EXPECT_FALSE(rec_.wait(*s, has("/proc/mine", SYSDB_EVENT_DELETED), 4500ms));
    kill(owner, SIGKILL);
    // Collects the killed child so that it does not linger as a zombie; it is dead for certain
    // when the clock starts.
    waitpid(owner, nullptr, 0);
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(rec_.wait(*s, has("/proc/mine", SYSDB_EVENT_DELETED), 8s));
    // The lease time, plus the store's own check of expiries.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
}

// ---- what a store may send --------------------------------------------------

// A server of the same API that sends what no etcd would: unknown event
// types, deletions without previous values, truncated values, keys outside
// the tree, repeated and out-of-order revisions, and a compaction.
class OddServer final : public pb::KV::Service, public pb::Watch::Service {
public:
    static pb::KeyValue kv(const std::string &key, const std::string &value, int64_t mod) {
        pb::KeyValue k;
        k.set_key(key);
        k.set_value(value);
        k.set_mod_revision(mod);
        return k;
    }
    grpc::Status Range(grpc::ServerContext *, const pb::RangeRequest *req,
                       pb::RangeResponse *resp) override {
        std::lock_guard<std::mutex> g(mu_);
        // The first listing is dated 10 and later ones 20. ranges_ moves only with full listings,
        // so count-only requests do not use up the first answer.
        header(resp->mutable_header(), ranges_ == 0 ? 10 : 20);
        if (req->count_only()) return grpc::Status::OK;
        const std::string good = sysdb::etcd::encode_value(u32(1));
        // Two of the first four keys can enter the mirror: /f/trunc has a cut value, and "outside"
        // lacks the leading slash. The second listing holds /f/after alone, so everything else
        // still mirrored has to be reported as deleted.
        if (ranges_++ == 0) {
            *resp->add_kvs() = kv("/f/good", good, 5);
            *resp->add_kvs() = kv("/f/trunc", good.substr(0, 3), 6);
            *resp->add_kvs() = kv("outside", good, 7);
            *resp->add_kvs() = kv("/f/del", good, 8);
        } else {
            *resp->add_kvs() = kv("/f/after", good, 18);
        }
        return grpc::Status::OK;
    }
    grpc::Status Watch(grpc::ServerContext *,
                       grpc::ServerReaderWriter<pb::WatchResponse, pb::WatchRequest> *stream) override {
        pb::WatchRequest req;
        // Takes the create request without looking at the revision asked for; what is sent depends
        // only on how many watches came before.
        if (!stream->Read(&req)) return grpc::Status::OK;
        pb::WatchResponse created;
        header(created.mutable_header(), 10);
        // A watch begins with this confirmation, ahead of any event.
        created.set_created(true);
        stream->Write(created);
        int n = 0;
        {
            std::lock_guard<std::mutex> g(mu_);
            n = watches_++;
        }
        // Only the first watch misbehaves, so the recovery that follows its cancellation ends in a
        // quiet stream.
        if (n == 0) {
            const std::string good = sysdb::etcd::encode_value(u32(9));
            // Sends one event to a response. The header never falls below 10, so an event with
            // revision 0 or 3 arrives under a header that looks normal.
            auto send = [&](int type, const std::string &key, const std::string &value, int64_t mod) {
                pb::WatchResponse r;
                header(r.mutable_header(), std::max<int64_t>(mod, 10));
                pb::Event *ev = r.add_events();
                // The cast lets through a number the enum does not name; proto3 keeps such values
                // and hands them to the reader.
                ev->set_type(static_cast<pb::Event::EventType>(type));
                *ev->mutable_kv() = kv(key, value, mod);
                stream->Write(r);
            };
            // Eight events, three reports. The deletion at 12 takes its previous value from the
            // mirror, the cut value at 13 means /f/good is no longer an item and counts as its
            // deletion, and 15 creates /f/new. The unknown type, the overlong key, the repeat and
            // the revisions 0 and 3 change nothing.
            send(5, "/f/good", good, 11);                           // unknown type
            send(pb::Event::DELETE, "/f/del", "", 12);              // no prev_kv
            send(pb::Event::PUT, "/f/good", good.substr(0, 6), 13); // truncated
            send(pb::Event::PUT, "/f/" + std::string(2000, 'x'), good, 14);
            send(pb::Event::PUT, "/f/new", good, 15);
            send(pb::Event::PUT, "/f/new", good, 15);               // again
            send(pb::Event::PUT, "/f/zero", good, 0);
            send(pb::Event::PUT, "/f/old", good, 3);                // below the mirror
            pb::WatchResponse cancel;
            header(cancel.mutable_header(), 16);
            cancel.set_canceled(true);
            // Says that history before 16 is gone, so the store cannot resume and asks for a
            // listing, which this server dates 20.
            cancel.set_compact_revision(16);
            stream->Write(cancel);
            return grpc::Status::OK;
        }
        // Holds later watches open without sending anything until the client closes its side.
        while (stream->Read(&req)) {
        }
        return grpc::Status::OK;
    }

private:
    static void header(pb::ResponseHeader *h, int64_t rev) {
        h->set_cluster_id(7);
        h->set_member_id(1);
        h->set_revision(rev);
    }
    std::mutex mu_;
    // Guarded by mu_, as gRPC may run the handlers on several threads at once.
    int ranges_ = 0, watches_ = 0;
};

TEST(EtcdStoreInput, NothingTheStoreSendsCrashesOrCorruptsTheMirror) {
    OddServer odd;
    int port = 0;
    grpc::ServerBuilder b;
    // Port 0 lets the system choose a free one; the number is filled in when the server starts.
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    // The object has two service bases, so the casts pick which one is registered; without them
    // the conversion to the common base would be ambiguous.
    b.RegisterService(static_cast<pb::KV::Service *>(&odd));
    b.RegisterService(static_cast<pb::Watch::Service *>(&odd));
    std::unique_ptr<grpc::Server> server = b.BuildAndStart();
    ASSERT_TRUE(server);
    Recorder rec;
    std::string why;
    auto s = open("etcd://127.0.0.1:" + std::to_string(port), &rec, &why);
    ASSERT_TRUE(s) << why;
    // Waits for both halves of the second listing's difference, the creation and the deletion,
    // since they come as separate reports.
    ASSERT_TRUE(rec.wait(*s, [](auto &cs) {
        return has("/f/after", SYSDB_EVENT_CREATED)(cs) && has("/f/new", SYSDB_EVENT_DELETED)(cs);
    }));
    rec.wait(*s, [](auto &) { return false; }, 200ms);  // and nothing after
    std::vector<std::string> lines;
    for (const Change &c : rec.take()) lines.push_back(line(c) + " @" + std::to_string(c.revision));
    // Order and revisions are compared too: the first three carry the revisions of their events,
    // the last two share the 20 of the listing they come from.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         line("/f/del", SYSDB_EVENT_DELETED, u32(1), Value{}) + " @12",
                         line("/f/good", SYSDB_EVENT_DELETED, u32(1), Value{}) + " @13",
                         line("/f/new", SYSDB_EVENT_CREATED, Value{}, u32(9)) + " @15",
                         line("/f/after", SYSDB_EVENT_CREATED, Value{}, u32(1)) + " @20",
                         line("/f/new", SYSDB_EVENT_DELETED, u32(9), Value{}) + " @20",
                     }));
    std::vector<std::string> listed;
    s->list("/", [&](std::string_view p, const Value &) { listed.emplace_back(p); }, nullptr);
    EXPECT_EQ(listed, (std::vector<std::string>{"/f/after"}));
    // The store goes first: its open watch would otherwise keep the handler reading and hold up
    // the shutdown until its deadline.
    s.reset();
    server->Shutdown(std::chrono::system_clock::now() + 1s);
}

TEST(EtcdStoreInput, AServerWithoutTheApiIsNamedAsSuch) {
    int port = 0;
    grpc::ServerBuilder b;
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    // gRPC answers calls to a service that is not registered with "unimplemented", so the endpoint
    // is reachable and yet no use.
    pb::Lease::Service other;  // a server of something, but not of keys
    b.RegisterService(&other);
    std::unique_ptr<grpc::Server> server = b.BuildAndStart();
    ASSERT_TRUE(server);
    Recorder rec;
    std::string why;
    uint32_t rc = 0;
    EXPECT_FALSE(open("etcd://127.0.0.1:" + std::to_string(port), &rec, &why, &rc));
    // Not a retry code, as for endpoints that do not answer: this server did answer, and asking
    // again would give the same.
    EXPECT_EQ(rc, SYSDB_ERR_BACKEND);
    EXPECT_NE(why.find("does not serve the etcd v3 API"), std::string::npos) << why;
    server->Shutdown(std::chrono::system_clock::now() + 1s);
}

}  // namespace
