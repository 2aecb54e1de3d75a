#include "store.h"

#include <algorithm>
#include <set>
#include <utility>

#include <grpc/support/log.h>

#include "codec.h"
#include "platform/errors.h"
#include "platform/syslog.h"
#include "sysdb/names.h"
#include "sysdb/plan.h"

namespace sysdb::etcd {
namespace {

// Keys of the tree: everything from "/" up to (not including) "0".
constexpr char kTreeKey[] = "/";

// etcd refuses transactions of more operations than this by default.
constexpr size_t kMaxTxnOps = 128;
// A commit whose keys others change meanwhile is planned again this often.
constexpr int kCommitTries = 8;

constexpr std::chrono::milliseconds kRetryMin(50), kRetryMax(1000);

// gRPC's own messages go to the process's log, not to its standard error:
// the store's errors are reported by the store, with their cause.
void grpc_to_log(gpr_log_func_args *args) {
    vo_syslog(args->severity == GPR_LOG_SEVERITY_ERROR ? 6 : 7, "sysdb: grpc: %s", args->message);
}

}  // namespace

namespace {

// The stores alive in the process: their threads end when it exits (the
// client keeps its store for the life of the process), and the process's
// own items go with it at once rather than at the end of the lease.
struct Live {
    std::mutex mu;
    std::set<Store *> stores;
};
Live &live() {
    static Live *l = new Live;  // usable from any destructor
    return *l;
}

__attribute__((destructor)) void end_stores_at_exit() {
    std::lock_guard<std::mutex> g(live().mu);
    for (Store *s : live().stores) s->end();
}

}  // namespace

Store::Store(Config cfg, Listener *listener)
    : cfg_(std::move(cfg)), peers_(cfg_), listener_(listener) {
    static std::once_flag once;
    std::call_once(once, [] { gpr_set_log_function(grpc_to_log); });
    std::lock_guard<std::mutex> g(live().mu);
    live().stores.insert(this);
}

void Store::end() {
    {
        std::lock_guard<std::mutex> g(run_mu_);
        if (ended_) return;
        ended_ = stopping_ = true;
        if (watch_ctx_) watch_ctx_->TryCancel();
        if (lease_ctx_) lease_ctx_->TryCancel();
    }
    run_cv_.notify_all();
    for (std::thread *t : {&watch_thread_, &lease_thread_, &tick_thread_}) {
        if (!t->joinable()) continue;
        // The process may exit from a handler that runs on one of them.
        if (t->get_id() == std::this_thread::get_id())
            t->detach();
        else
            t->join();
    }
    // A clean end takes the process's own items with it at once.
    if (int64_t id = lease_id_.exchange(0)) {
        peers_.call([&](Peer &p, grpc::ClientContext *ctx, const pb::ResponseHeader **h) {
            pb::LeaseRevokeRequest req;
            req.set_id(id);
            pb::LeaseRevokeResponse resp;
            *h = nullptr;
            return p.lease->LeaseRevoke(ctx, req, &resp);
        });
    }
}

Store::~Store() {
    {
        std::lock_guard<std::mutex> g(live().mu);
        live().stores.erase(this);
    }
    end();
}

std::string Store::last_error() {
    std::lock_guard<std::mutex> g(err_mu_);
    return last_error_;
}

uint32_t Store::refuse(uint32_t code, const std::string &why) {
    {
        std::lock_guard<std::mutex> g(err_mu_);
        last_error_ = why;
    }
    vo_syslog(3, "sysdb: %s", why.c_str());
    return code;
}

// A passing outage may end; anything else is the store's refusal.
static uint32_t code_of(const CallError &e) {
    if (!e) return PLAT_OK;
    return e.fault == Fault::kOutage ? SYSDB_ERR_RETRY : SYSDB_ERR_BACKEND;
}

uint32_t Store::fail(const CallError &e) {
    if (!e) return PLAT_OK;
    return refuse(code_of(e), e.why);
}

CallError Store::range_all(pb::RangeResponse *out) {
    return peers_.call([&](Peer &p, grpc::ClientContext *ctx, const pb::ResponseHeader **h) {
        pb::RangeRequest req;
        req.set_key(kTreeKey);
        req.set_range_end(prefix_end(kTreeKey));
        out->Clear();
        grpc::Status st = p.kv->Range(ctx, req, out);
        *h = &out->header();
        return st;
    });
}

uint32_t Store::start(std::string *why) {
    // Every endpoint that answers must serve the same cluster; the dead
    // ones are asked when a call needs them.
    for (size_t i = 0; i < peers_.size(); ++i) {
        CallError e = peers_.verify(i);
        if (e && e.fault != Fault::kOutage) {
            *why = e.why;
            return code_of(e);
        }
    }
    pb::RangeResponse resp;
    if (CallError e = range_all(&resp)) {
        if (peers_.size() > 1 && e.fault == Fault::kOutage)
            e.why = "no etcd endpoint of the list answered (last: " + e.why + ")";
        *why = e.why;
        return code_of(e);
    }
    int64_t next = 0;
    {
        // The first listing is what the store holds, not news to report.
        std::lock_guard<std::mutex> g(state_mu_);
        fill_locked(resp);
        next = seen_rev_ + 1;
    }
    watch_thread_ = std::thread([this, next] { watch_main(next); });
    lease_thread_ = std::thread([this] { lease_main(); });
    tick_thread_ = std::thread([this] { tick_main(); });
    return PLAT_OK;
}

// ---- the mirror ---------------------------------------------------------

void Store::fill_locked(const pb::RangeResponse &resp) {
    mirror_.clear();
    tombstones_.clear();
    for (const pb::KeyValue &kv : resp.kvs()) {
        Value v;
        if (in_tree(kv.key()) && decode_value(kv.value(), &v))
            mirror_.emplace(kv.key(), Item{std::move(v), kv.mod_revision()});
    }
    seen_rev_ = resp.header().revision();
    state_cv_.notify_all();
}

int64_t Store::floor_locked(const std::string &key) const {
    auto it = mirror_.find(key);
    if (it != mirror_.end()) return it->second.rev;
    auto t = tombstones_.find(key);
    return t == tombstones_.end() ? 0 : t->second;
}

void Store::advance_locked(int64_t rev) {
    if (rev <= seen_rev_) return;
    seen_rev_ = rev;
    state_cv_.notify_all();
}

void Store::apply_put_locked(const std::string &key, int64_t mod_rev, Revision report,
                             const Value &v) {
    if (mod_rev <= floor_locked(key)) return;  // reported already, or older
    Change c;
    c.path = key;
    c.now = v;
    c.revision = report;
    auto it = mirror_.find(key);
    if (it == mirror_.end()) {
        c.event = SYSDB_EVENT_CREATED;
        mirror_.emplace(key, Item{v, mod_rev});
        tombstones_.erase(key);
    } else {
        c.event = SYSDB_EVENT_CHANGED;
        c.prev = std::move(it->second.value);
        it->second.value = v;
        it->second.rev = mod_rev;
    }
    listener_->changed(c);
}

void Store::apply_delete_locked(const std::string &key, int64_t mod_rev, Revision report) {
    if (mod_rev <= floor_locked(key)) return;
    tombstones_[key] = mod_rev;
    auto it = mirror_.find(key);
    if (it == mirror_.end()) return;
    Change c;
    c.path = key;
    c.event = SYSDB_EVENT_DELETED;
    // The previous value is the mirror's, whatever the store sends with the
    // event: handlers see what they were told before.
    c.prev = std::move(it->second.value);
    c.revision = report;
    mirror_.erase(it);
    listener_->changed(c);
}

void Store::apply_snapshot_locked(const pb::RangeResponse &resp) {
    const int64_t at = resp.header().revision();
    if (at < seen_rev_) {
        // The cluster went back in time (restored, or made anew): what the
        // mirror holds means nothing there. Every connection breaks, and
        // the mirror starts over silently from the listing.
        vo_syslog(3, "sysdb: etcd store went back from revision %lld to %lld; starting over",
                  static_cast<long long>(seen_rev_), static_cast<long long>(at));
        fill_locked(resp);
        listener_->lost(SYSDB_ERR_CONN_LOST);
        return;
    }
    // What changed since the mirror was last told, all at the listing's
    // revision: after every report up to the mirror's, before any later.
    const Revision report = static_cast<Revision>(std::max(at, seen_rev_));
    std::set<std::string_view> present;
    for (const pb::KeyValue &kv : resp.kvs()) {
        if (!in_tree(kv.key())) continue;
        Value v;
        if (!decode_value(kv.value(), &v)) continue;  // not an item: absent
        present.insert(kv.key());
        apply_put_locked(kv.key(), kv.mod_revision(), report, v);
    }
    std::vector<std::string> gone;
    for (const auto &[key, item] : mirror_)
        if (!present.count(key) && item.rev <= at) gone.push_back(key);
    for (const std::string &key : gone) apply_delete_locked(key, at, report);
    advance_locked(at);
    // Deletions older than a listing can no longer come back from a watch.
    if (tombstones_.size() >= prune_at_) {
        for (auto it = tombstones_.begin(); it != tombstones_.end();)
            it = it->second <= at ? tombstones_.erase(it) : std::next(it);
        prune_at_ = std::max<size_t>(1024, 2 * tombstones_.size());
    }
}

void Store::apply_events_locked(const pb::WatchResponse &resp, int64_t top) {
    for (const pb::Event &ev : resp.events()) {
        const pb::KeyValue &kv = ev.kv();
        const int64_t rev = kv.mod_revision();
        // Out of the tree, or older than the mirror: never ours to report
        // (a commit's events share its revision).
        if (!in_tree(kv.key()) || rev < 1 || rev < seen_rev_) continue;
        if (ev.type() == pb::Event::PUT) {
            Value v;
            if (decode_value(kv.value(), &v))
                apply_put_locked(kv.key(), rev, static_cast<Revision>(rev), v);
            else
                apply_delete_locked(kv.key(), rev, static_cast<Revision>(rev));  // no longer an item
        } else if (ev.type() == pb::Event::DELETE) {
            apply_delete_locked(kv.key(), rev, static_cast<Revision>(rev));
        } else if (!logged_bad_event_) {
            logged_bad_event_ = true;
            vo_syslog(3, "sysdb: etcd watch sent an event of unknown type %d; ignored",
                      static_cast<int>(ev.type()));
        }
    }
    advance_locked(top);
    // Tombstones are needed only against events older than the mirror.
    if (tombstones_.size() >= prune_at_) {
        for (auto it = tombstones_.begin(); it != tombstones_.end();)
            it = it->second <= seen_rev_ ? tombstones_.erase(it) : std::next(it);
        prune_at_ = std::max<size_t>(1024, 2 * tombstones_.size());
    }
}

Revision Store::revision() {
    std::lock_guard<std::mutex> g(state_mu_);
    return static_cast<Revision>(seen_rev_);
}

// ---- calls ----------------------------------------------------------------

uint32_t Store::get(std::string_view path, Value *out) {
    std::lock_guard<std::mutex> g(state_mu_);
    auto it = mirror_.find(path);
    if (it == mirror_.end()) return SYSDB_NO_MATCH;
    *out = it->second.value;
    return PLAT_OK;
}

uint32_t Store::list(std::string_view prefix, const ItemFn &fn, Revision *revision) {
    std::lock_guard<std::mutex> g(state_mu_);
    for (auto it = mirror_.lower_bound(prefix); it != mirror_.end() && starts_with(it->first, prefix);
         ++it)
        fn(it->first, it->second.value);
    if (revision) *revision = static_cast<Revision>(seen_rev_);
    return PLAT_OK;
}

uint32_t Store::ensure_lease() {
    std::lock_guard<std::mutex> g(lease_grant_mu_);
    if (lease_id_.load()) return PLAT_OK;
    pb::LeaseGrantResponse resp;
    CallError e = peers_.call([&](Peer &p, grpc::ClientContext *ctx, const pb::ResponseHeader **h) {
        pb::LeaseGrantRequest req;
        req.set_ttl(cfg_.lease_ttl);
        resp.Clear();
        grpc::Status st = p.lease->LeaseGrant(ctx, req, &resp);
        *h = &resp.header();
        return st;
    });
    if (!e && (resp.id() == 0 || !resp.error().empty())) {
        e.fault = Fault::kRefused;
        e.why = "etcd refused a lease: " + (resp.error().empty() ? "no id" : resp.error());
    }
    if (e) return fail(e);
    {
        std::lock_guard<std::mutex> r(run_mu_);
        lease_id_.store(resp.id());
    }
    run_cv_.notify_all();  // the keep-alive stream starts
    return PLAT_OK;
}

void Store::await_revision(int64_t rev) {
    std::unique_lock<std::mutex> lk(state_mu_);
    state_cv_.wait_for(lk, peers_.timeout(), [&] { return seen_rev_ >= rev; });
}

uint32_t Store::commit(const std::vector<Op> &ops) {
    for (const Op &op : ops) {
        std::string_view key = op.path;
        std::string scan;
        if (op.kind == Op::kRemoveMatching) {
            scan = op.path + std::string(pattern_literal_prefix(op.pattern));
            key = scan;
        }
        if (!in_tree(key))
            return refuse(SYSDB_ERR_INVALID_ARG,
                          "key '" + std::string(key.substr(0, 64)) + "' is outside the sysdb tree");
        if (op.kind == Op::kSet && op.value.bytes.size() > SYSDB_MAX_VALUE)
            return refuse(SYSDB_ERR_BACKEND, "value of " + std::to_string(op.value.bytes.size()) +
                                                 " bytes for '" + op.path +
                                                 "' is too large for the store");
    }
    for (int t = 0; t < kCommitTries; ++t) {
        bool conflict = false;
        uint32_t rc = commit_once(ops, &conflict);
        if (!conflict) return rc;
    }
    return refuse(SYSDB_ERR_RETRY, "etcd commit kept meeting concurrent changes of its keys");
}

// Reads what the ops touch, plans the commit on it, and writes it on the
// condition that none of the keys it read has changed meanwhile.
uint32_t Store::commit_once(const std::vector<Op> &ops, bool *conflict) {
    pb::TxnRequest read;
    for (const Op &op : ops) {
        pb::RangeRequest *r = read.add_success()->mutable_request_range();
        if (op.kind == Op::kRemoveMatching) {
            std::string scan = op.path + std::string(pattern_literal_prefix(op.pattern));
            r->set_key(scan);
            r->set_range_end(prefix_end(scan));
        } else {
            r->set_key(op.path);
        }
    }
    pb::TxnResponse got;
    for (size_t at = 0; at < static_cast<size_t>(read.success_size()); at += kMaxTxnOps) {
        pb::TxnRequest part;
        for (size_t i = at; i < std::min<size_t>(read.success_size(), at + kMaxTxnOps); ++i)
            *part.add_success() = read.success(static_cast<int>(i));
        pb::TxnResponse resp;
        CallError e = peers_.call([&](Peer &p, grpc::ClientContext *ctx, const pb::ResponseHeader **h) {
            resp.Clear();
            grpc::Status st = p.kv->Txn(ctx, part, &resp);
            *h = &resp.header();
            return st;
        });
        if (e) return fail(e);
        for (auto &r : *resp.mutable_responses()) *got.add_responses() = std::move(r);
    }
    std::map<std::string, Seen, std::less<>> seen;
    for (const pb::ResponseOp &r : got.responses())
        for (const pb::KeyValue &kv : r.response_range().kvs()) {
            Seen &s = seen[kv.key()];
            s.version = kv.version();
            s.item = in_tree(kv.key()) && decode_value(kv.value(), &s.value);
        }
    auto lookup = [&](std::string_view path) -> const Value * {
        auto it = seen.find(path);
        return it != seen.end() && it->second.item ? &it->second.value : nullptr;
    };
    auto range = [&](std::string_view prefix, const ItemFn &fn) {
        for (auto it = seen.lower_bound(prefix); it != seen.end() && starts_with(it->first, prefix);
             ++it)
            if (it->second.item) fn(it->first, it->second.value);
    };
    std::vector<Change> changes;
    std::vector<bool> owned;
    uint32_t planned = plan_commit(ops, lookup, range, &changes, &owned);
    if (planned != PLAT_OK && planned != SYSDB_NO_MATCH) return planned;
    if (changes.empty()) return planned;
    bool any_owned = false;
    for (size_t i = 0; i < owned.size(); ++i) any_owned = any_owned || owned[i];
    if (any_owned)
        if (uint32_t rc = ensure_lease()) return rc;
    const int64_t lease = lease_id_.load();
    int64_t top = 0;
    // The store takes so many operations per transaction; a larger commit
    // is made of several, each on its own condition.
    for (size_t at = 0; at < changes.size(); at += kMaxTxnOps) {
        pb::TxnRequest write;
        for (size_t i = at; i < std::min(changes.size(), at + kMaxTxnOps); ++i) {
            const Change &c = changes[i];
            pb::Compare *cmp = write.add_compare();
            cmp->set_key(c.path);
            cmp->set_target(pb::Compare::VERSION);
            cmp->set_result(pb::Compare::EQUAL);
            auto it = seen.find(c.path);
            cmp->set_version(it == seen.end() ? 0 : it->second.version);
            pb::RequestOp *op = write.add_success();
            if (c.event == SYSDB_EVENT_DELETED) {
                op->mutable_request_delete_range()->set_key(c.path);
            } else {
                pb::PutRequest *put = op->mutable_request_put();
                put->set_key(c.path);
                put->set_value(encode_value(c.now));
                if (owned[i]) put->set_lease(lease);
            }
        }
        pb::TxnResponse resp;
        CallError e = peers_.call([&](Peer &p, grpc::ClientContext *ctx, const pb::ResponseHeader **h) {
            resp.Clear();
            grpc::Status st = p.kv->Txn(ctx, write, &resp);
            *h = &resp.header();
            return st;
        });
        if (e && e.fault == Fault::kTooLarge)
            e.why = "the commit is too large for the store (" + e.why + ")";
        if (e && e.why.find("requested lease not found") != std::string::npos) {
            // The lease expired under us: take a new one and plan again.
            int64_t expect = lease;
            lease_id_.compare_exchange_strong(expect, 0);
            *conflict = true;
            return SYSDB_ERR_RETRY;
        }
        if (e) return fail(e);
        top = std::max<int64_t>(top, resp.header().revision());
        if (!resp.succeeded()) {
            *conflict = true;
            await_revision(top);
            return SYSDB_ERR_RETRY;
        }
    }
    // Reported from the watch, in the store's order: wait for it.
    await_revision(top);
    return PLAT_OK;
}

uint32_t Store::release_owned() {
    int64_t id = 0;
    {
        std::lock_guard<std::mutex> g(lease_grant_mu_);
        std::lock_guard<std::mutex> r(run_mu_);
        id = lease_id_.exchange(0);
        // Its keep-alive stream ends; a new lease gets a new one.
        if (lease_ctx_ && lease_stream_id_ == id) lease_ctx_->TryCancel();
    }
    if (id == 0) return PLAT_OK;
    pb::LeaseRevokeResponse resp;
    CallError e = peers_.call([&](Peer &p, grpc::ClientContext *ctx, const pb::ResponseHeader **h) {
        pb::LeaseRevokeRequest req;
        req.set_id(id);
        resp.Clear();
        grpc::Status st = p.lease->LeaseRevoke(ctx, req, &resp);
        *h = &resp.header();
        return st;
    });
    if (e && e.why.find("requested lease not found") != std::string::npos) return PLAT_OK;
    if (e) {
        {
            // Still ours: kept alive until a release gets through.
            std::lock_guard<std::mutex> r(run_mu_);
            int64_t none = 0;
            lease_id_.compare_exchange_strong(none, id);
        }
        run_cv_.notify_all();
        return fail(e);
    }
    await_revision(resp.header().revision());
    return PLAT_OK;
}

void Store::clear() {
    // Forgets every item without reports: the watch's echo of the deletions
    // finds the keys already gone from the mirror.
    pb::DeleteRangeResponse resp;
    CallError e = peers_.call([&](Peer &p, grpc::ClientContext *ctx, const pb::ResponseHeader **h) {
        pb::DeleteRangeRequest req;
        req.set_key(kTreeKey);
        req.set_range_end(prefix_end(kTreeKey));
        resp.Clear();
        grpc::Status st = p.kv->DeleteRange(ctx, req, &resp);
        *h = &resp.header();
        return st;
    });
    std::lock_guard<std::mutex> g(state_mu_);
    if (e) {
        fail(e);
        return;
    }
    const int64_t rev = resp.header().revision();
    for (auto &[key, item] : mirror_) tombstones_[key] = std::max(rev, item.rev);
    mirror_.clear();
}

// ---- threads --------------------------------------------------------------

bool Store::stopping() {
    std::lock_guard<std::mutex> g(run_mu_);
    return stopping_;
}

bool Store::wait_stop(std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> lk(run_mu_);
    return run_cv_.wait_for(lk, d, [&] { return stopping_; });
}

void Store::watch_main(int64_t next) {
    bool relist = false;
    auto backoff = kRetryMin;
    Clock::time_point outage_since{};
    // Cut off, the process keeps the mirror it has: its settings hold, and
    // the listing that ends the outage brings what changed meanwhile.
    auto outage = [&](const std::string &why) {
        if (outage_since == Clock::time_point{}) {
            outage_since = Clock::now();
            vo_syslog(4, "sysdb: etcd watch interrupted: %s", why.c_str());
        }
        if (wait_stop(backoff)) return;
        backoff = std::min(backoff * 2, kRetryMax);
    };
    while (!stopping()) {
        if (relist) {
            pb::RangeResponse resp;
            if (CallError e = range_all(&resp)) {
                outage(e.why);
                continue;
            }
            {
                std::lock_guard<std::mutex> g(state_mu_);
                apply_snapshot_locked(resp);
                next = seen_rev_ + 1;
            }
            relist = false;
        }
        const size_t pi = peers_.preferred();
        Peer &peer = peers_.at(pi);
        grpc::ClientContext ctx;
        peers_.prepare(&ctx, true);
        ctx.set_deadline(std::chrono::system_clock::time_point::max());  // a stream lives on
        std::unique_ptr<WatchStream> stream;
        {
            std::lock_guard<std::mutex> g(run_mu_);
            if (stopping_) break;
            stream = peer.watch->Watch(&ctx);
            watch_ctx_ = &ctx;
            watch_stream_ = stream.get();
            watch_rx_ = watch_ping_ = Clock::now();
        }
        pb::WatchRequest req;
        pb::WatchCreateRequest *cr = req.mutable_create_request();
        cr->set_key(kTreeKey);
        cr->set_range_end(prefix_end(kTreeKey));
        cr->set_start_revision(next);
        cr->set_prev_kv(true);
        cr->set_progress_notify(true);
        {
            std::lock_guard<std::mutex> w(watch_write_mu_);
            stream->Write(req);
        }
        bool created = false;
        int64_t claimed = 0;  // the last progress answer's revision, not yet trusted
        std::string why = "the watch stream ended";
        pb::WatchResponse resp;
        while (stream->Read(&resp)) {
            {
                std::lock_guard<std::mutex> g(run_mu_);
                watch_rx_ = Clock::now();
            }
            if (CallError wrong = peers_.check_cluster(pi, resp.header())) {
                peer.foreign.store(true);
                why = wrong.why;
                break;
            }
            if (resp.canceled()) {
                why = resp.compact_revision() > 0
                          ? "the watch fell below the compacted revision " +
                                std::to_string(resp.compact_revision())
                          : "the watch was cancelled: " + resp.cancel_reason();
                break;
            }
            if (resp.created()) {
                created = true;
                if (outage_since != Clock::time_point{})
                    vo_syslog(5, "sysdb: etcd watch restored on %s", peer.endpoint.target().c_str());
                outage_since = {};
                backoff = kRetryMin;
                continue;
            }
            if (!created) continue;  // nothing is ours before the watch exists
            int64_t top = 0;
            for (const pb::Event &ev : resp.events()) top = std::max(top, ev.kv().mod_revision());
            // A response without events is a progress report: every change
            // up to its revision has been sent.
            if (resp.events_size() == 0) top = resp.header().revision();
            if (resp.events_size() == 0 && resp.watch_id() == -1) {
                // The answer to a progress request. etcd before 3.4.24 and
                // 3.5.8 sends it beside the stream's events, so it can pass
                // events of lower revisions still on their way (the mirror
                // would then skip them as old). Its revision is trusted only
                // at the next answer, a ping period later, when what it
                // passed has arrived.
                const int64_t trusted = claimed;
                claimed = top;
                top = std::min(trusted, claimed);
                if (top == 0) continue;
            }
            next = std::max(next, top + 1);
            std::lock_guard<std::mutex> g(state_mu_);
            apply_events_locked(resp, top);
        }
        {
            std::lock_guard<std::mutex> g(run_mu_);
            watch_ctx_ = nullptr;
            watch_stream_ = nullptr;
        }
        ctx.TryCancel();
        { std::lock_guard<std::mutex> w(watch_write_mu_); }  // a write in flight ends
        grpc::Status st = stream->Finish();
        if (stopping()) break;
        if (!st.ok()) why = peers_.classify(pi, st).why;
        // Whatever ended the watch, the next one starts from a fresh list,
        // preferably on another member.
        relist = true;
        if (!created || !st.ok()) peers_.prefer(pi + 1);
        if (!created) outage(why);
        else vo_syslog(5, "sysdb: etcd watch on %s ended (%s); listing again",
                       peer.endpoint.target().c_str(), why.c_str());
    }
}

void Store::lease_main() {
    auto backoff = kRetryMin;
    while (true) {
        int64_t id = 0;
        {
            std::unique_lock<std::mutex> lk(run_mu_);
            run_cv_.wait(lk, [&] { return stopping_ || lease_id_.load() != 0; });
            if (stopping_) return;
            id = lease_id_.load();
        }
        const size_t pi = peers_.preferred();
        grpc::ClientContext ctx;
        peers_.prepare(&ctx, true);
        ctx.set_deadline(std::chrono::system_clock::time_point::max());
        std::unique_ptr<LeaseStream> stream;
        {
            std::lock_guard<std::mutex> g(run_mu_);
            if (stopping_) return;
            stream = peers_.at(pi).lease->LeaseKeepAlive(&ctx);
            lease_ctx_ = &ctx;
            lease_stream_ = stream.get();
            lease_stream_id_ = id;
            lease_ack_ = lease_sent_ = Clock::now();
        }
        pb::LeaseKeepAliveRequest req;
        req.set_id(id);
        {
            std::lock_guard<std::mutex> w(lease_write_mu_);
            stream->Write(req);
        }
        bool expired = false, answered = false;
        pb::LeaseKeepAliveResponse resp;
        while (stream->Read(&resp)) {
            if (lease_id_.load() != id) break;
            if (resp.id() != id) continue;
            if (resp.ttl() <= 0) {
                expired = true;
                break;
            }
            answered = true;
            backoff = kRetryMin;
            std::lock_guard<std::mutex> g(run_mu_);
            lease_ack_ = Clock::now();
        }
        {
            std::lock_guard<std::mutex> g(run_mu_);
            lease_ctx_ = nullptr;
            lease_stream_ = nullptr;
        }
        ctx.TryCancel();
        { std::lock_guard<std::mutex> w(lease_write_mu_); }  // a write in flight ends
        grpc::Status st = stream->Finish();
        if (stopping()) return;
        int64_t expect = id;
        if (expired && lease_id_.compare_exchange_strong(expect, 0)) {
            // The store has dropped the process's own items: the client
            // learns it as a loss and publishes them again under a new lease.
            vo_syslog(3, "sysdb: etcd lease %llx expired; the process's own items are gone",
                      static_cast<unsigned long long>(id));
            listener_->lost(SYSDB_ERR_CONN_LOST);
            continue;
        }
        if (lease_id_.load() != id) continue;  // released or replaced: not a fault
        if (!answered) peers_.prefer(pi + 1);
        if (wait_stop(backoff)) return;
        backoff = std::min(backoff * 2, kRetryMax);
    }
}

void Store::tick_main() {
    const auto timeout = peers_.timeout();
    const auto ping = std::chrono::milliseconds(std::max<uint32_t>(cfg_.timeout_ms / 2, 20));
    const auto keepalive = std::chrono::milliseconds(cfg_.lease_ttl * 1000 / 3);
    const auto step = std::min(ping, keepalive);
    while (!wait_stop(step)) {
        const auto now = Clock::now();
        {
            std::unique_lock<std::mutex> lk(run_mu_);
            if (watch_stream_) {
                if (now - watch_rx_ > timeout + ping) {
                    // No answer to the progress requests: the member is cut
                    // off or stuck. End the stream; the watch moves on.
                    watch_ctx_->TryCancel();
                } else if (now - watch_ping_ >= ping) {
                    watch_ping_ = now;
                    WatchStream *s = watch_stream_;
                    std::lock_guard<std::mutex> w(watch_write_mu_);
                    lk.unlock();
                    pb::WatchRequest req;
                    req.mutable_progress_request();
                    s->Write(req);
                }
            }
        }
        {
            std::unique_lock<std::mutex> lk(run_mu_);
            if (lease_stream_) {
                if (now - lease_ack_ > keepalive + timeout) {
                    lease_ctx_->TryCancel();
                } else if (now - lease_sent_ >= keepalive) {
                    lease_sent_ = now;
                    LeaseStream *s = lease_stream_;
                    int64_t id = lease_stream_id_;
                    std::lock_guard<std::mutex> w(lease_write_mu_);
                    lk.unlock();
                    pb::LeaseKeepAliveRequest req;
                    req.set_id(id);
                    s->Write(req);
                }
            }
        }
    }
}

}  // namespace sysdb::etcd
