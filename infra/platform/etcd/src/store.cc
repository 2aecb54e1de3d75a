#include "store.h"

#include <algorithm>
#include <set>
#include <utility>

#include "codec.h"
#include "platform/errors.h"
#include "platform/syslog.h"
#include "sysdb/names.h"

namespace sysdb::etcd {
namespace {

// Keys of the tree: everything from "/" up to (not including) "0".
constexpr char kTreeKey[] = "/";

// etcd refuses transactions of more operations than this by default.
constexpr size_t kMaxTxnOps = 128;

constexpr std::chrono::milliseconds kRetryMin(50), kRetryMax(1000);

}  // namespace

Store::Store(Config cfg, Listener *listener)
    : cfg_(std::move(cfg)), peers_(cfg_), listener_(listener) {}

Store::~Store() {
    {
        std::lock_guard<std::mutex> g(run_mu_);
        stopping_ = true;
        if (watch_ctx_) watch_ctx_->TryCancel();
        if (lease_ctx_) lease_ctx_->TryCancel();
    }
    run_cv_.notify_all();
    for (std::thread *t : {&watch_thread_, &lease_thread_, &tick_thread_})
        if (t->joinable()) t->join();
    // A clean end takes the process's own items with it at once.
    if (int64_t id = lease_id_.load()) {
        peers_.call([&](Peer &p, grpc::ClientContext *ctx, const pb::ResponseHeader **h) {
            pb::LeaseRevokeRequest req;
            req.set_id(id);
            pb::LeaseRevokeResponse resp;
            *h = nullptr;
            return p.lease->LeaseRevoke(ctx, req, &resp);
        });
    }
}

std::string Store::last_error() {
    std::lock_guard<std::mutex> g(err_mu_);
    return last_error_;
}

uint32_t Store::fail(const CallError &e) {
    {
        std::lock_guard<std::mutex> g(err_mu_);
        last_error_ = e.why;
    }
    vo_syslog(3, "sysdb: %s", e.why.c_str());
    switch (e.fault) {
    case Fault::kNone:
        return PLAT_OK;
    case Fault::kOutage:
        return SYSDB_ERR_ABSENT;
    default:
        return SYSDB_ERR_BACKEND;
    }
}

uint32_t Store::check_path(std::string_view path) {
    if (in_tree(path)) return PLAT_OK;
    CallError e;
    e.fault = Fault::kRefused;
    e.why = "key '" + std::string(path.substr(0, 64)) + "' is outside the sysdb tree";
    fail(e);
    return SYSDB_ERR_INVALID_ARG;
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
    // ones are asked again when a call needs them.
    for (size_t i = 0; i < peers_.size(); ++i) {
        CallError e = peers_.verify(i);
        if (e && e.fault != Fault::kOutage) {
            *why = e.why;
            return fail(e);
        }
    }
    pb::RangeResponse resp;
    if (CallError e = range_all(&resp)) {
        *why = peers_.size() > 1 && e.fault == Fault::kOutage
                   ? "no etcd endpoint of the list answered (last: " + e.why + ")"
                   : e.why;
        return fail(e);
    }
    Batch b;
    b.kind = Batch::kSnapshot;
    b.rev = resp.header().revision();
    b.kvs.assign(resp.kvs().begin(), resp.kvs().end());
    {
        std::lock_guard<std::mutex> g(state_mu_);
        apply_snapshot_locked(b);  // an empty mirror: nothing is reported
    }
    int64_t next = b.rev + 1;
    watch_thread_ = std::thread([this, next] { watch_main(next); });
    lease_thread_ = std::thread([this] { lease_main(); });
    tick_thread_ = std::thread([this] { tick_main(); });
    return PLAT_OK;
}

// ---- the mirror ---------------------------------------------------------

int64_t Store::floor_locked(const std::string &key) const {
    auto it = mirror_.find(key);
    if (it != mirror_.end()) return it->second.rev;
    auto t = tombstones_.find(key);
    return t == tombstones_.end() ? 0 : t->second;
}

void Store::apply_put_locked(const std::string &key, int64_t rev, const Value &v) {
    if (rev <= floor_locked(key)) return;  // reported already, or older
    seen_rev_ = std::max(seen_rev_, rev);
    Change c;
    c.path = key;
    c.now = v;
    auto it = mirror_.find(key);
    if (it == mirror_.end()) {
        c.event = SYSDB_EVENT_CREATED;
        mirror_.emplace(key, Item{v, rev});
        tombstones_.erase(key);
    } else {
        c.event = SYSDB_EVENT_CHANGED;
        c.prev = std::move(it->second.value);
        it->second.value = v;
        it->second.rev = rev;
    }
    listener_->changed(c);
}

void Store::apply_delete_locked(const std::string &key, int64_t rev) {
    if (rev <= floor_locked(key)) return;
    seen_rev_ = std::max(seen_rev_, rev);
    tombstones_[key] = rev;
    auto it = mirror_.find(key);
    if (it == mirror_.end()) return;
    Change c;
    c.path = key;
    c.event = SYSDB_EVENT_DELETED;
    c.prev = std::move(it->second.value);
    mirror_.erase(it);
    listener_->changed(c);
}

void Store::apply_snapshot_locked(Batch &b) {
    std::set<std::string_view> present;
    for (const pb::KeyValue &kv : b.kvs) {
        if (!in_tree(kv.key())) continue;
        Value v;
        if (!decode_value(kv.value(), &v)) continue;  // not an item: absent
        present.insert(kv.key());
        apply_put_locked(kv.key(), kv.mod_revision(), v);
    }
    std::vector<std::string> gone;
    for (const auto &[key, item] : mirror_)
        if (!present.count(key) && item.rev <= b.rev) gone.push_back(key);
    for (const std::string &key : gone) apply_delete_locked(key, b.rev);
    seen_rev_ = std::max(seen_rev_, b.rev);
    watched_rev_ = std::max(watched_rev_, b.rev);
    prune_locked();
}

void Store::apply_locked(Batch &b) {
    switch (b.kind) {
    case Batch::kSnapshot:
        apply_snapshot_locked(b);
        return;
    case Batch::kLost:
        listener_->lost(b.code);
        return;
    case Batch::kEvents:
        break;
    }
    for (const pb::Event &ev : b.events) {
        const pb::KeyValue &kv = ev.kv();
        if (!in_tree(kv.key()) || kv.mod_revision() <= 0) continue;
        if (ev.type() == pb::Event::PUT) {
            Value v;
            if (decode_value(kv.value(), &v))
                apply_put_locked(kv.key(), kv.mod_revision(), v);
            else
                apply_delete_locked(kv.key(), kv.mod_revision());  // no longer an item
        } else if (ev.type() == pb::Event::DELETE) {
            // The previous value is the mirror's, whatever prev_kv says:
            // handlers see what they were told before.
            apply_delete_locked(kv.key(), kv.mod_revision());
        } else if (!logged_bad_event_) {
            logged_bad_event_ = true;
            vo_syslog(3, "sysdb: etcd watch sent an event of unknown type %d; ignored",
                      static_cast<int>(ev.type()));
        }
    }
    watched_rev_ = std::max(watched_rev_, b.rev);
    seen_rev_ = std::max(seen_rev_, b.rev);
    prune_locked();
}

// Deletions reported by a call are kept until the watch has passed them.
void Store::prune_locked() {
    if (tombstones_.size() < prune_at_) return;
    for (auto it = tombstones_.begin(); it != tombstones_.end();)
        it = it->second <= watched_rev_ ? tombstones_.erase(it) : std::next(it);
    prune_at_ = std::max<size_t>(1024, 2 * tombstones_.size());
}

void Store::post(Batch b) {
    {
        std::lock_guard<std::mutex> g(inbox_mu_);
        inbox_.push_back(std::move(b));
    }
    listener_->pending();
}

void Store::drain_locked() {
    std::deque<Batch> batches;
    {
        std::lock_guard<std::mutex> g(inbox_mu_);
        batches.swap(inbox_);
    }
    for (Batch &b : batches) apply_locked(b);
}

void Store::poll() {
    std::lock_guard<std::mutex> g(state_mu_);
    drain_locked();
}

int64_t Store::revision() {
    std::lock_guard<std::mutex> g(state_mu_);
    return seen_rev_;
}

// ---- calls ----------------------------------------------------------------

uint32_t Store::get(std::string_view path, Value *out) {
    if (uint32_t rc = check_path(path)) return rc;
    pb::RangeResponse resp;
    CallError e = peers_.call([&](Peer &p, grpc::ClientContext *ctx, const pb::ResponseHeader **h) {
        pb::RangeRequest req;
        req.set_key(std::string(path));
        resp.Clear();
        grpc::Status st = p.kv->Range(ctx, req, &resp);
        *h = &resp.header();
        return st;
    });
    if (e) return fail(e);
    if (resp.kvs_size() == 0 || resp.kvs(0).key() != path) return SYSDB_NO_MATCH;
    if (!decode_value(resp.kvs(0).value(), out)) return SYSDB_NO_MATCH;
    return PLAT_OK;
}

uint32_t Store::set(std::string_view path, const Value &value) { return put(path, value, false); }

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
    lease_id_.store(resp.id());
    run_cv_.notify_all();  // the keep-alive stream starts
    return PLAT_OK;
}

