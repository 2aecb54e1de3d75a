/*
 * Builds and drives a throwaway etcd cluster for tests, with one network namespace per node. The
 * heavy work is done by an external shell script that the methods call with a verb, the cluster's
 * name and a node number counted from 1; state is shared with it through files under the cluster's
 * directory. Commands and daemons run inside a node by prefixing them with "ip netns exec" and
 * giving them that node's environment. An owning object removes the cluster in its destructor,
 * with a watchdog process as backup if the test process dies, while an attached one leaves it
 * alone.
 */
#include "cluster.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace ctest {
namespace {

// Returns the first path this process may execute, or an empty string, which callers test as "not
// installed".
std::string first_existing(std::initializer_list<const char *> paths) {
    for (const char *p : paths)
        if (access(p, X_OK) == 0) return p;
    return "";
}

// Decodes standard base64 (etcdctl's JSON output); stops at the first
// character outside the alphabet.
std::string unbase64(const std::string &in) {
    static const std::string abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    uint32_t acc = 0;
    int bits = 0;
    for (char c : in) {
        size_t v = abc.find(c);
        if (v == std::string::npos) break;
        // Bits already emitted are never masked off; they drift upwards and out of the 32-bit
        // value, and the 0xff below hides them.
        acc = (acc << 6) | uint32_t(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(char((acc >> bits) & 0xff));
        }
    }
    return out;
}

// The string values of "field":"..." in order of appearance.
std::vector<std::string> json_strings(const std::string &json, const std::string &field) {
    std::vector<std::string> out;
    const std::string key = "\"" + field + "\":\"";
    for (size_t at = json.find(key); at != std::string::npos; at = json.find(key, at)) {
        at += key.size();
        size_t end = json.find('"', at);
        if (end == std::string::npos) break;
        out.push_back(json.substr(at, end - at));
        at = end;
    }
    return out;
}

}  // namespace

std::string cluster_script() { return CLUSTER_SCRIPT; }

