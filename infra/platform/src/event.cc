// Event manager (epoll loop with posted work, fds and timers) and event
// connections with retries.
//
// Handles are ids looked up in a registry, never pointers, so a stale or
// invented handle answers EVENT_ERR_UNKNOWN. Loops and connections are
// shared objects: a thread that found one keeps it alive while it uses it,
// and destroying only takes it out of the registry.
//
// Lock order: registry -> connection state -> loop. No lock is held while a
// user callback runs.
#include <errno.h>
#include <stdint.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "fault_internal.h"
#include "platform/errors.h"
#include "platform/event.h"
#include "platform/test/event_ctl.h"

namespace {

int64_t now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Work that runs on a loop: a user's function, or a step of a connection.
enum class TaskKind { user, conn_connect, conn_lost };

struct Task {
    TaskKind kind;
    void (*fn)(void *);
    void *arg;
    uint64_t conn;
};

struct Timer {
    int64_t deadline;
    uint32_t period_ms;
    Task task;
};

struct Watch {
    uint32_t events;
    uint32_t gen;  // tells a new watch of a reused fd from an old event
    void (*fn)(int, uint32_t, void *);
    void *ctx;
};

struct Loop {
    uint64_t id = 0;
    int epfd = -1;
    int wakefd = -1;
    std::atomic<bool> running{false};
    // The loop the same thread was running when it entered this one (see
    // t_running); touched only by the thread that holds `running`.
    const Loop *outer_run = nullptr;
    std::atomic<bool> stop{false};
    std::atomic<bool> dead{false};

    std::mutex mu;  // guards everything below
    std::deque<Task> tasks;
    std::map<uint32_t, Timer> timers;
    std::set<std::pair<int64_t, uint32_t>> timer_order;
    uint32_t next_timer = 1;
    std::unordered_map<int, Watch> watches;
    uint32_t next_gen = 1;

    ~Loop() {
        if (epfd >= 0) close(epfd);
        if (wakefd >= 0) close(wakefd);
    }

    void wake() {
        uint64_t one = 1;
        ssize_t n;
        do {
            n = write(wakefd, &one, sizeof one);
        } while (n < 0 && errno == EINTR);
        // EAGAIN: the counter is already non-zero, the loop wakes anyway.
    }

    void push(const Task &t) {
        {
            std::lock_guard<std::mutex> g(mu);
            tasks.push_back(t);
        }
        wake();
    }

    uint32_t add_timer_locked(uint32_t delay_ms, uint32_t period_ms, const Task &t) {
        uint32_t id = next_timer++;
        if (next_timer == 0) next_timer = 1;
        while (timers.count(id)) id = next_timer++;
        int64_t when = now_ns() + static_cast<int64_t>(delay_ms) * 1000000;
        timers.emplace(id, Timer{when, period_ms, t});
        timer_order.emplace(when, id);
        return id;
    }

    bool cancel_timer_locked(uint32_t id) {
        auto it = timers.find(id);
        if (it == timers.end()) return false;
        timer_order.erase({it->second.deadline, id});
        timers.erase(it);
        return true;
    }
};

enum class ConnState { idle, connecting, up, lost };

struct Conn {
    uint64_t id = 0;
    std::weak_ptr<Loop> loop;
    int32_t (*connect)(void *) = nullptr;
    void *ctx = nullptr;
    // Guarded by the connection mutex (Registry::conn_mu).
    void (*notify)(uint64_t, uint32_t, void *) = nullptr;
    uint32_t notify_events = 0;
    ConnState state = ConnState::idle;
    int32_t coid = -1;
    uint32_t failures = 0;  // connect attempts failed in a row
    uint32_t retry_timer = 0;
    uint32_t connect_calls = 0;
    // Losses reported while connect runs: the id it is about to answer may
    // already be dead.
    std::vector<int32_t> lost_while_connecting;
    bool destroyed = false;
    bool in_callback = false;
    std::thread::id callback_thread;
};

struct Registry {
    std::mutex mu;
    std::unordered_map<uint64_t, std::shared_ptr<Loop>> loops;
    std::unordered_map<uint64_t, std::shared_ptr<Conn>> conns;
    uint64_t next_id = 1;  // one counter: a connection handle never names a loop