uint32_t Store::put(std::string_view path, const Value &value, bool owned) {
    if (uint32_t rc = check_path(path)) return rc;
    if (value.bytes.size() > SYSDB_MAX_VALUE) {
        CallError e;
        e.fault = Fault::kTooLarge;
        e.why = "value of " + std::to_string(value.bytes.size()) + " bytes for '" +
                std::string(path) + "' is too large for the store";
        fail(e);
        return SYSDB_ERR_BAD_LENGTH;
    }
    if (owned)
        if (uint32_t rc = ensure_lease()) return rc;
    const std::string raw = encode_value(value);
    pb::PutResponse resp;
    CallError e = peers_.call([&](Peer &p, grpc::ClientContext *ctx, const pb::ResponseHeader **h) {
        pb::PutRequest req;
        req.set_key(std::string(path));
        req.set_value(raw);
        if (owned) req.set_lease(lease_id_.load());
        resp.Clear();
        grpc::Status st = p.kv->Put(ctx, req, &resp);
        *h = &resp.header();
        return st;
    });
    if (e && e.fault == Fault::kTooLarge)
        e.why = "value of " + std::to_string(value.bytes.size()) + " bytes for '" +
                std::string(path) + "' is too large for the store (" + e.why + ")";
    if (e) return fail(e);
    std::lock_guard<std::mutex> g(state_mu_);
    drain_locked();  // what the watch brought first is reported first
    apply_put_locked(std::string(path), resp.header().revision(), value);
    return PLAT_OK;
}

