/*
 * Runs unary calls against a list of etcd endpoints and sorts what goes wrong into faults. call
 * starts at the preferred endpoint, lets verify probe one that is not yet verified, and then runs
 * the caller's function with a fresh context. On failure, the fault that classify finds decides
 * whether the next endpoint is asked. The first cluster id seen, kept under cluster_mu_, is the
 * one that later replies must match. The atomic flags of each peer carry what was learnt from one
 * call to the next, and an empty CallError means success.
 */
#include "rpc.h"

#include <stdio.h>

#include <algorithm>

namespace sysdb::etcd {
namespace {

bool contains(const std::string &s, const char *needle) {
    return s.find(needle) != std::string::npos;
}

// Without a client certificate the key and chain are empty strings, and only the server proves its
// identity.
std::shared_ptr<grpc::ChannelCredentials> credentials(const Config &cfg) {
    if (!cfg.tls) return grpc::InsecureChannelCredentials();
    grpc::SslCredentialsOptions o;
    o.pem_root_certs = cfg.ca_pem;
    o.pem_private_key = cfg.key_pem;
    o.pem_cert_chain = cfg.cert_pem;
    return grpc::SslCredentials(o);
}

}  // namespace

// The server's message ends up inside a one-sentence cause, so line breaks become blanks and the
// length is held to 300 bytes.
std::string status_text(const grpc::Status &st) {
    std::string m = st.error_message();
    for (char &c : m)
        if (c == '\n' || c == '\r') c = ' ';
    if (m.size() > 300) m.resize(300);
    return m;
}

Peers::Peers(const Config &cfg) : timeout_ms_(cfg.timeout_ms), tls_(cfg.tls) {
    auto creds = credentials(cfg);
    for (const Endpoint &ep : cfg.endpoints) {
        grpc::ChannelArguments args;
        // A member that comes back is found again quickly, not after
        // gRPC's default back-off of up to two minutes.
        args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 100);
        args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 1000);
        // gRPC's bound of one connection attempt (handshakes included): a
        // whole call deadline, so that a slow TLS handshake is not a failure.
        args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, static_cast<int>(std::max<uint32_t>(cfg.timeout_ms, 1000)));
        // 64 MiB in place of gRPC's default of 4 MiB, which a reply with many items could exceed.
        args.SetInt(GRPC_ARG_MAX_RECEIVE_MESSAGE_LENGTH, 64 << 20);
        // Each endpoint is its own channel: the store picks among them.
        args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
        auto ch = grpc::CreateCustomChannel(ep.target(), creds, args);
        peers_.push_back(std::make_unique<Peer>(ep, std::move(ch)));
    }
}

// The deadline is a point in time, so a context has to be prepared right before its call, and gRPC
// does not allow a context to serve two calls. The hasleader entry asks an etcd member to refuse
// the request when it has no leader.
void Peers::prepare(grpc::ClientContext *ctx, bool leader_only) const {
    ctx->set_deadline(std::chrono::system_clock::now() + timeout());
    if (leader_only) ctx->AddMetadata("hasleader", "true");
}

// gRPC has no status code for a failed TLS handshake, and etcd's own errors come under several
// codes, so part of the sorting rests on words in the message. The order of the tests matters: the
// TLS cases are tried before the plain outage, which takes what is left.
CallError Peers::classify(size_t i, const grpc::Status &st) const {
    CallError e;
    const std::string target = peers_[i]->endpoint.target();
    const std::string text = status_text(st);
    const std::string lower = [&] {
        std::string l = text;
        // tolower is undefined for negative values other than EOF, which a plain char above 0x7f
        // can be.
        for (char &c : l) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        return l;
    }();
    switch (st.error_code()) {
    case grpc::StatusCode::OK:
        return e;
    case grpc::StatusCode::DEADLINE_EXCEEDED:
        e.fault = Fault::kOutage;
        e.why = "etcd endpoint " + target + " did not answer within " +
                std::to_string(timeout_ms_) + " ms";
        return e;
    case grpc::StatusCode::UNAVAILABLE:
    case grpc::StatusCode::CANCELLED:
        // gRPC names a TCP connect that timed out "tcp handshaker shutdown":
        // an unreachable endpoint (a cut-off node), not a refused certificate.
        if (tls_ && !contains(lower, "tcp handshaker") &&
            (contains(lower, "ssl") || contains(lower, "handshake") || contains(lower, "certificate") ||
             contains(lower, "tls"))) {
            e.fault = Fault::kTls;
            e.why = "etcd endpoint " + target + ": the TLS handshake failed (certificate refused): " +
                    text;
        } else if (tls_ && !peers_[i]->answered.load() && !contains(lower, "connection refused") &&
                   !contains(lower, "failed to connect to remote host") &&
                   !contains(lower, "unreachable") && !contains(lower, "no route") &&
                   !contains(lower, "deadline") && !contains(lower, "resolve")) {
            // With TLS 1.3 a server refuses a client certificate after the
            // handshake: the session ends at its first read.
            e.fault = Fault::kTls;
            // Applies only while the answered flag is unset. Once an endpoint has replied, its
            // certificate exchange has worked, and the same message counts as an outage.
            e.why = "etcd endpoint " + target +
                    " ended the TLS session before answering (certificate refused): " + text;
        } else {
            e.fault = Fault::kOutage;
            e.why = "etcd endpoint " + target + " is unreachable: " + text;
        }
        return e;
    case grpc::StatusCode::UNIMPLEMENTED:
        e.fault = Fault::kNotEtcd;
        e.why = "endpoint " + target + " does not serve the etcd v3 API: " + text;
        return e;
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
        e.fault = Fault::kTooLarge;
        e.why = "etcd endpoint " + target + " refused the request as too large: " + text;
        return e;
    default:
        // A message with "too large" ends the call, since another member would be sent the same
        // request, while one with "no leader" becomes an outage and lets call go on to the next
        // endpoint.
        if (contains(lower, "too large")) {
            e.fault = Fault::kTooLarge;
            e.why = "etcd endpoint " + target + " refused the request as too large: " + text;
        } else if (contains(lower, "no leader") || contains(lower, "leader changed") ||
                   contains(lower, "timed out") || contains(lower, "stopped")) {
            e.fault = Fault::kOutage;
            e.why = "etcd endpoint " + target + " cannot serve now: " + text;
        } else {
            e.fault = Fault::kRefused;
            e.why = "etcd endpoint " + target + " refused the request: " + text;
        }
        return e;
    }
}

