// The etcd store behind the sysdb client.
//
// The backend keeps a mirror of the tree as reported to its client. Every
// report comes from one watch stream (a commit waits, within its deadline,
// until the watch has brought its own changes), so that reports follow the
// store's revisions, each once. A watch that ends for any reason
// (compaction, a broken stream, a member without a leader or gone away) is
// replaced by a fresh listing, a diff of it against the mirror (reported at
// the listing's revision) and a new watch from that revision plus one. get()
// and list() answer from the mirror: no network, and exactly what was
// reported.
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
#include "sysdb/backend.h"

namespace sysdb::etcd {

class Store final : public Backend {
public:
    Store(Config cfg, Listener *listener);
    ~Store() override;

    // Lists the tree and starts the watch; on failure *why names the cause
    // (not logged: the opener tells it).
    uint32_t start(std::string *why);

    uint32_t get(std::string_view path, Value *out) override;
    uint32_t list(std::string_view prefix, const ItemFn &fn, Revision *revision) override;
    uint32_t commit(const std::vector<Op> &ops) override;
    uint32_t release_owned() override;
    void clear() override;

    // The revision of the store the mirror reflects.
    Revision revision();
    // The process's lease (0: none yet).
    int64_t lease() const { return lease_id_.load(); }
    // The text of the last failure (tests and the log).
    std::string last_error();
    // Ends the threads and releases the lease (the destructor, and the
    // process's exit); calls after it answer from the mirror or fail.
    void end();

private:
    struct Item {
        Value value;
        int64_t rev = 0;  // the key's modification revision
    };
    // What the store holds for one key a commit touches.
    struct Seen {
        bool item = false;  // decodes as an item
        Value value;
        int64_t version = 0;  // 0: absent
    };
    using Clock = std::chrono::steady_clock;
    using WatchStream = grpc::ClientReaderWriter<pb::WatchRequest, pb::WatchResponse>;
    using LeaseStream =
        grpc::ClientReaderWriter<pb::LeaseKeepAliveRequest, pb::LeaseKeepAliveResponse>;

    uint32_t fail(const CallError &e);
    uint32_t refuse(uint32_t code, const std::string &why);
    uint32_t ensure_lease();
    uint32_t commit_once(const std::vector<Op> &ops, bool *conflict);
    void await_revision(int64_t rev);
    CallError range_all(pb::RangeResponse *out);

    // The mirror's steps; each reports what it changes (state_mu_ held).
    void apply_put_locked(const std::string &key, int64_t mod_rev, Revision report,
                          const Value &v);
    void apply_delete_locked(const std::string &key, int64_t mod_rev, Revision report);
    void apply_events_locked(const pb::WatchResponse &resp, int64_t top);
    void apply_snapshot_locked(const pb::RangeResponse &resp);
    // The mirror becomes the listing, without reports.
    void fill_locked(const pb::RangeResponse &resp);
    int64_t floor_locked(const std::string &key) const;
    void advance_locked(int64_t rev);

    void watch_main(int64_t next);
    void lease_main();
    void tick_main();
    bool wait_stop(std::chrono::milliseconds d);
    bool stopping();

    Config cfg_;
    Peers peers_;
    Listener *listener_;

    // The mirror of the tree as reported, and the revision it reflects.
    std::mutex state_mu_;
    std::condition_variable state_cv_;  // the mirror advanced
    std::map<std::string, Item, std::less<>> mirror_;
    std::map<std::string, int64_t, std::less<>> tombstones_;  // deletions seen
    size_t prune_at_ = 1024;
    int64_t seen_rev_ = 0;
    bool logged_bad_event_ = false;

    std::mutex err_mu_;
    std::string last_error_;

    std::atomic<int64_t> lease_id_{0};
    std::mutex lease_grant_mu_;  // one grant at a time

    // Threads and the streams they read; the tick thread writes the
    // keep-alives and watch progress requests and cancels a silent stream.
    std::mutex run_mu_;
    std::condition_variable run_cv_;
    bool stopping_ = false;
    bool ended_ = false;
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
