/*
 * Keeps the process's sysdb connections and notification registrations and passes item operations
 * on to one shared backend. A bind opens the store on demand; later calls look the connection up
 * under the client's mutex, take a shared reference to the store and call the backend with the
 * mutex released. Backend changes are matched against each connection's registrations and queued
 * for an event loop or the client's own thread, and callbacks run unlocked. Calls into the event
 * code are collected while the mutex is held and made when the Lock guard ends. Store and thread
 * each carry a generation number, which makes reports and threads from before a reset harmless.
 */
#include "sysdb/client.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <utility>

#include "platform/errors.h"
#include "platform/event.h"
#include "sysdb/names.h"

namespace sysdb {
namespace {

// Connection handles are registry ids, offset so that small integers and
// pointers never name a connection by accident.
constexpr uint64_t kConnBase = 0x5db0000000000000ull;
// Connection ids for the event code are positive 32-bit numbers; after this one the search starts
// again at 1.
constexpr int32_t kMaxCoid = 0x7fffffff;
// Loop drains hand the loop back after this many notifications.
constexpr size_t kLoopBatch = 64;

// Set on the notification thread alone, so that flush can tell when it is called from a callback
// there.
thread_local bool tl_notify_thread = false;

// A plain pointer that is not deleted, so late callers during process exit still find a client.
Client *g_client = nullptr;
std::once_flag g_client_once;

// The argument is a registration handle carried in a pointer, not an address. The registration may
// have ended before the loop gets here, and drain_loop then finds nothing and returns.
void post_drain(void *arg) {
    Client::get().drain_loop(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(arg)));
}

// Created and present share a bit, so whoever asks for creations also gets a replay of the items
// already there. An unknown event gives 0, which matches no registration.
uint32_t event_bit(uint32_t event) {
    switch (event) {
    case SYSDB_EVENT_CREATED:
    case SYSDB_EVENT_PRESENT:
        return 0x1;
    case SYSDB_EVENT_CHANGED:
        return 0x2;
    case SYSDB_EVENT_DELETED:
        return 0x4;
    default:
        return 0;
    }
}

}  // namespace

Client &Client::get() {
    std::call_once(g_client_once, [] { g_client = new Client(); });
    return *g_client;
}

void Client::unload() {
    // Unloading a process that did not use the sysdb must not create the client just to stop it.
    if (!g_client) return;
    std::thread t;
    {
        // The flag keeps later notifications from starting a new thread. The lock must be gone
        // before the join below, because the thread needs the mutex to see that it should end.
        Lock l(*g_client);
        g_client->unloading_ = true;
        t = g_client->stop_thread_locked();
    }
    join_or_detach(t);
}

// Work that calls out of the client waits in deferred_ until the guard ends. It is taken out first
// and run after the unlock, so the called code may enter the sysdb again without a deadlock.
Client::Lock::~Lock() {
    if (c_.deferred_.empty()) return;
    Deferred d;
    std::swap(d, c_.deferred_);
    lk_.unlock();
    c_.run_deferred(d);
}

void Client::run_deferred(Deferred &d) {
    for (auto [loop, handle] : d.posts) {
        void *token = reinterpret_cast<void *>(static_cast<uintptr_t>(handle));
        if (event_manager_post(loop, post_drain, token) == PLAT_OK) continue;
        // The loop is gone: nothing will ever run these.
        Lock l(*this);
        // Clearing the scheduled flag matters: left set, it would keep later notifications from
        // ever posting again.
        auto it = regs_.find(handle);
        if (it != regs_.end()) {
            it->second->scheduled = false;
            it->second->queue.clear();
        }
    }
    for (int32_t coid : d.losses) event_conn_report_loss(coid);
}

// ---- backend reports ----------------------------------------------------

void Client::on_change(uint64_t gen, const Change &change) {
    Lock l(*this);
    // Link reports carry the generation given when their store was opened. A mismatch means the
    // store was reset, or is still being opened and not yet published.
    if (gen != store_gen_) return;
    route_locked(change);
}

void Client::on_lost(uint64_t gen, uint32_t) {
    Lock l(*this);
    if (gen != store_gen_) return;
    // The store stays in place after a loss. Existing connections are broken for good, while a new
    // bind takes the same store and calls reopen on it.
    for (auto &[h, c] : conns_) break_locked(c);
}