// The first reply fixes the cluster id for this object, with 0 meaning that none is known yet.
// Testing and setting under one lock keeps two threads from each adopting a different cluster.
// cluster_from_ is kept only to name that endpoint in the message.
CallError Peers::check_cluster(size_t i, const pb::ResponseHeader &h) {
    std::lock_guard<std::mutex> g(cluster_mu_);
    if (cluster_id_ == 0) {
        cluster_id_ = h.cluster_id();
        cluster_from_ = i;
        return {};
    }
    if (h.cluster_id() == cluster_id_) return {};
    CallError e;
    e.fault = Fault::kWrongCluster;
    char ids[64];
    snprintf(ids, sizeof ids, "%llx, not %llx", static_cast<unsigned long long>(h.cluster_id()),
             static_cast<unsigned long long>(cluster_id_));
    e.why = "etcd endpoint " + peers_[i]->endpoint.target() + " belongs to another cluster (" +
            ids + " of " + peers_[cluster_from_]->endpoint.target() + ")";
    return e;
}

// The probe is a count of the single key "/", so the reply stays small whatever the store holds.
// Being serializable, it is answered from the member's own data and needs no quorum. The foreign
// flag is tested first and is not cleared here, so an endpoint of another cluster is refused
// without a further request.
CallError Peers::verify(size_t i) {
    Peer &p = *peers_[i];
    if (p.foreign.load()) {
        CallError e;
        e.fault = Fault::kWrongCluster;
        e.why = "etcd endpoint " + p.endpoint.target() + " belongs to another cluster";
        return e;
    }
    if (p.verified.load()) return {};
    grpc::ClientContext ctx;
    prepare(&ctx, false);
    pb::RangeRequest req;
    req.set_key("/");
    req.set_count_only(true);
    req.set_serializable(true);
    pb::RangeResponse resp;
    grpc::Status st = p.kv->Range(&ctx, req, &resp);
    if (!st.ok()) return classify(i, st);
    // Set before the cluster is compared: any reply shows that the TLS session was accepted, even
    // one from the wrong cluster.
    p.answered.store(true);
    CallError e = check_cluster(i, resp.header());
    if (e) {
        p.foreign.store(true);
        return e;
    }
    p.verified.store(true);
    return {};
}

// With three peers and 2 preferred, the order is 2, 0, 1. fn may run once per endpoint, also after
// a deadline that passed while the first one was perhaps carrying out the request, so it has to
// bear repetition. The header it sets must outlive its return. Each endpoint can cost two
// deadlines, probe and call: at 2000 ms, three endpoints take up to about 12 seconds.
CallError Peers::call(const UnaryFn &fn) {
    const size_t n = peers_.size();
    const size_t first = preferred();
    CallError last;
    for (size_t k = 0; k < n; ++k) {
        size_t i = (first + k) % n;
        if (CallError v = verify(i)) {
            // A later fault replaces an outage but nothing else: outage, kTls, outage reports
            // kTls, which tells more than an endpoint being down.
            if (!last || last.fault == Fault::kOutage) last = v;
            continue;
        }
        grpc::ClientContext ctx;
        prepare(&ctx, false);
        const pb::ResponseHeader *h = nullptr;
        grpc::Status st = fn(*peers_[i], &ctx, &h);
        if (st.ok()) {
            peers_[i]->answered.store(true);
            if (h) {
                // A member replaced behind the same address: stop using it.
                if (CallError wrong = check_cluster(i, *h)) {
                    peers_[i]->foreign.store(true);
                    // fn has already succeeded on this endpoint, so the error goes to the caller
                    // instead of the request being run again elsewhere.
                    return wrong;
                }
            }
            // Later calls start at the endpoint that answered and do not first wait for the one
            // that failed.
            if (i != first) prefer(i);
            return {};
        }
        CallError e = classify(i, st);
        // Another member may be behind the address when it comes back, so the next call probes its
        // cluster id again.
        if (e.fault == Fault::kOutage) peers_[i]->verified.store(false);
        // Only a fault of this endpoint is worth asking the next one.
        if (e.fault != Fault::kOutage && e.fault != Fault::kNotEtcd && e.fault != Fault::kTls)
            return e;
        if (!last || last.fault == Fault::kOutage) last = e;
    }
    return last;
}

}  // namespace sysdb::etcd
