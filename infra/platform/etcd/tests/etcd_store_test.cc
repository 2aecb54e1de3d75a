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
    void changed(const Change &c) override {
        std::lock_guard<std::mutex> g(mu_);
        changes_.push_back(c);
    }
    void lost(uint32_t code) override {
        std::lock_guard<std::mutex> g(mu_);
        losses_.push_back(code);
    }
    void pending() override {
        std::lock_guard<std::mutex> g(mu_);
        ++pending_;
        cv_.notify_all();
    }
    // Polls the store until pred holds (bounded); pred sees the changes.
    template <class Pred>
    bool wait(Store &s, Pred pred, std::chrono::milliseconds limit = 10s) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (true) {
            s.poll();
            std::unique_lock<std::mutex> lk(mu_);
            if (pred(changes_)) return true;
            if (std::chrono::steady_clock::now() >= end) return false;
            cv_.wait_for(lk, 20ms);
        }
    }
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
    size_t pending_ = 0;
};

auto has(const std::string &path, uint32_t event) {
    return [=](const std::vector<Change> &cs) {
        for (const Change &c : cs)
            if (c.path == path && c.event == event) return true;
        return false;
    };
}

Value str(const std::string &s) { return {SYSDB_TYPE_STRING, s + std::string(1, '\0')}; }
Value u32(uint32_t v) { return {SYSDB_TYPE_UINT32, std::string(reinterpret_cast<char *>(&v), 4)}; }

std::unique_ptr<Store> open(const std::string &url, Recorder *rec, std::string *why,
                            uint32_t *rc = nullptr, Config base = {}) {
    Config cfg = base;
    if (cfg.timeout_ms == kDefaultTimeoutMs) cfg.timeout_ms = 1000;
    if (!parse_endpoints(std::string_view(url).substr(5), &cfg.endpoints, why)) return nullptr;
    auto s = std::make_unique<Store>(cfg, rec);
    uint32_t r = s->start(why);
    if (rc) *rc = r;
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

class EtcdStore : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(member_.start()) << member_.error(); }
    testetcd::Member member_;
    Recorder rec_;
};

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
    s->list("/t/", [&](std::string_view p, const Value &) { listed.emplace_back(p); });
    EXPECT_EQ(listed, (std::vector<std::string>{"/t/item0", "/t/item2", "/t/item3"}));
}

TEST_F(EtcdStore, PatternDeletesMatchOnlyTheirComponents) {
    std::string why;
    auto s = open(member_.url(), &rec_, &why);
    ASSERT_TRUE(s) << why;
    for (const char *p : {"/d/a/x/1", "/d/b/x/2", "/d/b/y/3", "/d/c/x", "/e/a/x/1"})
        ASSERT_EQ(s->set(p, u32(1)), PLAT_OK);
    rec_.take();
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
    ASSERT_EQ(s->remove_matching("/m/", ".*/v"), PLAT_OK);
    EXPECT_EQ(rec_.take().size(), 300u);
    int left = 0;
    s->list("/m/", [&](std::string_view, const Value &) { ++left; });
    EXPECT_EQ(left, 0);
}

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
    ASSERT_EQ(got.size(), 51u);
    EXPECT_EQ(got[0].event, SYSDB_EVENT_CREATED);
    for (uint32_t i = 1; i < 50; ++i) {
        EXPECT_EQ(got[i].event, SYSDB_EVENT_CHANGED);
        EXPECT_EQ(got[i].prev.bytes, u32(i - 1).bytes);
        EXPECT_EQ(got[i].now.bytes, u32(i).bytes);
    }
    EXPECT_EQ(got[50].prev.bytes, u32(49).bytes);
    // A value someone else stored that is no item is never reported.
    ASSERT_EQ(member_.ctl({"put", "/o/foreign", "plain"}), 0);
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
    EXPECT_EQ(s->set("/" + std::string(SYSDB_MAX_PATH, 'k'), u32(1)), SYSDB_ERR_INVALID_ARG);
    EXPECT_EQ(s->set("/big", {SYSDB_TYPE_STRING, std::string(SYSDB_MAX_VALUE + 1, 'a')}),
              SYSDB_ERR_BAD_LENGTH);
    EXPECT_NE(s->last_error().find("too large"), std::string::npos) << s->last_error();
    std::string out;
    ASSERT_EQ(member_.ctl({"get", "--prefix", "", "--keys-only"}, &out), 0);
    EXPECT_EQ(out.find_first_not_of("\n"), std::string::npos) << out;
    EXPECT_TRUE(rec_.take().empty());
}

TEST(EtcdStoreLimits, ValueTooLargeForTheServerIsOneClearErrorAndNothingWritten) {
    testetcd::Options o;
    o.extra = {"--max-request-bytes", "4096"};
    testetcd::Member m(o);
    ASSERT_TRUE(m.start()) << m.error();
    Recorder rec;
    std::string why;
    auto s = open(m.url(), &rec, &why);
    ASSERT_TRUE(s) << why;
    uint32_t rc = s->set("/big/v", str(std::string(8000, 'b')));
    EXPECT_NE(rc, PLAT_OK);
    EXPECT_NE(s->last_error().find("too large"), std::string::npos) << s->last_error();
    Value v;
    EXPECT_EQ(s->get("/big/v", &v), SYSDB_NO_MATCH);
    EXPECT_TRUE(rec.take().empty());
    EXPECT_EQ(s->set("/big/small", str("fits")), PLAT_OK);
}

