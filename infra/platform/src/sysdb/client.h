// The sysdb client: connections, notification registrations and their
// delivery, in front of one backend per process. The C calls (c_api.cc)
// only check arguments and faults and call in here.
#ifndef PLATFORM_SRC_SYSDB_CLIENT_H
#define PLATFORM_SRC_SYSDB_CLIENT_H

#include <stdint.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/sysdb.h"
#include "sysdb/backend.h"

namespace sysdb {

class Client {
public:
    // The process's client; created on first use and never destroyed, so
    // that calls made while the process exits still find it.
    static Client &get();
    // Stops the notification thread when a client exists (library unload).
    static void unload();

    uint32_t bind(uint64_t *conn, std::string_view path, uint32_t flags);
    uint32_t unbind(uint64_t conn);
    uint32_t coid(uint64_t conn, int32_t *out);
    uint32_t register_notification(uint64_t conn, std::string_view path, uint32_t events,
                                   sysdb_notify_fn fn, void *ctx, uint64_t loop,
                                   uint32_t *handle);
    uint32_t unregister(uint64_t conn, uint32_t handle);
    uint32_t set(uint64_t conn, std::string_view item, uint32_t type, const void *value,
                 uint32_t length, bool owned);
    uint32_t remove(uint64_t conn, std::string_view item, bool pattern);
    // Ops with paths relative to the connection, made absolute here.
    uint32_t commit(uint64_t conn, std::vector<Op> ops);
    // conn 0: item is an absolute path.
    uint32_t get_item(uint64_t conn, std::string_view item, Value *out);
    // Items whose path (relative to conn, absolute when conn is 0) begins
    // with prefix; fn gets the same form of path, called without any lock.
    uint32_t list(uint64_t conn, std::string_view prefix, const ItemFn &fn, Revision *revision);

    // Test controls.
    void reset();
    uint32_t break_connection(uint64_t conn);
    uint32_t break_all();
    void store_lost();
    uint32_t release_owned();
    uint32_t count(std::string_view prefix);
    void foreach(std::string_view prefix, const ItemFn &fn);
    uint32_t conn_count();
    uint32_t registration_count();
    void flush();

    // Runs queued notifications of one loop registration (posted work).
    void drain_loop(uint32_t handle);

private:
    struct Note {
        std::string item;
        uint32_t event = 0;
        uint32_t type = 0;
        bool has_prev = false, has_now = false;
        std::string prev, now;
        Revision revision = 0;
    };
    struct Reg {
        uint32_t handle = 0;
        uint64_t conn = 0;
        std::string path;  // relative, compared with the marker-free name
        uint32_t events = 0;
        sysdb_notify_fn fn = nullptr;
        void *ctx = nullptr;
        uint64_t loop = 0;  // 0: the notification thread
        bool active = true;
        bool scheduled = false;  // a drain is posted to the loop
        std::deque<Note> queue;  // loop deliveries not yet run
        bool running = false;
        std::thread::id runner;
        // While the replay is read: changes held back, then those above floor
        // follow the replay (nothing twice, nothing missed).
        bool replaying = false;
        std::vector<Note> held;
        bool has_floor = false;
        Revision floor = 0;
    };
    using RegPtr = std::shared_ptr<Reg>;
    struct Conn {
        std::string bind;  // ends in "/"
        uint32_t flags = 0;
        int32_t coid = 0;
        bool broken = false;
        std::vector<uint32_t> regs;
    };
    struct ThreadItem {
        uint64_t seq;
        uint32_t reg;
        Note note;
    };
    // Work that must run after the lock is released.
    struct Deferred {
        std::vector<std::pair<uint64_t, uint32_t>> posts;  // loop, registration
        std::vector<int32_t> losses;                       // connection ids
        bool empty() const { return posts.empty() && losses.empty(); }
    };
    // Forwards one backend's reports; the generation tells a backend that a
    // reset dropped from the current one.
    class Link final : public Listener {
    public:
        Link(Client *c, uint64_t gen) : client_(c), gen_(gen) {}
        void changed(const Change &change) override { client_->on_change(gen_, change); }
        void lost(uint32_t code) override { client_->on_lost(gen_, code); }

    private:
        Client *client_;
        uint64_t gen_;
    };
    // Shared by the calls using it: the backend is called without the
    // client's lock, and ends when the last of them is done.
    struct Store {
        std::unique_ptr<Link> link;
        std::unique_ptr<Backend> backend;  // destroyed first
    };
    using StorePtr = std::shared_ptr<Store>;
    // The client's lock; releasing it runs the deferred work.
    class Lock {
    public:
        explicit Lock(Client &c) : c_(c), lk_(c.mu_) {}
        ~Lock();
        std::unique_lock<std::mutex> &lk() { return lk_; }

    private:
        Client &c_;
        std::unique_lock<std::mutex> lk_;
    };
    Client() = default;

    void on_change(uint64_t gen, const Change &change);
    void on_lost(uint64_t gen, uint32_t code);
    void route_locked(const Change &change);
    void enqueue_locked(Reg &reg, Note note);
    // The store, opened if need be (outside the lock).
    uint32_t acquire(StorePtr *out);
    // The connection's store and the absolute path of a relative name.
    uint32_t conn_path(uint64_t conn, std::string_view item, StorePtr *store, std::string *path);
    uint32_t find_conn_locked(uint64_t handle, Conn **out);
    void deactivate_locked(Reg &reg);
    uint32_t break_locked(Conn &conn);
    void wait_idle_locked(Lock &l, const std::vector<RegPtr> &regs);
    void deliver_locked(std::unique_lock<std::mutex> &lk, Reg &reg, Note &note);
    void run_deferred(Deferred &d);
    void ensure_thread_locked();
    void thread_main(uint64_t gen);
    std::thread stop_thread_locked();
    static void join_or_detach(std::thread &t);

    std::mutex mu_;
    std::condition_variable work_cv_;  // the notification thread waits for work
    std::condition_variable idle_cv_;  // a callback ended or thread work was done

    std::mutex open_mu_;  // one opener at a time, without the client's lock
    StorePtr store_;
    uint64_t store_gen_ = 0;  // the current store's link; 0: none
    uint64_t next_gen_ = 0;
    std::map<uint64_t, Conn> conns_;
    std::map<uint32_t, RegPtr> regs_;
    std::set<int32_t> coids_;
    uint64_t next_conn_ = 1;
    int32_t next_coid_ = 1;
    uint32_t next_reg_ = 1;

    std::deque<ThreadItem> tq_;
    uint64_t tq_enqueued_ = 0, tq_done_ = 0;
    std::thread thread_;
    bool thread_on_ = false;
    uint64_t thread_gen_ = 0;
    bool unloading_ = false;

    Deferred deferred_;
};

}  // namespace sysdb

#endif