void Client::route_locked(const Change &change) {
    uint32_t bit = event_bit(change.event);
    for (auto &[h, conn] : conns_) {
        if (conn.broken || conn.regs.empty() || !starts_with(change.path, conn.bind)) continue;
        std::string_view rel = std::string_view(change.path).substr(conn.bind.size());
        // Registrations are matched on the name without its markers, but the callback receives the
        // name with them.
        std::string plain = strip_markers(rel);
        for (uint32_t rh : conn.regs) {
            auto found = regs_.find(rh);
            if (found == regs_.end()) continue;
            Reg &reg = *found->second;
            if (!reg.active || !(reg.events & bit) || !starts_with(plain, reg.path)) continue;
            // The listing behind the replay already shows changes up to the floor. With a floor of
            // 40, a late report of revision 40 is dropped and 41 goes through.
            if (reg.has_floor && change.revision <= reg.floor) continue;  // in the replay
            Note n;
            n.item.assign(rel);
            n.event = change.event;
            n.revision = change.revision;
            // A deletion carries the old value and its type, a creation the new one, and a change
            // both.
            if (change.event == SYSDB_EVENT_DELETED) {
                n.type = change.prev.type;
                n.has_prev = true;
                n.prev = change.prev.bytes;
            } else {
                n.type = change.now.type;
                n.has_now = true;
                n.now = change.now.bytes;
                if (change.event == SYSDB_EVENT_CHANGED) {
                    n.has_prev = true;
                    n.prev = change.prev.bytes;
                }
            }
            enqueue_locked(reg, std::move(n));
        }
    }
}

// ---- delivery -----------------------------------------------------------

void Client::enqueue_locked(Reg &reg, Note note) {
    // Until the replay has been listed nobody knows which changes it already contains, so they are
    // set aside for register_notification to sort out.
    if (reg.replaying && note.event != SYSDB_EVENT_PRESENT) {
        reg.held.push_back(std::move(note));
        return;
    }
    if (reg.loop) {
        reg.queue.push_back(std::move(note));
        // One post at a time is outstanding for each registration; further notifications join the
        // queue that post will drain.
        if (!reg.scheduled) {
            reg.scheduled = true;
            deferred_.posts.emplace_back(reg.loop, reg.handle);
        }
        return;
    }
    if (unloading_) return;
    ensure_thread_locked();
    // Sequence numbers rise with each item, and flush compares them with tq_done_ to know what has
    // been handled.
    tq_.push_back(ThreadItem{++tq_enqueued_, reg.handle, std::move(note)});
    work_cv_.notify_one();
}

// Runs one callback with the mutex released. The caller must hold its own reference to the
// registration and keep the note alive, because the C struct points into the note's strings. When
// this returns the lock is held again, but the registration may have been ended meanwhile.
void Client::deliver_locked(std::unique_lock<std::mutex> &lk, Reg &reg, Note &note) {
    sysdb_notification n{};
    n.item = note.item.c_str();
    n.event = note.event;
    n.data_type = note.type;
    if (note.has_prev) {
        n.prev_value = note.prev.data();
        n.prev_length = static_cast<uint32_t>(note.prev.size());
    }
    if (note.has_now) {
        n.new_value = note.now.data();
        n.new_length = static_cast<uint32_t>(note.now.size());
    }
    sysdb_notify_fn fn = reg.fn;
    void *ctx = reg.ctx;
    // The running flag and the thread id let wait_idle_locked wait for this callback, unless the
    // wait is made from within it.
    reg.running = true;
    reg.runner = std::this_thread::get_id();
    lk.unlock();
    fn(&n, ctx);
    lk.lock();
    reg.running = false;
    idle_cv_.notify_all();
}

void Client::drain_loop(uint32_t handle) {
    Lock l(*this);
    auto it = regs_.find(handle);
    if (it == regs_.end()) return;
    RegPtr reg = it->second;  // stays alive if unregistered from the callback
    // The budget is fixed at the start, so notifications added by the callbacks wait for another
    // pass. With 100 queued, this pass delivers 64 and the next 36.
    size_t budget = std::min(reg->queue.size(), kLoopBatch);
    // Each callback runs unlocked and may end the registration, so its state is tested again
    // before the next one.
    while (budget-- > 0 && reg->active && !reg->queue.empty()) {
        Note n = std::move(reg->queue.front());
        reg->queue.pop_front();
        deliver_locked(l.lk(), *reg, n);
    }
    // The scheduled flag stays set while a follow-up post is pending, which keeps enqueue_locked
    // from adding a second.
    if (reg->active && !reg->queue.empty())
        deferred_.posts.emplace_back(reg->loop, reg->handle);
    else
        reg->scheduled = false;
}

