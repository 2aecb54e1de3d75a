// debugctl against an etcd store: settings made and removed, shown, and the
// store's faults named, exactly as against the machine's SQLite store.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "etcd/etcd_fixture.h"

namespace {

struct Ran {
    int status;
    std::string out;
};

// Runs the real binary as a child process. It inherits this process's environment, which is how a
// test hands it SYSDB_URL.
Ran debugctl(const std::vector<std::string> &args) {
    std::vector<std::string> a{DEBUGCTL_BIN};
    a.insert(a.end(), args.begin(), args.end());
    Ran r;
    r.status = testetcd::run(a, &r.out, 30);
    return r;
}

class EtcdDebugctl : public ::testing::Test {
protected:
    // The environment is shared by the whole test process and its children. SYSDB_URL is removed
    // so that a value from the caller's shell cannot stand in for --store, and the runtime
    // directory is a private one.
    void SetUp() override {
        ASSERT_TRUE(member_.start()) << member_.error();
        unsetenv("SYSDB_URL");
        setenv("SYSDB_DEADLINE_MS", "10000", 1);  // sanitizer builds connect slowly
        setenv("PLATFORM_RUNTIME_DIR", dir_.path().c_str(), 1);
    }
    // Asks the member directly, past debugctl and the store code, so that a mistake they share
    // cannot hide itself.
    std::string keys() {
        std::string out;
        member_.ctl({"get", "--prefix", "/", "--keys-only"}, &out);
        return out;
    }
    testetcd::Member member_;
    testetcd::TempDir dir_{"debugctl"};
};

TEST_F(EtcdDebugctl, DebugShowUndebugWorkOnTheStoreNamed) {
    const std::string item = "/debug/&&/LR/__TTY__vty0/__RACK__0/ipv4/ospf/adjacency/1";
    // No process runs here to offer the flag.
    Ran r = debugctl({"--store", member_.url(), "debug", "ipv4/ospf/adjacency", "--tty", "vty0", "--force"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(keys().find(item), std::string::npos) << keys();
    // SYSDB_URL chooses the store the same way.
    setenv("SYSDB_URL", member_.url().c_str(), 1);
    r = debugctl({"show"});
    // Removed at once, so that the steps below reach the member through --store alone.
    unsetenv("SYSDB_URL");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("terminal vty0"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("debug ipv4/ospf/adjacency"), std::string::npos) << r.out;
    r = debugctl({"--store", member_.url(), "undebug", "ipv4/ospf/adjacency", "--tty", "vty0"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(keys().find(item), std::string::npos) << keys();
    r = debugctl({"--store", member_.url(), "undebug", "ipv4/ospf/adjacency", "--tty", "vty0"});
    EXPECT_EQ(r.status, 1) << r.out;  // nothing to remove
}

TEST_F(EtcdDebugctl, StoreFaultsAreOneClearErrorAndWriteNothing) {
    // A port nobody listens on, so that connecting to it fails.
    const std::string dead = "127.0.0.1:" + std::to_string(testetcd::free_port());
    // The first two and the last are refused while the URL is read, the third only on connecting.
    // The last one lists the live member first: one bad entry refuses the whole list, and nothing
    // may be written to the good one.
    struct Case {
        std::string url, cause;
    } cases[] = {
        {"etcd://nohost", "has no port"},
        {"etcd:127.0.0.1:2379", "etcd://HOST:PORT"},
        {"etcd://" + dead, "unreachable"},
        {"etcd://" + member_.client_addr() + ",bad:port", "bad port"},
    };
    for (const Case &c : cases) {
        auto t0 = std::chrono::steady_clock::now();
        Ran r = debugctl({"--store", c.url, "debug", "ipv4/ospf/adjacency", "--tty", "vty0", "--force"});
        EXPECT_EQ(r.status, 1) << c.url << ": " << r.out;
        EXPECT_NE(r.out.find(c.cause), std::string::npos) << c.url << ": " << r.out;
        // Leaves room above the 10 s deadline set in SetUp, so a slow failure passes but a hang
        // does not.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(15)) << c.url;
    }
    // The live member must hold no setting after all four failures.
    EXPECT_EQ(keys().find("/debug/"), std::string::npos) << keys();
    Ran r = debugctl({"--store", "", "show"});
    EXPECT_EQ(r.status, 2) << r.out;
}

}  // namespace
