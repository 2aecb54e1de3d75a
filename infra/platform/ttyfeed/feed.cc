// The terminal feed between nodes over gRPC: the monitor's server and the
// router's client, behind the plain interface of tty_feed.h.
//
// A router sends a terminal's lines in batches, one call per batch with a
// deadline of its own, rather than on one endless stream: each batch then
// has a bounded wait, a stalled monitor shows as a deadline (its lines are
// counted as dropped by the sender) instead of a writer blocked for ever,
// and the order of a process's lines is kept because one thread sends them
// one batch after the other on one channel.
//
// TLS: with the same settings as the etcd store's client (SYSDB_TLS_CA,
// SYSDB_TLS_CERT, SYSDB_TLS_KEY, PEM files): with a CA the monitor serves
// TLS only and requires a client certificate signed by that CA, and routers
// present theirs.
#include "tty_feed.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <grpcpp/grpcpp.h>

#include "platform/tty_monitor.h"
#include "tty_feed.grpc.pb.h"

namespace {

using platform::ttyfeed::Ack;
using platform::ttyfeed::Batch;
using platform::ttyfeed::TtyFeed;

constexpr int kMaxBatch = 4096;                  // messages in one call
constexpr size_t kMaxMessage = 64 + 64 + 64 + 16 + TTY_MONITOR_TEXT_MAX;  // one wire message, at most
constexpr int kMaxCallBytes = 8 << 20;

void say(char *why, size_t size, const std::string &text) {
    if (why != nullptr && size > 0) snprintf(why, size, "%s", text.c_str());
}

bool read_pem(const char *setting, std::string *out, std::string *why) {
    const char *path = getenv(setting);
    if (path == nullptr || path[0] == '\0') return true;
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    if (!in.good() && !in.eof()) {
        *why = std::string(setting) + ": cannot read " + path;
        return false;
    }
    *out = ss.str();
    if (out->empty()) {
        *why = std::string(setting) + ": " + path + " is empty or unreadable";
        return false;
    }
    return true;
}

struct Tls {
    bool on = false;
    std::string ca, cert, key;
};

bool tls_settings(Tls *t, std::string *why) {
    if (!read_pem("SYSDB_TLS_CA", &t->ca, why) || !read_pem("SYSDB_TLS_CERT", &t->cert, why) ||
        !read_pem("SYSDB_TLS_KEY", &t->key, why))
        return false;
    if (t->cert.empty() != t->key.empty()) {
        *why = "SYSDB_TLS_CERT and SYSDB_TLS_KEY go together";
        return false;
    }
    if (!t->cert.empty() && t->ca.empty()) {
        *why = "SYSDB_TLS_CERT needs SYSDB_TLS_CA";
        return false;
    }
    t->on = !t->ca.empty();
    return true;
}

int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// ---------------------------------------------------------------- server

class Service final : public TtyFeed::Service {
public:
    Service(std::string tty, int fd) : tty_(std::move(tty)), fd_(fd) {}

    grpc::Status Push(grpc::ServerContext *ctx, const Batch *batch, Ack *ack) override {
        if (batch->tty() != tty_)
            return grpc::Status(grpc::StatusCode::NOT_FOUND, "this monitor is not the terminal's");
        if (batch->messages_size() > kMaxBatch)
            return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "batch too long");
        for (const std::string &m : batch->messages())
            if (m.empty() || m.size() > kMaxMessage)
                return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "message of a bad size");
        // The monitor's own socket buffer decides: what does not fit by the
        // caller's deadline (or soon) is not taken, and its sender counts it.
        int64_t until = now_ms() + 200;
        auto deadline = ctx->deadline();
        if (deadline != std::chrono::system_clock::time_point::max()) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::system_clock::now()).count();
            if (left - 50 < 200) until = now_ms() + (left > 100 ? left - 50 : 0);
        }
        uint32_t taken = 0;
        for (const std::string &m : batch->messages()) {
            if (!deliver(m, until)) break;
            taken++;
        }
        ack->set_accepted(taken);
        return grpc::Status::OK;
    }

private:
    bool deliver(const std::string &m, int64_t until) {
        for (;;) {
            if (send(fd_, m.data(), m.size(), MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) return true;
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOBUFS) return false;
            int64_t left = until - now_ms();
            if (left <= 0) return false;
            pollfd p{fd_, POLLOUT, 0};
            poll(&p, 1, static_cast<int>(left));
        }
    }

    std::string tty_;
    int fd_;
};