uint32_t Store::remove(std::string_view path) {
    if (uint32_t rc = check_path(path)) return rc;
    pb::DeleteRangeResponse resp;
    CallError e = peers_.call([&](Peer &p, grpc::ClientContext *ctx, const pb::ResponseHeader **h) {
        pb::DeleteRangeRequest req;
        req.set_key(std::string(path));
        resp.Clear();
        grpc::Status st = p.kv->DeleteRange(ctx, req, &resp);
        *h = &resp.header();
        return st;
    });
    if (e) return fail(e);
    std::lock_guard<std::mutex> g(state_mu_);
    drain_locked();
    if (resp.deleted() == 0) return SYSDB_NO_MATCH;
    apply_delete_locked(std::string(path), resp.header().revision());
    return PLAT_OK;
}

uint32_t Store::remove_matching(std::string_view prefix, std::string_view pattern) {
    std::string scan(prefix);
    scan.append(pattern_literal_prefix(pattern));
    if (uint32_t rc = check_path(scan)) return rc;
    pb::RangeResponse keys;
    CallError e = peers_.call([&](Peer &p, grpc::ClientContext *ctx, const pb::ResponseHeader **h) {
        pb::RangeRequest req;
        req.set_key(scan);
        req.set_range_end(prefix_end(scan));
        req.set_keys_only(true);
        keys.Clear();
        grpc::Status st = p.kv->Range(ctx, req, &keys);
        *h = &keys.header();
        return st;
    });
    if (e) return fail(e);
    std::vector<std::string> hits;
    for (const pb::KeyValue &kv : keys.kvs()) {
        std::string_view k = kv.key();
        if (in_tree(k) && starts_with(k, prefix) && pattern_match(pattern, k.substr(prefix.size())))
            hits.emplace_back(k);
    }
    if (hits.empty()) return SYSDB_NO_MATCH;
    // One transaction per batch of keys: a delete of more keys than the
    // store takes in one transaction is made of several.
    bool any = false;
    for (size_t at = 0; at < hits.size(); at += kMaxTxnOps) {
        size_t end = std::min(hits.size(), at + kMaxTxnOps);
        pb::TxnResponse resp;
        e = peers_.call([&](Peer &p, grpc::ClientContext *ctx, const pb::ResponseHeader **h) {
            pb::TxnRequest req;
            for (size_t i = at; i < end; ++i)
                req.add_success()->mutable_request_delete_range()->set_key(hits[i]);
            resp.Clear();
            grpc::Status st = p.kv->Txn(ctx, req, &resp);
            *h = &resp.header();
            return st;
        });
        if (e) return fail(e);
        std::lock_guard<std::mutex> g(state_mu_);
        drain_locked();
        for (int i = 0; i < resp.responses_size() && at + i < end; ++i) {
            if (resp.responses(i).response_delete_range().deleted() == 0) continue;
            any = true;
            apply_delete_locked(hits[at + i], resp.header().revision());
        }
    }
    return any ? PLAT_OK : SYSDB_NO_MATCH;
}