void Client::ensure_thread_locked() {
    // The thread starts with the first notification that needs it. After a stop the flag is false
    // again, so the next one starts a new thread under the new generation.
    if (thread_on_) return;
    thread_on_ = true;
    thread_ = std::thread(&Client::thread_main, this, thread_gen_);
}

void Client::thread_main(uint64_t gen) {
    tl_notify_thread = true;
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
        // The generation is tested before the queue: a stopped thread must leave even if items for
        // its successor are already waiting.
        work_cv_.wait(lk, [&] { return thread_gen_ != gen || !tq_.empty(); });
        if (thread_gen_ != gen) break;
        ThreadItem item = std::move(tq_.front());
        tq_.pop_front();
        // The registration may have ended since the item was queued. Its item is then skipped but
        // still counted as done, otherwise flush would wait forever.
        auto it = regs_.find(item.reg);
        if (it != regs_.end() && it->second->active) {
            RegPtr reg = it->second;
            deliver_locked(lk, *reg, item.note);
        }
        if (thread_gen_ == gen) tq_done_ = std::max(tq_done_, item.seq);
        idle_cv_.notify_all();
    }
}

std::thread Client::stop_thread_locked() {
    // Stops the thread by making its generation stale. Dropped items count as done so that flush
    // callers wake up. The thread object goes to the caller, who must join it without the mutex.
    ++thread_gen_;
    thread_on_ = false;
    tq_.clear();
    tq_done_ = tq_enqueued_;
    work_cv_.notify_all();
    idle_cv_.notify_all();
    return std::move(thread_);
}

void Client::join_or_detach(std::thread &t) {
    // A thread that was not started, or was already handed out, has nothing to join.
    if (!t.joinable()) return;
    if (t.get_id() == std::this_thread::get_id())
        t.detach();  // a callback of that thread reset the sysdb; it ends on return
    else
        t.join();
}

void Client::wait_idle_locked(Lock &l, const std::vector<RegPtr> &regs) {
    auto self = std::this_thread::get_id();
    // Callbacks running on the calling thread are left out, so one may unregister itself without
    // waiting for its own return. The wait releases the mutex, so callers finish their table
    // changes first.
    idle_cv_.wait(l.lk(), [&] {
        for (const RegPtr &r : regs)
            if (r->running && r->runner != self) return false;
        return true;
    });
}

void Client::flush() {
    if (tl_notify_thread) return;  // waiting for ourselves would never end
    std::unique_lock<std::mutex> lk(mu_);
    // Waits for what was queued at this moment, not for later arrivals. With 5 queued and 3 done
    // it returns at 5, even if a sixth has come in. Notifications queued for event loops are not
    // covered.
    uint64_t target = tq_enqueued_;
    idle_cv_.wait(lk, [&] { return tq_done_ >= target; });
}

// ---- connections --------------------------------------------------------

namespace {

uint32_t deadline_setting() {
    const char *text = getenv("SYSDB_DEADLINE_MS");
    if (!text || !*text) return kDefaultDeadlineMs;
    char *end = nullptr;
    unsigned long v = strtoul(text, &end, 10);
    // Trailing characters, zero and values above the limit all fall back to the default: "250" is
    // taken, "250ms" is not.
    if (*end != '\0' || v == 0 || v > kMaxDeadlineMs) return kDefaultDeadlineMs;
    return static_cast<uint32_t>(v);
}

}  // namespace

