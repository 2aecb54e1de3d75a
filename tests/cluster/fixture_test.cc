// The cluster itself, seen through etcdctl only: it forms with one member
// per node, a node cut off loses its quorum and gets it back when healed, a
// member or the leader killed is replaced and rejoins, and nothing of a
// cluster survives it, even when its test process is killed.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "cluster.h"

namespace ctest {
namespace {

constexpr Ms kSettle(15000);  // bound of every wait for the cluster to come round

// A zombie that no one reaped yet counts as gone.
bool alive(pid_t p) {
    std::ifstream in("/proc/" + std::to_string(p) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) return false;
    size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

// What is left on the machine of cluster `name`: namespaces, links, its
// directory, and any of the given processes still alive. Empty when nothing.
std::string leftovers(const std::string &name, const std::vector<pid_t> &pids = {}) {
    std::string out;
    RunResult ns = itest::run({ip_program(), "netns", "list"}, Env(), Ms(5000));
    if (ns.out.find(name + "-node") != std::string::npos) out += "namespaces: " + ns.out + "\n";
    RunResult links = itest::run({ip_program(), "-o", "link", "show"}, Env(), Ms(5000));
    if (links.out.find(": " + name + "br") != std::string::npos || links.out.find(": " + name + "v") != std::string::npos)
        out += "links of " + name + "\n";
    const char *tmp = getenv("TMPDIR");
    std::string dir = std::string(getenv("CLUSTER_ROOT") != nullptr ? getenv("CLUSTER_ROOT")
                                  : std::string(tmp != nullptr ? tmp : "/tmp") + "/libdebug-cluster") +
                      "/" + name;
    struct stat st;
    if (stat(dir.c_str(), &st) == 0) out += "directory " + dir + "\n";
    for (pid_t p : pids)
        if (alive(p)) out += "process " + std::to_string(p) + "\n";
    return out;
}

// The pids of the processes inside node i's namespace.
std::vector<pid_t> pids_in(const Cluster &c, int i) {
    RunResult r = itest::run({ip_program(), "netns", "pids", c.ns(i)}, Env(), Ms(5000));
    std::vector<pid_t> out;
    size_t at = 0;
    while (at < r.out.size()) {
        size_t end = r.out.find('\n', at);
        if (end == std::string::npos) end = r.out.size();
        if (end > at) out.push_back(pid_t(std::stol(r.out.substr(at, end - at))));
        at = end + 1;
    }
    return out;
}

// One cluster for all cases of the suite; each case leaves it whole.
class ClusterTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!unavailable_reason().empty()) return;
        cluster_ = new Cluster(3);
    }
    static void TearDownTestSuite() {
        delete cluster_;
        cluster_ = nullptr;
    }
    void SetUp() override {
        std::string why = unavailable_reason();
        if (!why.empty()) GTEST_SKIP() << why;
        ASSERT_NE(cluster_, nullptr);
    }
    void TearDown() override {
        if (cluster_ == nullptr) return;
        if (HasFailure()) ADD_FAILURE() << cluster_->member_logs();
        for (int i = 1; i <= cluster_->nodes(); i++) {
            cluster_->heal(i);
            if (!cluster_->member_running(i)) cluster_->start_member(i);
        }
        ASSERT_TRUE(cluster_->wait_healthy(kSettle)) << "the cluster did not recover after " << test_name();
    }
    static std::string test_name() { return ::testing::UnitTest::GetInstance()->current_test_info()->name(); }

    // The value of key as node i's member answers it (linearizable), or
    // nullopt when it cannot answer.
    static std::optional<std::string> get(int i, const std::string &key, bool serializable = false) {
        // Short: a node without its quorum answers nothing, and that is
        // what several cases wait for.
        std::vector<std::string> args = {"--command-timeout=700ms", "get", key, "--print-value-only"};
        if (serializable) args.push_back("--consistency=s");
        RunResult r = cluster_->etcdctl(i, args);
        if (r.exit_code != 0) return std::nullopt;
        std::string v = r.out;
        if (!v.empty() && v.back() == '\n') v.pop_back();
        return v;
    }
    static bool put(int i, const std::string &key, const std::string &value) {
        return cluster_->etcdctl(i, {"--command-timeout=700ms", "put", key, value}).exit_code == 0;
    }
    static std::string key(const std::string &leaf) { return "/cluster-test/" + test_name() + "/" + leaf; }

