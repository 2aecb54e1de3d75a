// The etcd store behind the sysdb client.
//
// The backend keeps a mirror of the tree as reported to its client: every
// report is a step of the mirror, made from inside a call or from poll(),
// and each key's reports follow the key's store revisions, so that a change
// is never reported twice nor an older state over a newer one. The store's
// own changes arrive on one watch stream, read by a thread of the backend
// and handed to the client through pending()/poll(). A watch that ends for
// any reason (compaction, a broken stream, a member without a leader or gone
// away) is replaced by a fresh listing, a diff of it against the mirror and
// a new watch from the listing's revision plus one.
//
// Items the process writes on its own behalf carry the process's lease,
// kept alive on one keep-alive stream; they vanish with the process.
#ifndef PLATFORM_ETCD_STORE_H
#define PLATFORM_ETCD_STORE_H

#include <stdint.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config.h"
#include "rpc.h"
#include "sysdb/legacy_backend.h"

namespace sysdb::etcd {

class Store final : public LegacyBackend {
public:
    Store(Config cfg, Listener *listener);
    ~Store() override;

    // Lists the tree and starts the watch; on failure *why names the cause.
    uint32_t start(std::string *why);

    uint32_t get(std::string_view path, Value *out) override;
    uint32_t set(std::string_view path, const Value &value) override;
    uint32_t remove(std::string_view path) override;
    uint32_t remove_matching(std::string_view prefix, std::string_view pattern) override;
    uint32_t list(std::string_view prefix, const ItemFn &fn) override;
    void clear() override;
    void poll() override;

    // Creates or replaces an item owned by the process (under its lease).
    uint32_t put(std::string_view path, const Value &value, bool owned);
    // The revision of the store the mirror reflects.
    int64_t revision();
    // The process's lease (0: none yet).
    int64_t lease() const { return lease_id_.load(); }
    // The text of the last failure (tests and the log).
    std::string last_error();

private:
    struct Item {
        Value value;
        int64_t rev = 0;
    };
    struct Batch {
        enum Kind { kEvents, kSnapshot, kLost } kind = kEvents;
        int64_t rev = 0;  // events: the highest revision the stream has delivered
        std::vector<pb::Event> events;
        std::vector<pb::KeyValue> kvs;
        uint32_t code = 0;
    };
    using Clock = std::chrono::steady_clock;
    using WatchStream = grpc::ClientReaderWriter<pb::WatchRequest, pb::WatchResponse>;
    using LeaseStream =
        grpc::ClientReaderWriter<pb::LeaseKeepAliveRequest, pb::LeaseKeepAliveResponse>;

    uint32_t fail(const CallError &e);
    uint32_t check_path(std::string_view path);
    uint32_t ensure_lease();
    void post(Batch b);
    void drain_locked();
    void apply_locked(Batch &b);
    void apply_put_locked(const std::string &key, int64_t rev, const Value &v);
    void apply_delete_locked(const std::string &key, int64_t rev);
    void apply_snapshot_locked(Batch &b);
    int64_t floor_locked(const std::string &key) const;
    void prune_locked();
    CallError range_all(pb::RangeResponse *out);

    void watch_main(int64_t next);
    void lease_main();
    void tick_main();
    bool wait_stop(std::chrono::milliseconds d);
    bool stopping();

    Config cfg_;
    Peers peers_;
    Listener *listener_;

    // The mirror: touched by calls and poll() only.
    std::mutex state_mu_;
    std::map<std::string, Item, std::less<>> mirror_;
    std::map<std::string, int64_t, std::less<>> tombstones_;  // reported deletions
    size_t prune_at_ = 1024;
    int64_t seen_rev_ = 0;     // highest revision the mirror reflects
    int64_t watched_rev_ = 0;  // highest revision the watch has delivered
    bool logged_bad_event_ = false;

    std::mutex inbox_mu_;
    std::deque<Batch> inbox_;

    std::mutex err_mu_;
    std::string last_error_;

    std::atomic<int64_t> lease_id_{0};
    std::mutex lease_grant_mu_;  // one grant at a time

    // Threads and the streams they read; the tick thread writes the
    // keep-alives and watch progress requests and cancels a silent stream.
    std::mutex run_mu_;
    std::condition_variable run_cv_;
    bool stopping_ = false;
    grpc::ClientContext *watch_ctx_ = nullptr;
    WatchStream *watch_stream_ = nullptr;
    Clock::time_point watch_rx_{};
    Clock::time_point watch_ping_{};
    grpc::ClientContext *lease_ctx_ = nullptr;
    LeaseStream *lease_stream_ = nullptr;
    int64_t lease_stream_id_ = 0;
    Clock::time_point lease_ack_{};
    Clock::time_point lease_sent_{};
    std::mutex watch_write_mu_, lease_write_mu_;
    std::thread watch_thread_, lease_thread_, tick_thread_;
};

}  // namespace sysdb::etcd

#endif