std::string ip_program() { return first_existing({"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}); }

// An empty string means the cluster can be used; otherwise the text says why not. The cheap checks
// come first, and the trial "netns list" runs only once an ip program is known to exist.
std::string unavailable_reason() {
    if (geteuid() != 0) return "the cluster tests need root (network namespaces, links, nftables)";
    if (ip_program().empty()) return "no ip program (iproute2)";
    RunResult r = itest::run({ip_program(), "netns", "list"}, Env(), Ms(5000));
    if (r.exit_code != 0) return "ip netns is unavailable here: " + r.err;
    return "";
}

Cluster::Cluster(int nodes, const std::string &name)
    : name_(name.empty() ? "ldc" + std::to_string(getpid()) : name), nodes_(nodes) {
    // Leftovers of killed runs, and anything of our own name.
    script({"reap"});
    script({"destroy", name_});
    // Started before "create", so a test process that dies halfway through the setup still leaves
    // someone to remove what exists.
    start_watchdog();
    try {
        script({"create", name_, std::to_string(nodes_), std::to_string(getpid())});
        std::ifstream in(dir() + "/subnet");
        std::getline(in, subnet_);
        for (int i = 1; i <= nodes_; i++) script({"etcd-start", name_, std::to_string(i), "new"});
        if (!wait_healthy(Ms(15000))) throw std::runtime_error("cluster " + name_ + " did not become healthy");
    } catch (...) {
        // The destructor does not run for an object whose constructor threw, so the removal has to
        // happen here. The watchdog is dismissed only after "destroy" has returned, which keeps it
        // armed until then.
        script({"destroy", name_});
        stop_watchdog();
        throw;
    }
}

// Takes the node count and subnet from the files of a running cluster, and throws if either is
// missing or empty. With owner_ false the destructor removes nothing, and no watchdog is started.
Cluster::Cluster(const std::string &name, Attached) : name_(name), nodes_(0), owner_(false) {
    std::ifstream nodes(dir() + "/nodes"), subnet(dir() + "/subnet");
    if (!(nodes >> nodes_) || !std::getline(subnet, subnet_) || subnet_.empty())
        throw std::runtime_error("no cluster " + name + " at " + dir());
}

std::unique_ptr<Cluster> Cluster::attach(const std::string &name) {
    return std::unique_ptr<Cluster>(new Cluster(name, Attached{}));
}

Cluster::~Cluster() {
    if (!owner_) return;
    try {
        script({"destroy", name_});
    } catch (...) {
        // The watchdog still removes it: it runs destroy when not told "done".
        close(watchdog_fd_);
        watchdog_fd_ = -1;
        return;
    }
    stop_watchdog();
}

// A process of its own that removes the cluster once our end of its pipe
// closes without a "done" first: the test process died.
void Cluster::start_watchdog() {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error(std::string("pipe: ") + strerror(errno));
    // Only this process holds the writing end; children never inherit it.
    fcntl(fds[1], F_SETFD, FD_CLOEXEC);
    // Arguments after the -c text become $0 and $1, here the script's path and the cluster's name,
    // so neither needs quoting inside the command. At end of file without input, line stays empty
    // and the "destroy" branch runs.
    const std::string cmd = "read -r line; [ \"$line\" = done ] || exec \"$0\" destroy \"$1\" >/dev/null 2>&1";
    std::vector<std::string> argv_s = {"/bin/bash", "-c", cmd, cluster_script(), name_};
    std::vector<char *> argv;
    // The pointers refer into argv_s, which must stay unchanged from here to execv. All of it is
    // built before fork, so the child allocates nothing.
    for (std::string &s : argv_s) argv.push_back(s.data());
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error(std::string("fork: ") + strerror(errno));
    if (pid == 0) {
        setsid();  // outlives the test's process group being killed
        dup2(fds[0], STDIN_FILENO);
        int devnull = open("/dev/null", O_WRONLY);
        if (devnull >= 0) {
            dup2(devnull, STDOUT_FILENO);
            dup2(devnull, STDERR_FILENO);
        }
        // A signal mask survives fork and exec; without this reset the watchdog would keep any
        // signals the calling thread had blocked.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(fds[0]);
    watchdog_ = pid;
    watchdog_fd_ = fds[1];
}

void Cluster::stop_watchdog() {
    if (watchdog_fd_ >= 0) {
        static const char done[] = "done\n";
        // The size leaves out the terminating NUL. The line must be written before the close,
        // since a bare close tells the watchdog to destroy the cluster.
        ssize_t n = write(watchdog_fd_, done, sizeof done - 1);
        (void)n;
        close(watchdog_fd_);
        watchdog_fd_ = -1;
    }
    if (watchdog_ > 0) {
        int status = 0;
        // Reaps the watchdog so that no zombie stays behind; it exits by itself after reading
        // "done".
        waitpid(watchdog_, &status, 0);
        watchdog_ = -1;
    }
}

// Runs one verb of the cluster script and returns its standard output. args must not be empty,
// because the error text names args[0]; any non-zero exit becomes an exception carrying both
// output streams.
std::string Cluster::script(const std::vector<std::string> &args, Ms timeout) const {
    std::vector<std::string> argv = {cluster_script()};
    argv.insert(argv.end(), args.begin(), args.end());
    Env env;
    env.set("CLUSTER_BIN_DIR", itest::bin(""));
    RunResult r = itest::run(argv, env, timeout);
    if (r.exit_code != 0)
        throw std::runtime_error("scripts/cluster " + args[0] + " failed (" + std::to_string(r.exit_code) +
                                 "): " + r.err + r.out);
    return r.out;
}

// CLUSTER_ROOT is used as it stands; without it the base is "libdebug-cluster" under TMPDIR, or
// under /tmp when that is unset too.
std::string Cluster::dir() const {
    const char *root = getenv("CLUSTER_ROOT");
    const char *tmp = getenv("TMPDIR");
    std::string base = root != nullptr ? root : std::string(tmp != nullptr ? tmp : "/tmp") + "/libdebug-cluster";
    return base + "/" + name_;
}

std::string Cluster::node_dir(int i) const { return dir() + "/node" + std::to_string(i); }
std::string Cluster::ns(int i) const { return name_ + "-node" + std::to_string(i); }
std::string Cluster::address(int i) const { return subnet_ + "." + std::to_string(i); }

// Node i's own member comes first and the others follow as alternatives: with three nodes, url(2)
// lists 2, 1, 3.
std::string Cluster::url(int i) const {
    std::string u = "etcd://" + address(i) + ":2379";
    for (int j = 1; j <= nodes_; j++)
        if (j != i) u += "," + address(j) + ":2379";
    return u;
}

std::string Cluster::endpoints() const {
    std::string e;
    for (int j = 1; j <= nodes_; j++) e += (e.empty() ? "" : ",") + ("http://" + address(j) + ":2379");
    return e;
}

Env Cluster::env(int i) const {
    Env e;
    // Removes settings the test's own environment might carry, so that they do not leak into the
    // node's processes.
    for (const char *v : {"DEBUG_TTY", "PLATFORM_TTY_DIR", "SYSMGR_JOB_ID", "SYSMGR_RESPAWN_COUNT", "PLATFORM_TYPE",
                          "NO_DLLMAIN", "SYSDB_PRESENCE_FILE", "PLATFORM_DEBUG_LOG_MAX", "ETCDCTL_ENDPOINTS"})
        e.unset(v);
    e.set("SYSDB_URL", url(i));
    e.set("PLATFORM_NODE", "node" + std::to_string(i));
    e.set("PLATFORM_RUNTIME_DIR", node_dir(i) + "/run");
    e.set("PLATFORM_LOG", "file:" + node_dir(i) + "/platform.log");
    e.set("ETCDCTL_API", "3");
    // Applied last, so an extra setting replaces a default of the same name.
    for (const auto &[k, v] : extra_env_) e.set(k, v);
    return e;
}

std::vector<std::string> Cluster::in_node(int i, const std::vector<std::string> &argv) const {
    std::vector<std::string> out = {ip_program(), "netns", "exec", ns(i)};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}

RunResult Cluster::run(int i, const std::vector<std::string> &argv, Ms timeout) const {
    return itest::run(in_node(i, argv), env(i), timeout);
}

RunResult Cluster::etcdctl(int i, const std::vector<std::string> &args, bool all_endpoints, Ms timeout) const {
    std::vector<std::string> argv = {"/usr/bin/etcdctl", "--endpoints",
                                     all_endpoints ? endpoints() : "http://" + address(i) + ":2379",
                                     "--dial-timeout", "1s", "--command-timeout", "2s"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(i, argv, timeout);
}

RunResult Cluster::debugctl(int i, const std::vector<std::string> &args, Ms timeout) const {
    std::vector<std::string> argv = {itest::bin("debugctl")};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(i, argv, timeout);
}

// Returns only once the program has printed its "ready pid" line, so callers can use the daemon at
// once; after 10 s without it, the output so far goes into the exception.
std::unique_ptr<Child> Cluster::start_daemon(int i, const std::string &program,
                                             const std::vector<std::string> &args) const {
    std::vector<std::string> argv = {itest::bin(program)};
    argv.insert(argv.end(), args.begin(), args.end());
    auto c = std::make_unique<Child>(in_node(i, argv), env(i));
    if (!c->wait_line(program + " ready pid", Ms(10000)))
        throw std::runtime_error(program + " on node" + std::to_string(i) + " not ready: " + c->output());
    return c;
}

void Cluster::partition(int i) { script({"partition", name_, std::to_string(i)}); }
void Cluster::heal(int i) { script({"heal", name_, std::to_string(i)}); }
void Cluster::stop_member(int i, const std::string &signal) { script({"etcd-stop", name_, std::to_string(i), signal}); }
// Passes "existing" where the constructor passes "new", as the member returns to a cluster that
// has already been formed.
void Cluster::start_member(int i) { script({"etcd-start", name_, std::to_string(i), "existing"}); }

bool Cluster::member_running(int i) const {
    std::ifstream in(node_dir(i) + "/etcd.pid");
    pid_t pid = 0;
    // Signal 0 delivers nothing and only tests that the process exists. The pid must be above 0,
    // because kill would take 0 as the caller's whole process group.
    return (in >> pid) && pid > 0 && kill(pid, 0) == 0;
}

// Healthy means that each member answers for itself, asked through its own endpoint, and that a
// leader can be named. One failure ends the round and the whole check is tried again until the
// timeout.
bool Cluster::wait_healthy(Ms timeout) const {
    return itest::eventually(
        [&] {
            for (int j = 1; j <= nodes_; j++)
                if (etcdctl(j, {"endpoint", "health"}, false, Ms(5000)).exit_code != 0) return false;
            return leader().has_value();
        },
        timeout);
}

// Asks the given nodes in turn, or all of them when the list is empty, and returns the first
// usable answer as a node number. A node that is down, fails or knows no leader is skipped. Asking
// only one side of a partition gives that side's view.
std::optional<int> Cluster::leader(const std::vector<int> &ask) const {
    std::vector<int> nodes = ask;
    if (nodes.empty())
        for (int j = 1; j <= nodes_; j++) nodes.push_back(j);
    for (int j : nodes) {
        if (!member_running(j)) continue;
        RunResult r = etcdctl(j, {"endpoint", "status", "-w", "json"}, false, Ms(5000));
        if (r.exit_code != 0) continue;
        // "member_id":N ... "leader":N: the leader's id, then which member has it.
        auto number_after = [&](const std::string &key) -> std::string {
            size_t at = r.out.find("\"" + key + "\":");
            if (at == std::string::npos) return "";
            // Skips the key, its two quotes and the colon: 6 + 3 = 9 characters for "leader".
            at += key.size() + 3;
            size_t end = r.out.find_first_not_of("0123456789", at);
            return r.out.substr(at, end - at);
        };
        const std::string lead = number_after("leader");
        // A leader id of 0 means this member currently knows of none. Ids stay text throughout, so
        // their 64-bit range never has to fit a number type.
        if (lead.empty() || lead == "0") continue;
        RunResult members = etcdctl(j, {"member", "list", "-w", "json"}, false, Ms(5000));
        if (members.exit_code != 0) continue;
        // Member records: "ID":N,"name":"nodeK".
        const std::string key = "\"ID\":" + lead + ",\"name\":\"node";
        size_t at = members.out.find(key);
        if (at == std::string::npos) continue;
        // The text goes on after the number, as in 2","peerURLs", and stoi stops at the first
        // character that is not a digit.
        return std::stoi(members.out.substr(at + key.size()));
    }
    return std::nullopt;
}

std::string Cluster::member_logs(size_t lines) const {
    std::string out;
    for (int j = 1; j <= nodes_; j++) {
        std::ifstream in(node_dir(j) + "/etcd.log");
        std::vector<std::string> all;
        for (std::string l; std::getline(in, l);) all.push_back(l);
        out += "-- node" + std::to_string(j) + " etcd.log\n";
        // Comparing before subtracting keeps the unsigned difference from wrapping: 120 lines with
        // a limit of 50 start at 70, while 30 lines start at 0.
        for (size_t k = all.size() > lines ? all.size() - lines : 0; k < all.size(); k++) out += all[k] + "\n";
    }
    return out;
}

// Reads the keys under prefix through node i. etcdctl prints keys and values in base64, so both
// lists are decoded and paired by position.
std::vector<std::pair<std::string, std::string>> Cluster::keys(int i, const std::string &prefix) const {
    RunResult r = etcdctl(i, {"get", "--prefix", prefix, "-w", "json"});
    if (r.exit_code != 0) throw std::runtime_error("etcdctl get: " + r.err);
    std::vector<std::string> ks = json_strings(r.out, "key"), vs = json_strings(r.out, "value");
    std::vector<std::pair<std::string, std::string>> out;
    for (size_t k = 0; k < ks.size() && k < vs.size(); k++) out.emplace_back(unbase64(ks[k]), unbase64(vs[k]));
    return out;
}

}  // namespace ctest