    std::mutex conn_mu;
    std::condition_variable conn_idle;  // a connection's callback returned

    std::atomic<uint64_t> default_evh{0};
    std::atomic<uint32_t> backoff_min{100};
    std::atomic<uint32_t> backoff_max{5000};
};

Registry &reg() {
    static Registry *r = new Registry;  // outlives other libraries' destructors
    return *r;
}

std::shared_ptr<Loop> find_loop(uint64_t evh) {
    if (evh == 0) return nullptr;
    Registry &r = reg();
    std::lock_guard<std::mutex> g(r.mu);
    auto it = r.loops.find(evh);
    return it == r.loops.end() ? nullptr : it->second;
}

std::shared_ptr<Conn> find_conn(uint64_t conn) {
    if (conn == 0) return nullptr;
    Registry &r = reg();
    std::lock_guard<std::mutex> g(r.mu);
    auto it = r.conns.find(conn);
    return it == r.conns.end() ? nullptr : it->second;
}

// The innermost loop the current thread is running; the others follow
// through Loop::outer_run. The links live in the loops, which a run keeps
// alive, never on a stack.
thread_local const Loop *t_running = nullptr;

uint32_t to_epoll(uint32_t events) {
    uint32_t e = 0;
    if (events & EVENT_FD_READ) e |= EPOLLIN;
    if (events & EVENT_FD_WRITE) e |= EPOLLOUT;
    return e;
}

uint32_t from_epoll(uint32_t e) {
    uint32_t r = 0;
    if (e & EPOLLIN) r |= EVENT_FD_READ;
    if (e & EPOLLOUT) r |= EVENT_FD_WRITE;
    if (e & (EPOLLERR | EPOLLHUP)) r |= EVENT_FD_ERROR;
    return r;
}

// ------------------------------------------------------------ connections

void schedule_connect_locked(Conn &c, Loop &loop, uint32_t delay_ms) {
    Task t{TaskKind::conn_connect, nullptr, nullptr, c.id};
    if (delay_ms == 0) {
        loop.push(t);
        return;
    }
    {
        std::lock_guard<std::mutex> g(loop.mu);
        c.retry_timer = loop.add_timer_locked(delay_ms, 0, t);
    }
    loop.wake();
}

// Marks the connection's callback as running on this thread; false when it
// is destroyed (nothing may run then). Caller holds conn_mu.
bool begin_callback_locked(Conn &c) {
    if (c.destroyed) return false;
    c.in_callback = true;
    c.callback_thread = std::this_thread::get_id();
    return true;
}

void end_callback_locked(Conn &c) {
    c.in_callback = false;
    reg().conn_idle.notify_all();
}

// Runs on the loop. Answers whether a callback ran.
bool run_connect(uint64_t id, Loop &loop) {
    std::shared_ptr<Conn> c = find_conn(id);
    if (!c) return false;
    Registry &r = reg();
    std::unique_lock<std::mutex> g(r.conn_mu);
    c->retry_timer = 0;
    if (c->state != ConnState::connecting || !begin_callback_locked(*c)) return false;
    c->connect_calls++;
    c->lost_while_connecting.clear();
    g.unlock();
    int32_t coid = c->connect(c->ctx);
    g.lock();
    end_callback_locked(*c);
    if (c->destroyed || c->state != ConnState::connecting) return true;
    if (coid < 0) {
        // The minimum, doubling with each failed attempt, up to the maximum.
        uint64_t hi = r.backoff_max.load(std::memory_order_relaxed);
        uint64_t delay = r.backoff_min.load(std::memory_order_relaxed);
        for (uint32_t i = 0; i < c->failures && delay < hi; i++) delay *= 2;
        if (delay > hi) delay = hi;
        if (c->failures < 64) c->failures++;
        schedule_connect_locked(*c, loop, static_cast<uint32_t>(delay));
    } else {
        c->state = ConnState::up;
        c->coid = coid;
        c->failures = 0;
        for (int32_t dead : c->lost_while_connecting) {
            if (dead != coid) continue;
            // Broken before its id was answered: handled as the loss of a live one.
            c->state = ConnState::lost;
            loop.push(Task{TaskKind::conn_lost, nullptr, nullptr, c->id});
            break;
        }
    }
    c->lost_while_connecting.clear();
    return true;
}

// Runs on the loop after a loss: the handler, then a new connect.
bool run_lost(uint64_t id, Loop &loop) {
    std::shared_ptr<Conn> c = find_conn(id);
    if (!c) return false;
    Registry &r = reg();
    std::unique_lock<std::mutex> g(r.conn_mu);
    if (c->state != ConnState::lost || c->destroyed) return false;
    bool ran = false;
    if (c->notify != nullptr && (c->notify_events & EVENT_CONN_LOST) && begin_callback_locked(*c)) {
        auto fn = c->notify;
        g.unlock();
        fn(c->id, EVENT_CONN_LOST, c->ctx);
        g.lock();
        end_callback_locked(*c);
        ran = true;
        if (c->destroyed || c->state != ConnState::lost) return ran;
    }
    c->state = ConnState::connecting;
    c->coid = -1;
    schedule_connect_locked(*c, loop, 0);
    return ran;
}

// ---------------------------------------------------------------- the loop

bool run_task(const Task &t, Loop &loop) {
    switch (t.kind) {
    case TaskKind::user:
        t.fn(t.arg);
        return true;
    case TaskKind::conn_connect:
        return run_connect(t.conn, loop);
    case TaskKind::conn_lost:
        return run_lost(t.conn, loop);
    }
    return false;
}

constexpr int kMaxEvents = 64;

// One round: wait for work at most timeout_ms, then run fds, due timers and
// queued work. Caller owns loop.running.
int run_round(Loop &loop, int timeout_ms) {
    int wait_ms = timeout_ms;
    {
        std::lock_guard<std::mutex> g(loop.mu);
        if (!loop.tasks.empty()) {
            wait_ms = 0;
        } else if (!loop.timer_order.empty()) {
            int64_t delta = loop.timer_order.begin()->first - now_ns();
            int64_t ms = delta <= 0 ? 0 : (delta + 999999) / 1000000;
            if (ms > INT32_MAX) ms = INT32_MAX;
            if (wait_ms < 0 || ms < wait_ms) wait_ms = static_cast<int>(ms);
        }
    }

    epoll_event evs[kMaxEvents];
    int n = epoll_wait(loop.epfd, evs, kMaxEvents, wait_ms);
    if (n < 0) n = 0;  // EINTR: a round without fd work
    int ran = 0;

    for (int i = 0; i < n && !loop.dead.load(std::memory_order_acquire); i++) {
        int fd = static_cast<int>(evs[i].data.u64 & 0xffffffffu);
        uint32_t gen = static_cast<uint32_t>(evs[i].data.u64 >> 32);
        if (fd == loop.wakefd && gen == 0) {
            uint64_t v;
            while (read(loop.wakefd, &v, sizeof v) < 0 && errno == EINTR) {
            }
            continue;
        }
        void (*fn)(int, uint32_t, void *) = nullptr;
        void *ctx = nullptr;
        uint32_t wanted = 0;
        {
            std::lock_guard<std::mutex> g(loop.mu);
            auto it = loop.watches.find(fd);
            if (it == loop.watches.end() || it->second.gen != gen) continue;  // removed meanwhile
            fn = it->second.fn;
            ctx = it->second.ctx;
            wanted = it->second.events | EVENT_FD_ERROR;
        }
        uint32_t revents = from_epoll(evs[i].events) & wanted;
        if (revents == 0) continue;
        fn(fd, revents, ctx);
        ran++;
    }

    // Timers due now; ones they add for "now" wait for the next round.
    int64_t now = now_ns();
    for (;;) {
        if (loop.dead.load(std::memory_order_acquire)) return ran;
        Task t;
        {
            std::lock_guard<std::mutex> g(loop.mu);
            if (loop.timer_order.empty() || loop.timer_order.begin()->first > now) break;
            uint32_t id = loop.timer_order.begin()->second;
            loop.timer_order.erase(loop.timer_order.begin());
            auto it = loop.timers.find(id);
            t = it->second.task;
            if (it->second.period_ms > 0) {
                int64_t next = it->second.deadline + static_cast<int64_t>(it->second.period_ms) * 1000000;
                if (next <= now) next = now + static_cast<int64_t>(it->second.period_ms) * 1000000;
                it->second.deadline = next;
                loop.timer_order.emplace(next, id);
            } else {
                loop.timers.erase(it);
            }
        }
        if (run_task(t, loop)) ran++;
    }

    // Queued work present at the start of this step; later posts wait.
    std::deque<Task> batch;
    {
        std::lock_guard<std::mutex> g(loop.mu);
        batch.swap(loop.tasks);
    }
    for (const Task &t : batch) {
        if (loop.dead.load(std::memory_order_acquire)) break;
        if (run_task(t, loop)) ran++;
    }
    return ran;
}

// Claims the loop of evh for the calling thread while it lives, as the
// innermost of the thread's run frames; claimed() is false when the loop is
// unknown or another run (on any thread) has it.
class RunScope {
public:
    explicit RunScope(uint64_t evh) : loop_(find_loop(evh)) {
        bool expected = false;
        if (!loop_ || !loop_->running.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
            loop_.reset();
            return;
        }
        loop_->outer_run = t_running;
        t_running = loop_.get();
    }
    ~RunScope() {
        if (!loop_) return;
        t_running = loop_->outer_run;
        loop_->outer_run = nullptr;
        loop_->running.store(false, std::memory_order_release);
    }
    RunScope(const RunScope &) = delete;
    RunScope &operator=(const RunScope &) = delete;
    bool claimed() const { return loop_ != nullptr; }
    Loop &loop() const { return *loop_; }

private:
    std::shared_ptr<Loop> loop_;
};

}  // namespace

