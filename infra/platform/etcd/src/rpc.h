// The etcd endpoints of one store: a gRPC channel each (plain or TLS), calls
// with a deadline that skip a dead endpoint, and the check that every
// endpoint answers for the same cluster.
#ifndef PLATFORM_ETCD_RPC_H
#define PLATFORM_ETCD_RPC_H

#include <stdint.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "config.h"
#include "kv_v3.grpc.pb.h"

namespace sysdb::etcd {

namespace pb = ::etcdserverpb;

// What a failed call means for the caller.
enum class Fault {
    kNone,
    kOutage,        // no endpoint answered in time: try again later
    kTooLarge,      // the store refuses the request's size
    kTls,           // a certificate was refused (ours or the endpoint's)
    kWrongCluster,  // the endpoint serves another cluster
    kNotEtcd,       // the endpoint does not speak the etcd v3 API
    kRefused,       // the store refused the request for another reason
};

struct CallError {
    Fault fault = Fault::kNone;
    std::string why;  // one sentence naming the endpoint and the cause
    explicit operator bool() const { return fault != Fault::kNone; }
};

class Peer {
public:
    Peer(const Endpoint &ep, std::shared_ptr<grpc::Channel> ch)
        : endpoint(ep), channel(std::move(ch)), kv(pb::KV::NewStub(channel)),
          watch(pb::Watch::NewStub(channel)), lease(pb::Lease::NewStub(channel)) {}
    Endpoint endpoint;
    std::shared_ptr<grpc::Channel> channel;
    std::unique_ptr<pb::KV::Stub> kv;
    std::unique_ptr<pb::Watch::Stub> watch;
    std::unique_ptr<pb::Lease::Stub> lease;
    // Answered once for the store's cluster; writes go only to such peers.
    std::atomic<bool> verified{false};
    std::atomic<bool> foreign{false};  // serves another cluster: never used
    std::atomic<bool> answered{false};  // has answered once (its TLS session was accepted)
};

class Peers {
public:
    // Builds the channels (no network traffic yet).
    Peers(const Config &cfg);

    size_t size() const { return peers_.size(); }
    Peer &at(size_t i) { return *peers_[i]; }
    // The endpoint that answered last; calls start there.
    size_t preferred() const { return preferred_.load(std::memory_order_relaxed); }
    void prefer(size_t i) { preferred_.store(i % peers_.size(), std::memory_order_relaxed); }
    std::chrono::milliseconds timeout() const { return std::chrono::milliseconds(timeout_ms_); }

    // A context with the call deadline; leader_only asks a member that lost
    // its leader to end the call rather than serve stale data.
    void prepare(grpc::ClientContext *ctx, bool leader_only) const;

    // Runs one unary call, on the preferred endpoint first and then on the
    // others while the failure is an outage of that endpoint. fn makes the
    // call on the peer it is given and answers the header of its response.
    using UnaryFn = std::function<grpc::Status(Peer &, grpc::ClientContext *,
                                               const pb::ResponseHeader **)>;
    CallError call(const UnaryFn &fn);

    // Classifies a failed status of peer i.
    CallError classify(size_t i, const grpc::Status &st) const;
    // Checks the cluster id of a response of peer i: the first answer fixes
    // it for the store.
    CallError check_cluster(size_t i, const pb::ResponseHeader &h);
    // Asks peer i which cluster it serves (a count-only range) unless known.
    CallError verify(size_t i);

private:
    std::vector<std::unique_ptr<Peer>> peers_;
    std::atomic<size_t> preferred_{0};
    uint32_t timeout_ms_;
    bool tls_;
    std::mutex cluster_mu_;
    uint64_t cluster_id_ = 0;
    size_t cluster_from_ = 0;
};

// The gRPC text of a status, one line.
std::string status_text(const grpc::Status &st);

}  // namespace sysdb::etcd

#endif