uint32_t Client::acquire(StorePtr *out) {
    {
        Lock l(*this);
        if (store_) {
            *out = store_;
            return PLAT_OK;
        }
    }
    // Openers queue here and not on the main mutex, so other calls go on during a slow opening and
    // the backend can report through its link without a deadlock.
    std::lock_guard<std::mutex> opening(open_mu_);
    uint64_t gen = 0;
    {
        Lock l(*this);
        // Another thread may have opened the store while this one waited for its turn.
        if (store_) {
            *out = store_;
            return PLAT_OK;
        }
        // The number is drawn before the opening because the link needs it from the start.
        gen = ++next_gen_;
    }
    auto s = std::make_shared<Store>();
    s->link = std::make_unique<Link>(this, gen);
    uint32_t rc = open_backend(getenv("SYSDB_URL"), s->link.get(), deadline_setting(), &s->backend);
    // Nothing has been published yet, so a failed opening is dropped and the next call tries
    // again.
    if (rc != PLAT_OK) return rc;
    Lock l(*this);
    store_ = s;
    store_gen_ = gen;
    *out = std::move(s);
    return PLAT_OK;
}

uint32_t Client::conn_path(uint64_t conn, std::string_view item, StorePtr *store,
                           std::string *path) {
    Lock l(*this);
    Conn *c = nullptr;
    uint32_t rc = find_conn_locked(conn, &c);
    if (rc != PLAT_OK) return rc;
    // The limit applies to the joined path, so two parts that are each short enough can still be
    // refused together.
    if (c->bind.size() + item.size() > SYSDB_MAX_PATH) return SYSDB_ERR_PATH_TOO_LONG;
    // The reference handed out keeps the store alive through the caller's backend call, even if a
    // reset drops it in between.
    if (!store_) return SYSDB_ERR_CONN_LOST;
    *store = store_;
    *path = c->bind + std::string(item);
    return PLAT_OK;
}

uint32_t Client::find_conn_locked(uint64_t handle, Conn **out) {
    auto it = conns_.find(handle);
    if (it == conns_.end()) return SYSDB_ERR_UNKNOWN_CONN;
    // A broken connection stays in the table until it is unbound, so its owner is told of the loss
    // and not that the handle is unknown. The pointer returned below is good only under the lock.
    if (it->second.broken) return SYSDB_ERR_CONN_LOST;
    *out = &it->second;
    return PLAT_OK;
}

uint32_t Client::bind(uint64_t *conn, std::string_view path, uint32_t flags) {
    StorePtr store;
    uint32_t rc = acquire(&store);
    if (rc != PLAT_OK) return rc;
    // Called for each bind, also on a store that was already open, and outside the mutex.
    store->backend->reopen();
    Lock l(*this);
    // Looks for the next free id from where the last search ended. With 5 and 6 in use and 5 next,
    // this bind gets 7 and the next one starts at 8.
    int32_t coid = next_coid_;
    while (coids_.count(coid)) coid = coid == kMaxCoid ? 1 : coid + 1;
    next_coid_ = coid == kMaxCoid ? 1 : coid + 1;
    coids_.insert(coid);
    uint64_t handle = kConnBase + next_conn_++;
    Conn &c = conns_[handle];
    c.bind = bind_prefix(path);
    c.flags = flags;
    c.coid = coid;
    *conn = handle;
    return PLAT_OK;
}

uint32_t Client::unbind(uint64_t conn) {
    Lock l(*this);
    // Looks in the table directly and not through find_conn_locked, because broken connections
    // must be unbindable too.
    auto it = conns_.find(conn);
    if (it == conns_.end()) return SYSDB_ERR_UNKNOWN_CONN;
    std::vector<RegPtr> ended;
    for (uint32_t h : it->second.regs) {
        auto r = regs_.find(h);
        if (r == regs_.end()) continue;
        deactivate_locked(*r->second);
        ended.push_back(std::move(r->second));
        regs_.erase(r);
    }
    coids_.erase(it->second.coid);
    conns_.erase(it);
    // The tables are already clean when the mutex is released for the wait. On return no other
    // thread is inside a callback of this connection, so the caller may free its contexts.
    wait_idle_locked(l, ended);
    return PLAT_OK;
}

uint32_t Client::coid(uint64_t conn, int32_t *out) {
    Lock l(*this);
    Conn *c = nullptr;
    uint32_t rc = find_conn_locked(conn, &c);
    if (rc != PLAT_OK) return rc;
    *out = c->coid;
    return PLAT_OK;
}

void Client::deactivate_locked(Reg &reg) {
    // Items already in the thread's queue are not searched for; the thread skips them when it
    // finds the registration inactive or gone.
    reg.active = false;
    reg.queue.clear();
}