struct Server {
    std::unique_ptr<Service> service;
    std::unique_ptr<grpc::Server> server;
};

void *serve(const char *tty, const char *listen, int deliver_fd, char *bound, size_t bound_size, char *why,
            size_t why_size) {
    Tls tls;
    std::string err;
    if (!tls_settings(&tls, &err)) {
        say(why, why_size, err);
        return nullptr;
    }
    std::shared_ptr<grpc::ServerCredentials> creds;
    if (tls.on) {
        if (tls.cert.empty()) {
            say(why, why_size, "a monitor serving TLS needs SYSDB_TLS_CERT and SYSDB_TLS_KEY");
            return nullptr;
        }
        grpc::SslServerCredentialsOptions o(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
        o.pem_root_certs = tls.ca;
        o.pem_key_cert_pairs.push_back({tls.key, tls.cert});
        creds = grpc::SslServerCredentials(o);
    } else {
        creds = grpc::InsecureServerCredentials();
    }
    auto s = std::make_unique<Server>();
    s->service = std::make_unique<Service>(tty, deliver_fd);
    std::string addr(listen);
    size_t colon = addr.rfind(':');
    if (colon == std::string::npos) {
        say(why, why_size, "listen address \"" + addr + "\" is not host:port");
        return nullptr;
    }
    int port = 0;
    grpc::ServerBuilder b;
    b.AddListeningPort(addr, creds, &port);
    b.RegisterService(s->service.get());
    b.SetMaxReceiveMessageSize(kMaxCallBytes);
    b.SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::MAX_POLLERS, 2);
    s->server = b.BuildAndStart();
    if (!s->server || port == 0) {
        say(why, why_size, "cannot listen at " + addr);
        return nullptr;
    }
    snprintf(bound, bound_size, "%s:%d", addr.substr(0, colon).c_str(), port);
    return s.release();
}

void stop(void *p) {
    auto *s = static_cast<Server *>(p);
    if (s == nullptr) return;
    s->server->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(500));
    s->server->Wait();
    delete s;
}

// ---------------------------------------------------------------- client

struct Client {
    std::shared_ptr<grpc::Channel> channel;
    std::unique_ptr<TtyFeed::Stub> stub;
};

void *open(const char *addr, char *why, size_t why_size) {
    Tls tls;
    std::string err;
    if (!tls_settings(&tls, &err)) {
        say(why, why_size, err);
        return nullptr;
    }
    std::shared_ptr<grpc::ChannelCredentials> creds = grpc::InsecureChannelCredentials();
    if (tls.on) {
        grpc::SslCredentialsOptions o;
        o.pem_root_certs = tls.ca;
        o.pem_private_key = tls.key;
        o.pem_cert_chain = tls.cert;
        creds = grpc::SslCredentials(o);
    }
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 100);
    args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 100);
    args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 1000);
    args.SetMaxReceiveMessageSize(1 << 20);
    auto c = std::make_unique<Client>();
    c->channel = grpc::CreateCustomChannel(addr, creds, args);
    if (!c->channel) {
        say(why, why_size, std::string("no channel to ") + addr);
        return nullptr;
    }
    c->stub = TtyFeed::NewStub(c->channel);
    return c.release();
}

std::string one_line(std::string s) {
    for (char &ch : s)
        if (ch == '\n' || ch == '\r') ch = ' ';
    if (s.size() > 200) s.resize(200);
    return s;
}

int64_t push(void *p, const char *tty, const char *const *msgs, const uint32_t *lens, size_t n, int deadline_ms,
             char *why, size_t why_size) {
    auto *c = static_cast<Client *>(p);
    Batch batch;
    batch.set_tty(tty);
    for (size_t i = 0; i < n; i++) batch.add_messages(msgs[i], lens[i]);
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(deadline_ms));
    Ack ack;
    grpc::Status st = c->stub->Push(&ctx, batch, &ack);
    if (!st.ok()) {
        say(why, why_size, one_line(st.error_message().empty() ? "call failed" : st.error_message()));
        return -1;
    }
    return ack.accepted() <= n ? static_cast<int64_t>(ack.accepted()) : static_cast<int64_t>(n);
}

void close_client(void *p) { delete static_cast<Client *>(p); }

const ttyfeed_ops kOps = {kTtyFeedVersion, serve, stop, open, push, close_client};

}  // namespace

extern "C" __attribute__((visibility("default"))) const ttyfeed_ops *platform_ttyfeed_ops(void) { return &kOps; }