TEST(EtcdStoreEndpoints, DeadEndpointIsSkippedAndUnreachableListFailsInTime) {
    testetcd::Member m;
    ASSERT_TRUE(m.start()) << m.error();
    const std::string dead = "127.0.0.1:" + std::to_string(testetcd::free_port());
    Recorder rec;
    std::string why;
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
    EXPECT_EQ(rc, SYSDB_ERR_ABSENT);
    EXPECT_NE(why.find("no etcd endpoint of the list answered"), std::string::npos) << why;
    EXPECT_NE(why.find("unreachable"), std::string::npos) << why;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
}

TEST(EtcdStoreEndpoints, EndpointOfAnotherClusterIsRefused) {
    testetcd::Member a, b;
    ASSERT_TRUE(a.start()) << a.error();
    ASSERT_TRUE(b.start()) << b.error();
    Recorder rec;
    std::string why;
    uint32_t rc = 0;
    auto s = open("etcd://" + a.client_addr() + "," + b.client_addr(), &rec, &why, &rc);
    EXPECT_FALSE(s);
    EXPECT_EQ(rc, SYSDB_ERR_BACKEND);
    EXPECT_NE(why.find("belongs to another cluster"), std::string::npos) << why;
    EXPECT_NE(why.find(b.client_addr()), std::string::npos) << why;
    std::string out;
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
    EXPECT_FALSE(open(m.url(), &rec, &why, &rc, tls("other-client")));
    EXPECT_NE(why.find("certificate refused"), std::string::npos) << why;
    // Plain text to a TLS member is refused too, with a clear cause.
    EXPECT_FALSE(open(m.url(), &rec, &why, &rc));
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
    rec.take();
    c.at(0).kill();
    ASSERT_EQ(w->remove("/r/gone"), PLAT_OK);
    ASSERT_EQ(w->set("/r/changed", u32(2)), PLAT_OK);
    ASSERT_EQ(w->set("/r/new", u32(3)), PLAT_OK);
    for (int i = 0; i < 20; ++i) ASSERT_EQ(w->set("/r/churn", u32(i)), PLAT_OK);
    ASSERT_EQ(w->remove("/r/churn"), PLAT_OK);
    // Compact everything the stopped member's watch had not seen.
    ASSERT_EQ(c.at(1).ctl({"compact", std::to_string(c.at(1).revision())}), 0);
    ASSERT_TRUE(c.at(0).start()) << c.at(0).error();
    ASSERT_TRUE(rec.wait(*s, [](auto &cs) { return cs.size() >= 3; }, 15s));
    // Let any late echo arrive: nothing may come twice.
    rec.wait(*s, [](auto &) { return false; }, 500ms);
    std::set<std::string> got;
    for (const Change &ch : rec.take()) got.insert(line(ch));
    EXPECT_EQ(got, (std::set<std::string>{
                       line("/r/gone", SYSDB_EVENT_DELETED, u32(1), Value{}),
                       line("/r/changed", SYSDB_EVENT_CHANGED, u32(1), u32(2)),
                       line("/r/new", SYSDB_EVENT_CREATED, Value{}, u32(3)),
                   }));
    std::vector<std::string> listed;
    s->list("/r/", [&](std::string_view p, const Value &) { listed.emplace_back(p); });
    EXPECT_EQ(listed, (std::vector<std::string>{"/r/changed", "/r/kept", "/r/new"}));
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
        size_t id = out.find("\"MemberID\" : "), lead = out.find("\"Leader\" : ");
        if (id != std::string::npos && lead != std::string::npos &&
            atoll(out.c_str() + id + 13) == atoll(out.c_str() + lead + 11))
            leader = i;
    }
    c.at(leader).kill();
    uint32_t last = 0;
    for (uint32_t i = 1; i <= 30; ++i) {
        // Writes wait out the election; a refused one is tried again.
        for (int t = 0; t < 50 && w->set("/l/k", u32(i)) != PLAT_OK; ++t) std::this_thread::sleep_for(20ms);
        last = i;
    }
    ASSERT_TRUE(rec.wait(*s, [&](auto &cs) {
        return !cs.empty() && cs.back().now.bytes == u32(last).bytes;
    }, 15s));
    rec.wait(*s, [](auto &) { return false; }, 300ms);
    std::vector<Change> got = rec.take();
    // Each value at most once, in increasing order.
    uint32_t prev = 0;
    bool first = true;
    for (const Change &ch : got) {
        uint32_t v = 0;
        memcpy(&v, ch.now.bytes.data(), 4);
        if (!first) {
            EXPECT_GT(v, prev);
        }
        first = false;
        prev = v;
    }
    EXPECT_EQ(prev, last);
}

}  // namespace