uint32_t Client::break_locked(Conn &conn) {
    // A second break changes nothing, so a loss is reported once per connection.
    if (conn.broken) return SYSDB_ERR_CONN_LOST;
    conn.broken = true;
    for (uint32_t h : conn.regs) {
        auto r = regs_.find(h);
        if (r != regs_.end()) deactivate_locked(*r->second);
    }
    deferred_.losses.push_back(conn.coid);
    return PLAT_OK;
}

// ---- registrations ------------------------------------------------------

uint32_t Client::register_notification(uint64_t conn, std::string_view path, uint32_t events,
                                       sysdb_notify_fn fn, void *ctx, uint64_t loop,
                                       uint32_t *handle) {
    auto reg = std::make_shared<Reg>();
    StorePtr store;
    std::string bind;
    {
        Lock l(*this);
        Conn *c = nullptr;
        uint32_t rc = find_conn_locked(conn, &c);
        if (rc != PLAT_OK) return rc;
        if (c->bind.size() + path.size() > SYSDB_MAX_PATH) return SYSDB_ERR_PATH_TOO_LONG;
        if (!store_) return SYSDB_ERR_CONN_LOST;
        // Handle 0 is skipped, as are handles still in use after the counter wraps.
        uint32_t h = next_reg_;
        while (h == 0 || regs_.count(h)) ++h;
        next_reg_ = h + 1;
        reg->handle = h;
        reg->conn = conn;
        reg->path.assign(path);
        reg->events = events;
        reg->fn = fn;
        reg->ctx = ctx;
        reg->loop = loop;
        // Set before the registration becomes visible in the tables, so that a change arriving
        // during the listing is held and not delivered ahead of the replay.
        reg->replaying = (events & event_bit(SYSDB_EVENT_PRESENT)) != 0;
        regs_.emplace(h, reg);
        c->regs.push_back(h);
        if (!reg->replaying) {
            *handle = h;
            return PLAT_OK;
        }
        store = store_;
        bind = c->bind;
    }
    // The replay is read without the lock; the changes reported meanwhile
    // are held by the registration and sorted out by revision below.
    std::vector<std::pair<std::string, Value>> present;
    Revision at = 0;
    uint32_t rc = store->backend->list(
        bind,
        [&](std::string_view p, const Value &v) {
            std::string_view rel = p.substr(bind.size());
            if (starts_with(strip_markers(rel), reg->path)) present.emplace_back(rel, v);
        },
        &at);
    // The lock is kept to the end, so no replayed notification is delivered before the caller's
    // handle has been written.
    Lock l(*this);
    auto found = conns_.find(conn);
    // While the listing ran unlocked the connection may have been unbound, broken or reset, so it
    // is looked up afresh.
    if (rc == PLAT_OK && (found == conns_.end() || found->second.broken || !reg->active))
        rc = found == conns_.end() ? SYSDB_ERR_UNKNOWN_CONN : SYSDB_ERR_CONN_LOST;
    if (rc != PLAT_OK) {
        // Takes the registration out of both tables again; either step does nothing if an unbind
        // or reset was faster.
        deactivate_locked(*reg);
        reg->held.clear();
        regs_.erase(reg->handle);
        if (found != conns_.end()) {
            auto &v = found->second.regs;
            v.erase(std::remove(v.begin(), v.end(), reg->handle), v.end());
        }
        return rc;
    }
    std::vector<Note> held;
    std::swap(held, reg->held);
    // Must be cleared before anything is queued below, or the held changes would be put back on
    // the held list.
    reg->replaying = false;
    reg->has_floor = true;
    reg->floor = at;
    for (auto &[rel, v] : present) {
        Note n;
        n.item = std::move(rel);
        n.event = SYSDB_EVENT_PRESENT;
        n.type = v.type;
        n.has_now = true;
        n.now = std::move(v.bytes);
        n.revision = at;
        enqueue_locked(*reg, std::move(n));
    }
    // Held changes follow the replay, and those it already contains are dropped. With a listing at
    // revision 40, a held 39 is discarded and 41 is delivered.
    for (Note &n : held)
        if (n.revision > at) enqueue_locked(*reg, std::move(n));
    *handle = reg->handle;
    return PLAT_OK;
}