    static Cluster *cluster_;
};

Cluster *ClusterTest::cluster_ = nullptr;

TEST_F(ClusterTest, FormsOneClusterWithAMemberOnEachNode) {
    Cluster &c = *cluster_;
    for (int i = 1; i <= c.nodes(); i++) {
        RunResult r = c.etcdctl(i, {"member", "list"});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        for (int j = 1; j <= c.nodes(); j++)
            EXPECT_NE(r.out.find("node" + std::to_string(j) + ", http://" + c.address(j) + ":2380, http://" +
                                 c.address(j) + ":2379"),
                      std::string::npos)
                << "node" << i << " sees:\n" << r.out;
    }
    ASSERT_TRUE(put(1, key("a"), "written on node1"));
    for (int i = 1; i <= c.nodes(); i++) EXPECT_EQ(get(i, key("a")), "written on node1") << "node" << i;
    // The nodes are apart: node2's namespace has its own address only.
    RunResult addr = c.run(2, {ip_program(), "-4", "-o", "addr", "show", "dev", "eth0"});
    EXPECT_NE(addr.out.find(c.address(2) + "/24"), std::string::npos) << addr.out;
    EXPECT_EQ(addr.out.find(c.address(1) + "/24"), std::string::npos) << addr.out;
}

TEST_F(ClusterTest, NodeCutOffLosesQuorumAndHealRestoresIt) {
    Cluster &c = *cluster_;
    ASSERT_TRUE(put(1, key("k"), "before"));
    ASSERT_TRUE(itest::eventually([&] { return get(3, key("k"), true) == "before"; }, kSettle));

    c.partition(3);
    // Node3's member can no longer reach the others: no linearizable read
    // and no write there, while node1 and node2 keep their quorum.
    EXPECT_EQ(get(3, key("k")), std::nullopt);
    // A write there times out; whether it lands later is open (the member
    // may pass it on once healed), so it goes to a key of its own.
    EXPECT_FALSE(put(3, key("late"), "on the cut-off node"));
    EXPECT_TRUE(put(1, key("k"), "during"));
    EXPECT_EQ(get(2, key("k")), "during");
    // What node3 holds by itself is what it had before the cut.
    EXPECT_EQ(get(3, key("k"), true), "before");
    // The others do not reach node3's member either.
    EXPECT_NE(c.run(1, {"/usr/bin/etcdctl", "--endpoints", "http://" + c.address(3) + ":2379", "--dial-timeout", "500ms",
                        "--command-timeout", "500ms", "endpoint", "health"})
                  .exit_code,
              0);

    c.heal(3);
    EXPECT_TRUE(itest::eventually([&] { return get(3, key("k")) == "during"; }, kSettle));
    EXPECT_TRUE(put(3, key("k"), "after"));
    EXPECT_EQ(get(1, key("k")), "after");
}

TEST_F(ClusterTest, KilledMemberRejoinsAndCatchesUp) {
    Cluster &c = *cluster_;
    ASSERT_TRUE(put(1, key("k"), "before"));
    c.stop_member(2, "KILL");
    EXPECT_FALSE(c.member_running(2));
    // Two of three still make a quorum.
    EXPECT_TRUE(put(1, key("k"), "while node2 was down"));
    EXPECT_EQ(get(3, key("k")), "while node2 was down");
    EXPECT_EQ(get(2, key("k")), std::nullopt);

    c.start_member(2);
    EXPECT_TRUE(itest::eventually([&] { return get(2, key("k")) == "while node2 was down"; }, kSettle));
}

