// Private etcd servers for tests: each member runs on free loopback ports (or
// on addresses the caller chose, e.g. inside a network namespace) with its own
// data directory, and everything is removed when the object goes, even when
// the test fails. A member dies with the test process (PR_SET_PDEATHSIG).
//
//   testetcd::Member m;                       // one-member cluster on 127.0.0.1
//   ASSERT_TRUE(m.start()) << m.error();
//   setenv("SYSDB_URL", m.url().c_str(), 1);  // etcd://127.0.0.1:PORT
//
// Members of one cluster: give each the same initial_cluster and its own name
// and addresses (see Cluster). prefix runs etcd under another command, e.g.
// {"ip", "netns", "exec", "node1"}. TLS: Certs makes a CA, a server
// certificate for 127.0.0.1 and a client certificate (and a foreign CA's).
#ifndef TESTS_ETCD_ETCD_FIXTURE_H
#define TESTS_ETCD_ETCD_FIXTURE_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace testetcd {

// A TCP port free on 127.0.0.1 right now (the kernel's choice).
inline int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

// Runs argv to its end (bounded by seconds); answers the exit status, the
// output in *out.
inline int run(const std::vector<std::string> &argv, std::string *out = nullptr, int seconds = 10) {
    int pipefd[2];
    if (pipe2(pipefd, O_CLOEXEC) != 0) return -1;
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        dup2(pipefd[1], 1);
        dup2(pipefd[1], 2);
        std::vector<char *> args;
        for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        alarm(static_cast<unsigned>(seconds));
        execvp(args[0], args.data());
        _exit(127);
    }
    close(pipefd[1]);
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(pipefd[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    close(pipefd[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (out) *out = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A directory of its own under TMPDIR, removed with the object.
class TempDir {
public:
    explicit TempDir(const std::string &tag = "etcd") {
        const char *tmp = getenv("TMPDIR");
        std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/libdebug-" + tag + "-" +
                           std::to_string(getpid()) + "-XXXXXX";
        std::vector<char> b(tmpl.begin(), tmpl.end());
        b.push_back('\0');
        if (mkdtemp(b.data())) path_ = b.data();
    }
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

// Test certificates: ca.pem, server.pem/server-key.pem (127.0.0.1),
// client.pem/client-key.pem signed by the CA, and other-ca.pem with
// other-client.pem/other-client-key.pem signed by a CA the server does not
// trust.
class Certs {
public:
    bool make() {
        if (dir_.path().empty()) return false;
        const std::string d = dir_.path() + "/";
        auto ossl = [](std::vector<std::string> a) {
            a.insert(a.begin(), "openssl");
            std::string out;
            return run(a, &out, 30) == 0;
        };
        auto ca = [&](const std::string &name) {
            return ossl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                         "-nodes", "-days", "2", "-subj", "/CN=" + name, "-keyout",
                         d + name + "-key.pem", "-out", d + name + ".pem"});
        };
        auto leaf = [&](const std::string &name, const std::string &ca_name, bool server) {
            std::string ext = d + name + ".ext";
            FILE *f = fopen(ext.c_str(), "w");
            if (!f) return false;
            fprintf(f, "%s\n", server ? "subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth,clientAuth"
                                      : "extendedKeyUsage=clientAuth");
            fclose(f);
            return ossl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                         "-subj", "/CN=" + name, "-keyout", d + name + "-key.pem", "-out",
                         d + name + ".csr"}) &&
                   ossl({"x509", "-req", "-in", d + name + ".csr", "-CA", d + ca_name + ".pem",
                         "-CAkey", d + ca_name + "-key.pem", "-CAcreateserial", "-days", "2",
                         "-extfile", ext, "-out", d + name + ".pem"});
        };
        return ca("ca") && leaf("server", "ca", true) && leaf("client", "ca", false) &&
               ca("other-ca") && leaf("other-client", "other-ca", false);
    }
    std::string file(const std::string &name) const { return dir_.path() + "/" + name + ".pem"; }

private:
    TempDir dir_{"certs"};
};

struct Options {
    std::string name = "m0";
    std::string host = "127.0.0.1";
    int client_port = 0;  // 0: a free port
    int peer_port = 0;
    std::string initial_cluster;  // empty: this member alone
    std::vector<std::string> prefix;  // runs etcd under this command
    std::vector<std::string> extra;   // more etcd flags
    const Certs *tls = nullptr;       // client TLS with client certificates
};

class Member {
public:
    explicit Member(Options o = {}) : o_(std::move(o)) {
        if (o_.client_port == 0) o_.client_port = free_port();
        if (o_.peer_port == 0) o_.peer_port = free_port();
    }
    ~Member() { stop(); }
    Member(const Member &) = delete;
    Member &operator=(const Member &) = delete;

    std::string client_addr() const { return o_.host + ":" + std::to_string(o_.client_port); }
    std::string peer_url() const { return "http://" + o_.host + ":" + std::to_string(o_.peer_port); }
    std::string url() const { return "etcd://" + client_addr(); }
    const std::string &name() const { return o_.name; }
    const std::string &error() const { return error_; }
    const std::string &data_dir() const { return data_; }
    pid_t pid() const { return pid_; }

    // Starts (or restarts on the same data) and, when wait, waits until the
    // member serves (bounded).
    bool start(bool wait = true) {
        if (pid_ > 0) return true;
        if (dir_.path().empty()) return fail("no temporary directory");
        data_ = dir_.path() + "/data";
        const std::string scheme = o_.tls ? "https://" : "http://";
        const std::string client = scheme + client_addr();
        std::vector<std::string> a = o_.prefix;
        a.insert(a.end(), {"etcd", "--name", o_.name, "--data-dir", data_, "--unsafe-no-fsync",
                           "--listen-client-urls", client, "--advertise-client-urls", client,
                           "--listen-peer-urls", peer_url(), "--initial-advertise-peer-urls",
                           peer_url(), "--initial-cluster",
                           o_.initial_cluster.empty() ? o_.name + "=" + peer_url()
                                                      : o_.initial_cluster,
                           "--initial-cluster-token", "libdebug-" + std::to_string(getpid()),
                           "--logger", "zap", "--log-level", "error",
                           "--heartbeat-interval", "50", "--election-timeout", "500"});
        if (o_.tls)
            a.insert(a.end(), {"--cert-file", o_.tls->file("server"), "--key-file",
                               o_.tls->file("server-key"), "--trusted-ca-file", o_.tls->file("ca"),
                               "--client-cert-auth"});
        a.insert(a.end(), o_.extra.begin(), o_.extra.end());
        const std::string log = dir_.path() + "/log";
        pid_t parent = getpid();
        pid_ = fork();
        if (pid_ < 0) return fail("fork failed");
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) _exit(1);
            int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            if (fd >= 0) {
                dup2(fd, 1);
                dup2(fd, 2);
            }
            std::vector<char *> args;
            for (const std::string &s : a) args.push_back(const_cast<char *>(s.c_str()));
            args.push_back(nullptr);
            execvp(args[0], args.data());
            _exit(127);
        }
        return !wait || wait_ready();
    }

    // Waits until the member answers a health check (bounded).
    bool wait_ready(int seconds = 15) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < end) {
            int status = 0;
            if (pid_ > 0 && waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return fail("etcd exited at start: " + log_tail());
            }
            std::string out;
            if (ctl({"endpoint", "health"}, &out) == 0) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return fail("etcd did not become healthy: " + log_tail());
    }

    // Stops the member: SIGTERM, then SIGKILL after a bound. Keeps the data.
    void stop(int sig = SIGTERM) {
        if (pid_ <= 0) return;
        ::kill(pid_, sig);
        for (int i = 0; i < 100; ++i) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ::kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    void kill() { stop(SIGKILL); }
    // Pauses and resumes the member (a member that stops answering).
    void pause() { if (pid_ > 0) ::kill(pid_, SIGSTOP); }
    void resume() { if (pid_ > 0) ::kill(pid_, SIGCONT); }

    // Runs etcdctl against this member.
    int ctl(std::vector<std::string> args, std::string *out = nullptr) const {
        std::vector<std::string> a = o_.prefix;
        a.insert(a.end(), {"etcdctl", "--endpoints", client_addr(), "--dial-timeout", "2s",
                           "--command-timeout", "3s"});
        if (o_.tls)
            a.insert(a.end(), {"--cacert", o_.tls->file("ca"), "--cert", o_.tls->file("client"),
                               "--key", o_.tls->file("client-key")});
        a.insert(a.end(), args.begin(), args.end());
        setenv("ETCDCTL_API", "3", 1);
        return run(a, out);
    }

    // The store's current revision (0 on failure).
    long long revision() const {
        std::string out;
        if (ctl({"endpoint", "status", "-w", "json"}, &out) != 0) return 0;
        size_t at = out.find("\"revision\":");
        return at == std::string::npos ? 0 : atoll(out.c_str() + at + 11);
    }

private:
    bool fail(const std::string &why) {
        error_ = why;
        return false;
    }
    std::string log_tail() const {
        std::string out;
        run({"tail", "-c", "600", dir_.path() + "/log"}, &out);
        return out;
    }

    Options o_;
    TempDir dir_{"etcd"};
    std::string data_;
    std::string error_;
    pid_t pid_ = -1;
};