uint32_t Client::unregister(uint64_t conn, uint32_t handle) {
    Lock l(*this);
    // A broken connection's registrations still end here, and a callback of
    // one that is running is still waited for: the caller frees its context
    // next.
    auto found = conns_.find(conn);
    if (found == conns_.end()) return SYSDB_ERR_UNKNOWN_CONN;
    Conn *c = &found->second;
    const uint32_t answer = c->broken ? SYSDB_ERR_CONN_LOST : PLAT_OK;
    // The handle must belong to this very connection; one taken from another connection is unknown
    // here.
    auto pos = std::find(c->regs.begin(), c->regs.end(), handle);
    if (pos == c->regs.end()) return SYSDB_ERR_UNKNOWN_REG;
    c->regs.erase(pos);
    // Found without a check, because a connection's list and this table are changed together under
    // one lock.
    auto it = regs_.find(handle);
    std::vector<RegPtr> ended{it->second};
    deactivate_locked(*it->second);
    regs_.erase(it);
    wait_idle_locked(l, ended);
    return answer;
}

// ---- items --------------------------------------------------------------

uint32_t Client::set(uint64_t conn, std::string_view item, uint32_t type, const void *value,
                     uint32_t length, bool owned) {
    StorePtr store;
    std::string path;
    uint32_t rc = conn_path(conn, item, &store, &path);
    if (rc != PLAT_OK) return rc;
    Value v;
    v.type = type;
    // The value is copied with its length, so embedded NUL bytes are kept.
    v.bytes.assign(static_cast<const char *>(value), length);
    return store->backend->set(path, v, owned);
}

uint32_t Client::remove(uint64_t conn, std::string_view item, bool pattern) {
    StorePtr store;
    std::string path;
    // For a pattern only the bind prefix is wanted. It goes to the backend apart from the pattern,
    // so the joined length needs its own check.
    uint32_t rc = conn_path(conn, pattern ? std::string_view() : item, &store, &path);
    if (rc != PLAT_OK) return rc;
    if (pattern) {
        if (path.size() + item.size() > SYSDB_MAX_PATH) return SYSDB_ERR_PATH_TOO_LONG;
        return store->backend->remove_matching(path, item);
    }
    return store->backend->remove(path);
}

uint32_t Client::commit(uint64_t conn, std::vector<Op> ops) {
    StorePtr store;
    std::string bind;
    uint32_t rc = conn_path(conn, "", &store, &bind);
    if (rc != PLAT_OK) return rc;
    for (Op &op : ops) {
        // Either the path or the pattern is empty, so the sum is the length of the one in use. A
        // pattern's path becomes the bare bind prefix. One operation that is too long ends the
        // call before the backend sees the batch.
        if (bind.size() + op.path.size() + op.pattern.size() > SYSDB_MAX_PATH)
            return SYSDB_ERR_PATH_TOO_LONG;
        op.path.insert(0, bind);
    }
    return store->backend->commit(ops);
}

uint32_t Client::get_item(uint64_t conn, std::string_view item, Value *out) {
    StorePtr store;
    std::string path;
    // Reads without a connection open the store if need be, as a bind does.
    if (conn == 0) {
        if (item.size() > SYSDB_MAX_PATH) return SYSDB_ERR_PATH_TOO_LONG;
        uint32_t rc = acquire(&store);
        if (rc != PLAT_OK) return rc;
        store->backend->reopen();
        path.assign(item);
    } else {
        uint32_t rc = conn_path(conn, item, &store, &path);
        if (rc != PLAT_OK) return rc;
    }
    return store->backend->get(path, out);
}