uint32_t Store::list(std::string_view prefix, const ItemFn &fn) {
    std::lock_guard<std::mutex> g(state_mu_);
    for (auto it = mirror_.lower_bound(prefix); it != mirror_.end() && starts_with(it->first, prefix);
         ++it)
        fn(it->first, it->second.value);
    return PLAT_OK;
}

void Store::clear() {
    pb::DeleteRangeResponse resp;
    CallError e = peers_.call([&](Peer &p, grpc::ClientContext *ctx, const pb::ResponseHeader **h) {
        pb::DeleteRangeRequest req;
        req.set_key(kTreeKey);
        req.set_range_end(prefix_end(kTreeKey));
        req.set_prev_kv(true);
        resp.Clear();
        grpc::Status st = p.kv->DeleteRange(ctx, req, &resp);
        *h = &resp.header();
        return st;
    });
    std::lock_guard<std::mutex> g(state_mu_);
    {
        std::lock_guard<std::mutex> i(inbox_mu_);
        inbox_.clear();
    }
    if (e) {
        fail(e);
        return;
    }
    // Forgotten without reports; the watch's echo of the deletions is older
    // than what the mirror holds and is dropped.
    int64_t rev = resp.header().revision();
    for (auto &[key, item] : mirror_) tombstones_[key] = std::max(rev, item.rev);
    for (const pb::KeyValue &kv : resp.prev_kvs())
        if (in_tree(kv.key())) tombstones_[kv.key()] = std::max(rev, floor_locked(kv.key()));
    mirror_.clear();
    seen_rev_ = std::max(seen_rev_, rev);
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
    bool lost_reported = false;
    auto outage = [&](const std::string &why) {
        if (outage_since == Clock::time_point{}) {
            outage_since = Clock::now();
            vo_syslog(4, "sysdb: etcd watch interrupted: %s", why.c_str());
        }
        if (!lost_reported && Clock::now() - outage_since >= peers_.timeout()) {
            lost_reported = true;
            vo_syslog(3, "sysdb: etcd store unreachable: %s", why.c_str());
            Batch b;
            b.kind = Batch::kLost;
            b.code = SYSDB_ERR_ABSENT;
            post(std::move(b));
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
            Batch b;
            b.kind = Batch::kSnapshot;
            b.rev = resp.header().revision();
            b.kvs.assign(resp.kvs().begin(), resp.kvs().end());
            next = b.rev + 1;
            post(std::move(b));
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
                lost_reported = false;
                backoff = kRetryMin;
                continue;
            }
            if (!created) continue;  // nothing is ours before the watch exists
            Batch b;
            b.kind = Batch::kEvents;
            int64_t top = 0;
            for (const pb::Event &ev : resp.events()) top = std::max(top, ev.kv().mod_revision());
            // A response without events is a progress report: every change
            // up to its revision has been sent.
            if (resp.events_size() == 0) top = resp.header().revision();
            b.rev = top;
            b.events.assign(resp.events().begin(), resp.events().end());
            next = std::max(next, top + 1);
            post(std::move(b));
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
        if (expired) {
            // The store has dropped the process's own items: the client
            // learns it as a loss and publishes them again under a new lease.
            vo_syslog(3, "sysdb: etcd lease %llx expired; the process's own items are gone",
                      static_cast<unsigned long long>(id));
            int64_t expect = id;
            lease_id_.compare_exchange_strong(expect, 0);
            Batch b;
            b.kind = Batch::kLost;
            b.code = SYSDB_ERR_CONN_LOST;
            post(std::move(b));
            continue;
        }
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