// n members of one cluster on loopback.
class Cluster {
public:
    explicit Cluster(int n) {
        std::vector<Options> opts(static_cast<size_t>(n));
        std::string initial;
        for (int i = 0; i < n; ++i) {
            Options &o = opts[static_cast<size_t>(i)];
            o.name = "m" + std::to_string(i);
            o.client_port = free_port();
            o.peer_port = free_port();
            if (!initial.empty()) initial += ",";
            initial += o.name + "=http://127.0.0.1:" + std::to_string(o.peer_port);
        }
        for (Options &o : opts) {
            o.initial_cluster = initial;
            members_.push_back(std::make_unique<Member>(o));
        }
    }
    bool start() {
        for (auto &m : members_)
            if (!m->start(false)) return false;
        for (auto &m : members_)
            if (!m->wait_ready()) return false;
        return true;
    }
    Member &at(size_t i) { return *members_[i]; }
    size_t size() const { return members_.size(); }
    std::string url() const {
        std::string u = "etcd://";
        for (size_t i = 0; i < members_.size(); ++i)
            u += (i ? "," : "") + members_[i]->client_addr();
        return u;
    }
    std::string error() const {
        for (auto &m : members_)
            if (!m->error().empty()) return m->name() + ": " + m->error();
        return "";
    }

private:
    std::vector<std::unique_ptr<Member>> members_;
};

}  // namespace testetcd

#endif
