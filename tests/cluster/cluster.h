// Several machines on this one: a cluster of nodes, each a network namespace
// on a bridge made for the cluster, with one member of one etcd cluster per
// node. scripts/cluster does the building (namespaces, links, addresses,
// members, partitions, removal); this class drives it for a test and starts
// the test's processes inside the nodes.
//
// Nothing outlives the cluster: the destructor removes every namespace,
// link, nftables table, process and directory of it, and a watchdog process
// does the same when the test process dies without running destructors
// (kill -9, a crash). The constructor first removes leftovers of clusters
// whose owner died, and of its own name.
#ifndef CLUSTER_CLUSTER_H
#define CLUSTER_CLUSTER_H

#include <sys/types.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "harness.h"

namespace ctest {

using itest::Child;
using itest::Env;
using itest::Ms;
using itest::RunResult;

// Empty when clusters can be built here, else why not (for GTEST_SKIP).
std::string unavailable_reason();

class Cluster {
public:
    // name: [a-z]{2,6}[0-9]{1,7}, unique on the machine (the default is
    // "ldc<pid>"). The members are started and the cluster is healthy when
    // this returns; on failure it throws, leaving nothing behind.
    explicit Cluster(int nodes = 3, const std::string &name = "");
    ~Cluster();
    // A view of a cluster that another process made and owns (for a
    // process that runs inside one of its nodes): nothing is built or
    // removed.
    static std::unique_ptr<Cluster> attach(const std::string &name);
    Cluster(const Cluster &) = delete;
    Cluster &operator=(const Cluster &) = delete;

    const std::string &name() const { return name_; }
    int nodes() const { return nodes_; }
    std::string dir() const;
    std::string node_dir(int i) const;
    std::string ns(int i) const;
    std::string address(int i) const;
    // SYSDB_URL of node i (its own member first).
    std::string url(int i) const;
    // Every member's client URL, comma-separated, for etcdctl.
    std::string endpoints() const;
    // The environment of a process on node i.
    Env env(int i) const;
    // A setting given to every process started on the nodes from now on.
    void set_env(const std::string &name, const std::string &value) { extra_env_[name] = value; }

    // argv run inside node i, with the node's environment (or env).
    std::vector<std::string> in_node(int i, const std::vector<std::string> &argv) const;
    RunResult run(int i, const std::vector<std::string> &argv, Ms timeout = Ms(10000)) const;
    // etcdctl inside node i against its own member (endpoints: all members).
    RunResult etcdctl(int i, const std::vector<std::string> &args, bool all_endpoints = false,
                      Ms timeout = Ms(10000)) const;
    // debugctl inside node i.
    RunResult debugctl(int i, const std::vector<std::string> &args, Ms timeout = Ms(10000)) const;
    // An example router process on node i, waited for until it says ready.
    std::unique_ptr<Child> start_daemon(int i, const std::string &program,
                                        const std::vector<std::string> &args = {}) const;

    // Faults. Each call returns once it took effect; all bounded.
    void partition(int i);
    void heal(int i);
    void stop_member(int i, const std::string &signal = "TERM");
    // Starts node i's member again on its data directory.
    void start_member(int i);
    // Waits until every member answers and one leads; false after timeout.
    bool wait_healthy(Ms timeout = Ms(10000)) const;
    // The node whose member leads, asked of the members given (all when
    // empty); nullopt when none answers or none leads.
    std::optional<int> leader(const std::vector<int> &ask = {}) const;
    // Whether node i's member is running.
    bool member_running(int i) const;

    // The last lines of each member's log, for a failure message.
    std::string member_logs(size_t lines = 15) const;

    // What the store holds below prefix, as etcdctl sees it: key -> value.
    std::vector<std::pair<std::string, std::string>> keys(int i, const std::string &prefix) const;

private:
    struct Attached {};
    Cluster(const std::string &name, Attached);
    std::string script(const std::vector<std::string> &args, Ms timeout = Ms(30000)) const;
    void start_watchdog();
    void stop_watchdog();

    std::string name_;
    int nodes_;
    std::string subnet_;
    pid_t watchdog_ = -1;
    int watchdog_fd_ = -1;
    bool owner_ = true;
    std::map<std::string, std::string> extra_env_;
};

// Absolute path of scripts/cluster and of the build's programs.
std::string cluster_script();
std::string ip_program();

}  // namespace ctest

#endif