TEST_F(ClusterTest, KilledLeaderIsReplaced) {
    Cluster &c = *cluster_;
    std::optional<int> first = c.leader();
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(put(*first, key("k"), "before"));

    c.stop_member(*first, "KILL");
    std::vector<int> rest;
    for (int i = 1; i <= c.nodes(); i++)
        if (i != *first) rest.push_back(i);
    std::optional<int> next;
    ASSERT_TRUE(itest::eventually(
        [&] {
            next = c.leader(rest);
            return next.has_value() && *next != *first;
        },
        kSettle));
    EXPECT_TRUE(put(rest[0], key("k"), "after"));
    EXPECT_EQ(get(rest[1], key("k")), "after");

    c.start_member(*first);
    EXPECT_TRUE(itest::eventually([&] { return get(*first, key("k")) == "after"; }, kSettle));
}

// ---------------------------------------------------------------- cleanup

class ClusterCleanupTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why = unavailable_reason();
        if (!why.empty()) GTEST_SKIP() << why;
    }
    static std::string name(const char *prefix) { return prefix + std::to_string(getpid()); }
};

TEST_F(ClusterCleanupTest, RemovesEverythingItMade) {
    const std::string n = name("ldd");
    std::vector<pid_t> pids;
    {
        Cluster c(3, n);
        // A process of the node's own, not a child of this test, and a cut.
        RunResult bg = itest::run({cluster_script(), "exec", n, "2", "/bin/sh", "-c", "setsid -f sleep 300 </dev/null >/dev/null 2>&1"}, Env(), Ms(5000));
        ASSERT_EQ(bg.exit_code, 0) << bg.err;
        c.partition(1);
        for (int i = 1; i <= c.nodes(); i++)
            for (pid_t p : pids_in(c, i)) pids.push_back(p);
        ASSERT_GE(pids.size(), 4u);  // three members and the sleeper
        ASSERT_FALSE(leftovers(n).empty());
    }
    EXPECT_EQ(leftovers(n, pids), "");
}

// A test process killed with kill -9 runs no destructor: its watchdog
// removes the cluster.
TEST_F(ClusterCleanupTest, KilledTestProcessLeavesNothing) {
    if (getenv("CLUSTER_HOLD_NAME") != nullptr) GTEST_SKIP() << "inside the held process";
    const std::string n = name("lde");
    Env env;
    env.set("CLUSTER_HOLD_NAME", n);
    char self[4096];
    ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(len, 0);
    self[len] = '\0';
    Child holder({self, "--gtest_filter=ClusterHold.*"}, env);
    ASSERT_TRUE(holder.wait_line("holding " + n, kSettle)) << holder.output();
    ASSERT_FALSE(leftovers(n).empty());
    holder.signal(SIGKILL);
    EXPECT_TRUE(itest::eventually([&] { return leftovers(n).empty(); }, kSettle)) << leftovers(n);
}

// Leftovers whose owner is gone are removed when the next cluster starts;
// a live owner's cluster stays.
TEST_F(ClusterCleanupTest, StartRemovesLeftoversOfDeadOwners) {
    const std::string dead = name("ldf"), live = name("ldg");
    // A pid that no process has now: one past the last possible.
    const std::string no_owner = "4194305";
    ASSERT_EQ(itest::run({cluster_script(), "create", dead, "2", no_owner}, Env(), Ms(10000)).exit_code, 0);
    ASSERT_EQ(itest::run({cluster_script(), "create", live, "1", std::to_string(getpid())}, Env(), Ms(10000)).exit_code, 0);
    ASSERT_FALSE(leftovers(dead).empty());
    {
        Cluster c(1, name("ldh"));
        EXPECT_EQ(leftovers(dead), "");
        EXPECT_FALSE(leftovers(live).empty());
    }
    ASSERT_EQ(itest::run({cluster_script(), "destroy", live}, Env(), Ms(10000)).exit_code, 0);
    EXPECT_EQ(leftovers(live), "");
}

// Run only as the child of KilledTestProcessLeavesNothing: builds a cluster
// and waits to be killed.
TEST(ClusterHold, HoldUntilKilled) {
    const char *n = getenv("CLUSTER_HOLD_NAME");
    if (n == nullptr) GTEST_SKIP() << "runs only as the held process of KilledTestProcessLeavesNothing";
    Cluster c(2, n);
    printf("holding %s\n", n);
    fflush(stdout);
    for (int i = 0; i < 600; i++) std::this_thread::sleep_for(Ms(100));
    FAIL() << "not killed within a minute";
}

}  // namespace
}  // namespace ctest