uint32_t Client::list(uint64_t conn, std::string_view prefix, const ItemFn &fn,
                      Revision *revision) {
    StorePtr store;
    std::string path;
    size_t cut = 0;  // what fn's paths leave out
    if (conn == 0) {
        if (prefix.size() > SYSDB_MAX_PATH) return SYSDB_ERR_PATH_TOO_LONG;
        uint32_t rc = acquire(&store);
        if (rc != PLAT_OK) return rc;
        store->backend->reopen();
        path.assign(prefix);
    } else {
        uint32_t rc = conn_path(conn, prefix, &store, &path);
        if (rc != PLAT_OK) return rc;
        // The length of the bind prefix. With a bind prefix of 10 characters and a prefix of 4 the
        // full path has 14, and the first 10 are cut from each reported item.
        cut = path.size() - prefix.size();
    }
    // Items are gathered first and handed over after the backend has finished, so fn may call the
    // sysdb itself, and it sees nothing of a listing that failed.
    std::vector<std::pair<std::string, Value>> items;
    uint32_t rc = store->backend->list(
        path, [&](std::string_view p, const Value &v) { items.emplace_back(p.substr(cut), v); },
        revision);
    if (rc != PLAT_OK) return rc;
    for (auto &[p, v] : items) fn(p, v);
    return PLAT_OK;
}

// ---- test controls ------------------------------------------------------

void Client::reset() {
    // Both are declared outside the locked block, so the old store and thread are disposed of
    // after the mutex is released.
    std::thread old_thread;
    StorePtr old_store;
    {
        Lock l(*this);
        std::vector<RegPtr> ended;
        for (auto &[h, r] : regs_) {
            deactivate_locked(*r);
            ended.push_back(r);
        }
        // Emptied before the wait below, which releases the mutex: calls that get in then find no
        // old connection.
        regs_.clear();
        conns_.clear();
        coids_.clear();
        old_store = std::move(store_);
        store_.reset();
        store_gen_ = 0;  // late reports of the old store are ignored
        old_thread = stop_thread_locked();
        wait_idle_locked(l, ended);
    }
    // Outside the lock: a backend's own thread may be reporting right now.
    if (old_store) old_store->backend->clear();
    // Another thread in the middle of a backend call may still hold a reference; the store then
    // goes away when that call ends.
    old_store.reset();
    join_or_detach(old_thread);
}

uint32_t Client::break_connection(uint64_t conn) {
    Lock l(*this);
    auto it = conns_.find(conn);
    if (it == conns_.end()) return SYSDB_ERR_UNKNOWN_CONN;
    return break_locked(it->second);
}

uint32_t Client::break_all() {
    Lock l(*this);
    uint32_t n = 0;
    // Connections that were already broken are not counted.
    for (auto &[h, c] : conns_)
        if (break_locked(c) == PLAT_OK) ++n;
    return n;
}

void Client::store_lost() {
    uint64_t gen = 0;
    {
        Lock l(*this);
        // With no store there is nothing to lose. If a reset comes in after the generation is
        // read, on_lost ignores the stale number.
        if (!store_) return;
        gen = store_gen_;
    }
    // The way a backend's own thread reports it: from outside the lock.
    on_lost(gen, SYSDB_ERR_CONN_LOST);
}

uint32_t Client::release_owned() {
    StorePtr store;
    {
        Lock l(*this);
        store = store_;
    }
    // Succeeds without a store and does not open one.
    return store ? store->backend->release_owned() : PLAT_OK;
}

uint32_t Client::count(std::string_view prefix) {
    StorePtr store;
    {
        Lock l(*this);
        store = store_;
    }
    uint32_t n = 0;
    // The prefix is a full path. A listing that fails is not reported; the count holds what was
    // seen until then.
    if (store) store->backend->list(prefix, [&](std::string_view, const Value &) { ++n; }, nullptr);
    return n;
}

void Client::foreach(std::string_view prefix, const ItemFn &fn) {
    StorePtr store;
    {
        Lock l(*this);
        store = store_;
    }
    if (!store) return;
    std::vector<std::pair<std::string, Value>> items;
    store->backend->list(
        prefix,
        [&](std::string_view p, const Value &v) { items.emplace_back(std::string(p), v); },
        nullptr);
    // The caller's function may call the sysdb.
    for (auto &[p, v] : items) fn(p, v);
}

uint32_t Client::conn_count() {
    Lock l(*this);
    uint32_t n = 0;
    // Broken connections remain in the table until unbound but are left out here.
    for (auto &[h, c] : conns_) n += c.broken ? 0 : 1;
    return n;
}

uint32_t Client::registration_count() {
    Lock l(*this);
    uint32_t n = 0;
    // Registrations of broken connections are still in the table, though inactive, so they are not
    // counted.
    for (auto &[h, r] : regs_) n += r->active ? 1 : 0;
    return n;
}

}  // namespace sysdb