extern "C" {

PLAT_API uint64_t event_manager_create(void) {
    uint32_t forced = 0;
    PlatFault f = plat_fault_check("event_manager_create", &forced);
    if (f == PlatFault::fail) return 0;

    auto loop = std::make_shared<Loop>();
    loop->epfd = epoll_create1(EPOLL_CLOEXEC);
    loop->wakefd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (loop->epfd < 0 || loop->wakefd < 0) return 0;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = static_cast<uint32_t>(loop->wakefd);  // generation 0 marks the wake fd
    if (epoll_ctl(loop->epfd, EPOLL_CTL_ADD, loop->wakefd, &ev) != 0) return 0;

    if (f == PlatFault::answer) return 0;  // made and dropped: the caller sees a failure
    Registry &r = reg();
    std::lock_guard<std::mutex> g(r.mu);
    loop->id = r.next_id++;
    r.loops.emplace(loop->id, loop);
    return loop->id;
}

PLAT_API void event_manager_destroy(uint64_t evh) {
    std::shared_ptr<Loop> loop;
    Registry &r = reg();
    {
        std::lock_guard<std::mutex> g(r.mu);
        auto it = r.loops.find(evh);
        if (it == r.loops.end()) return;
        loop = std::move(it->second);
        r.loops.erase(it);
    }
    uint64_t expected = evh;
    r.default_evh.compare_exchange_strong(expected, 0);
    // A run still going (a misuse) sees this and returns; the loop is freed
    // when the last user lets go of it.
    loop->dead.store(true, std::memory_order_release);
    loop->wake();
}

PLAT_API int event_manager_run(uint64_t evh) {
    RunScope run(evh);
    if (!run.claimed()) return -1;
    Loop *loop = &run.loop();
    while (!loop->stop.load(std::memory_order_acquire) && !loop->dead.load(std::memory_order_acquire))
        run_round(*loop, -1);
    loop->stop.store(false, std::memory_order_release);
    return 0;
}

PLAT_API int event_manager_run_once(uint64_t evh, int timeout_ms) {
    RunScope run(evh);
    if (!run.claimed()) return -1;
    Loop *loop = &run.loop();
    // A wake-up with nothing to run (a timer added, a stale wake) is not the
    // work this call waits for: wait again for what is left of the time.
    int64_t deadline = timeout_ms < 0 ? 0 : now_ns() + static_cast<int64_t>(timeout_ms) * 1000000;
    int n = 0, wait_ms = timeout_ms < 0 ? -1 : timeout_ms;
    for (;;) {
        n = run_round(*loop, wait_ms);
        if (n != 0 || loop->stop.load(std::memory_order_acquire) || loop->dead.load(std::memory_order_acquire))
            break;
        if (timeout_ms >= 0) {
            int64_t left = deadline - now_ns();
            if (left <= 0) break;
            wait_ms = static_cast<int>((left + 999999) / 1000000);
        }
    }
    return n;
}

PLAT_API void event_manager_stop(uint64_t evh) {
    std::shared_ptr<Loop> loop = find_loop(evh);
    if (!loop) return;
    loop->stop.store(true, std::memory_order_release);
    loop->wake();
}

PLAT_API uint32_t event_manager_post(uint64_t evh, void (*fn)(void *), void *arg) {
    uint32_t forced = 0;
    PlatFault f = plat_fault_check("event_manager_post", &forced);
    if (f == PlatFault::fail) return forced;
    if (evh == 0 || fn == nullptr) return EVENT_ERR_INVALID_ARG;
    std::shared_ptr<Loop> loop = find_loop(evh);
    if (!loop) return EVENT_ERR_UNKNOWN;
    loop->push(Task{TaskKind::user, fn, arg, 0});
    return f == PlatFault::answer ? forced : PLAT_OK;
}

PLAT_API uint64_t event_manager_handle(uint64_t evh) {
    if (evh != 0 && find_loop(evh)) return evh;
    uint64_t d = reg().default_evh.load(std::memory_order_acquire);
    return d != 0 && find_loop(d) ? d : 0;
}

PLAT_API void event_manager_set_default(uint64_t evh) {
    if (evh != 0 && !find_loop(evh)) return;  // an unknown handle changes nothing
    reg().default_evh.store(evh, std::memory_order_release);
}

PLAT_API int event_manager_in_loop(uint64_t evh) {
    std::shared_ptr<Loop> loop = find_loop(evh);
    if (!loop) return 0;
    for (const Loop *l = t_running; l; l = l->outer_run)
        if (l == loop.get()) return 1;
    return 0;
}

PLAT_API uint32_t event_manager_add_fd(uint64_t evh, int fd, uint32_t events,
                                       void (*fn)(int fd, uint32_t revents, void *ctx), void *ctx) {
    uint32_t forced = 0;
    PlatFault f = plat_fault_check("event_manager_add_fd", &forced);
    if (f == PlatFault::fail) return forced;
    if (evh == 0 || fd < 0 || fn == nullptr || events == 0 ||
        (events & ~(EVENT_FD_READ | EVENT_FD_WRITE | EVENT_FD_ERROR)) != 0)
        return EVENT_ERR_INVALID_ARG;
    std::shared_ptr<Loop> loop = find_loop(evh);
    if (!loop) return EVENT_ERR_UNKNOWN;
    {
        std::lock_guard<std::mutex> g(loop->mu);
        if (fd == loop->wakefd || fd == loop->epfd) return EVENT_ERR_INVALID_ARG;
        if (loop->watches.count(fd)) return EVENT_ERR_STATE;
        uint32_t gen = loop->next_gen++;
        if (loop->next_gen == 0) loop->next_gen = 1;
        epoll_event ev{};
        ev.events = to_epoll(events);
        ev.data.u64 = static_cast<uint64_t>(gen) << 32 | static_cast<uint32_t>(fd);
        if (epoll_ctl(loop->epfd, EPOLL_CTL_ADD, fd, &ev) != 0) return EVENT_ERR_INVALID_ARG;
        loop->watches.emplace(fd, Watch{events, gen, fn, ctx});
    }
    loop->wake();
    return f == PlatFault::answer ? forced : PLAT_OK;
}

PLAT_API uint32_t event_manager_remove_fd(uint64_t evh, int fd) {
    uint32_t forced = 0;
    PlatFault f = plat_fault_check("event_manager_remove_fd", &forced);
    if (f == PlatFault::fail) return forced;
    if (evh == 0 || fd < 0) return EVENT_ERR_INVALID_ARG;
    std::shared_ptr<Loop> loop = find_loop(evh);
    if (!loop) return EVENT_ERR_UNKNOWN;
    {
        std::lock_guard<std::mutex> g(loop->mu);
        auto it = loop->watches.find(fd);
        if (it == loop->watches.end()) return EVENT_ERR_UNKNOWN;
        loop->watches.erase(it);
        // Fails harmlessly when the fd was closed first: the kernel dropped it.
        epoll_ctl(loop->epfd, EPOLL_CTL_DEL, fd, nullptr);
    }
    return f == PlatFault::answer ? forced : PLAT_OK;
}

PLAT_API uint32_t event_manager_add_timer(uint64_t evh, uint32_t delay_ms, uint32_t period_ms,
                                          void (*fn)(void *ctx), void *ctx, uint32_t *id) {
    uint32_t forced = 0;
    PlatFault f = plat_fault_check("event_manager_add_timer", &forced);
    if (f == PlatFault::fail) return forced;
    if (evh == 0 || fn == nullptr || id == nullptr) return EVENT_ERR_INVALID_ARG;
    std::shared_ptr<Loop> loop = find_loop(evh);
    if (!loop) return EVENT_ERR_UNKNOWN;
    {
        std::lock_guard<std::mutex> g(loop->mu);
        *id = loop->add_timer_locked(delay_ms, period_ms, Task{TaskKind::user, fn, ctx, 0});
    }
    loop->wake();
    return f == PlatFault::answer ? forced : PLAT_OK;
}

PLAT_API uint32_t event_manager_cancel_timer(uint64_t evh, uint32_t id) {
    uint32_t forced = 0;
    PlatFault f = plat_fault_check("event_manager_cancel_timer", &forced);
    if (f == PlatFault::fail) return forced;
    if (evh == 0 || id == 0) return EVENT_ERR_INVALID_ARG;
    std::shared_ptr<Loop> loop = find_loop(evh);
    if (!loop) return EVENT_ERR_UNKNOWN;
    {
        std::lock_guard<std::mutex> g(loop->mu);
        auto it = loop->timers.find(id);
        // Connection retries live among the timers too; they are not the caller's.
        if (it == loop->timers.end() || it->second.task.kind != TaskKind::user)
            return EVENT_ERR_UNKNOWN;
        loop->cancel_timer_locked(id);
    }
    return f == PlatFault::answer ? forced : PLAT_OK;
}

PLAT_API uint32_t event_conn_create(uint64_t *conn, uint64_t evh, int32_t (*connect)(void *ctx),
                                    void *ctx, uint32_t mode) {
    uint32_t forced = 0;
    PlatFault f = plat_fault_check("event_conn_create", &forced);
    if (f == PlatFault::fail) return forced;
    if (conn == nullptr || evh == 0 || connect == nullptr || mode != 2) return EVENT_ERR_INVALID_ARG;
    std::shared_ptr<Loop> loop = find_loop(evh);
    if (!loop) return EVENT_ERR_UNKNOWN;
    if (f == PlatFault::answer) return forced;  // nothing is kept: the caller holds no handle
    auto c = std::make_shared<Conn>();
    c->loop = loop;
    c->connect = connect;
    c->ctx = ctx;
    Registry &r = reg();
    std::lock_guard<std::mutex> g(r.mu);
    c->id = r.next_id++;
    r.conns.emplace(c->id, c);
    *conn = c->id;
    return PLAT_OK;
}

PLAT_API uint32_t event_conn_notify(uint64_t conn, uint32_t events,
                                    void (*fn)(uint64_t conn, uint32_t event, void *ctx)) {
    uint32_t forced = 0;
    PlatFault f = plat_fault_check("event_conn_notify", &forced);
    if (f == PlatFault::fail) return forced;
    if (conn == 0 || fn == nullptr || events == 0 || (events & ~EVENT_CONN_LOST) != 0)
        return EVENT_ERR_INVALID_ARG;
    std::shared_ptr<Conn> c = find_conn(conn);
    if (!c) return EVENT_ERR_UNKNOWN;
    {
        std::lock_guard<std::mutex> g(reg().conn_mu);
        c->notify = fn;
        c->notify_events = events;
    }
    return f == PlatFault::answer ? forced : PLAT_OK;
}

PLAT_API uint32_t event_conn_open(uint64_t conn) {
    uint32_t forced = 0;
    PlatFault f = plat_fault_check("event_conn_open", &forced);
    if (f == PlatFault::fail) return forced;
    if (conn == 0) return EVENT_ERR_INVALID_ARG;
    std::shared_ptr<Conn> c = find_conn(conn);
    if (!c) return EVENT_ERR_UNKNOWN;
    std::shared_ptr<Loop> loop = c->loop.lock();
    if (!loop || loop->dead.load(std::memory_order_acquire)) return EVENT_ERR_STATE;
    uint32_t rc = PLAT_OK;
    {
        std::lock_guard<std::mutex> g(reg().conn_mu);
        if (c->destroyed) return EVENT_ERR_UNKNOWN;
        if (c->state != ConnState::idle) {
            rc = EVENT_CONN_OPEN_PENDING;
        } else {
            c->state = ConnState::connecting;
            schedule_connect_locked(*c, *loop, 0);
        }
    }
    return f == PlatFault::answer ? forced : rc;
}

PLAT_API uint32_t event_conn_destroy(uint64_t conn) {
    uint32_t forced = 0;
    PlatFault f = plat_fault_check("event_conn_destroy", &forced);
    if (f == PlatFault::fail) return forced;
    if (conn == 0) return EVENT_ERR_INVALID_ARG;
    Registry &r = reg();
    std::shared_ptr<Conn> c;
    {
        std::lock_guard<std::mutex> g(r.mu);
        auto it = r.conns.find(conn);
        if (it == r.conns.end()) return EVENT_ERR_UNKNOWN;
        c = std::move(it->second);
        r.conns.erase(it);
    }
    std::unique_lock<std::mutex> g(r.conn_mu);
    c->destroyed = true;
    // From inside its own callback: that callback is the last thing it runs.
    if (c->in_callback && c->callback_thread != std::this_thread::get_id())
        r.conn_idle.wait(g, [&] { return !c->in_callback; });
    if (c->retry_timer != 0) {
        if (std::shared_ptr<Loop> loop = c->loop.lock()) {
            std::lock_guard<std::mutex> lg(loop->mu);
            loop->cancel_timer_locked(c->retry_timer);
        }
        c->retry_timer = 0;
    }
    return f == PlatFault::answer ? forced : PLAT_OK;
}

PLAT_API void event_conn_report_loss(int32_t coid) {
    Registry &r = reg();
    std::vector<std::shared_ptr<Conn>> hit;
    {
        std::lock_guard<std::mutex> g(r.mu);
        for (auto &kv : r.conns) hit.push_back(kv.second);
    }
    std::lock_guard<std::mutex> g(r.conn_mu);
    for (auto &c : hit) {
        if (c->destroyed) continue;
        if (c->state == ConnState::connecting && c->in_callback) {
            c->lost_while_connecting.push_back(coid);
            continue;
        }
        if (c->state != ConnState::up || c->coid != coid) continue;
        std::shared_ptr<Loop> loop = c->loop.lock();
        if (!loop) continue;
        c->state = ConnState::lost;
        loop->push(Task{TaskKind::conn_lost, nullptr, nullptr, c->id});
    }
}

PLAT_TESTCTL_API void event_test_set_backoff(uint32_t min_ms, uint32_t max_ms) {
    if (max_ms < min_ms) max_ms = min_ms;
    Registry &r = reg();
    r.backoff_min.store(min_ms, std::memory_order_relaxed);
    r.backoff_max.store(max_ms, std::memory_order_relaxed);
}

PLAT_TESTCTL_API uint32_t event_test_conn_count(void) {
    Registry &r = reg();
    std::lock_guard<std::mutex> g(r.mu);
    return static_cast<uint32_t>(r.conns.size());
}

PLAT_TESTCTL_API uint32_t event_test_connect_calls(uint64_t conn) {
    std::shared_ptr<Conn> c = find_conn(conn);
    if (!c) return 0;
    std::lock_guard<std::mutex> g(reg().conn_mu);
    return c->connect_calls;
}

PLAT_TESTCTL_API int event_test_conn_is_up(uint64_t conn) {
    std::shared_ptr<Conn> c = find_conn(conn);
    if (!c) return 0;
    std::lock_guard<std::mutex> g(reg().conn_mu);
    return c->state == ConnState::up ? 1 : 0;
}

}  // extern "C"
