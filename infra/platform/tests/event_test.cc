// Event manager: posted work, fds and timers on the loop's thread; event
// connections with retries, loss and the destroy guarantee.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/errors.h"
#include "platform/event.h"
#include "platform/sysdb.h"
#include "platform/test/event_ctl.h"
#include "platform/test/fault.h"
#include "platform/test/sysdb_ctl.h"

namespace {

using namespace std::chrono_literals;

// Polls until pred holds or ten seconds pass.
bool eventually(const std::function<bool()> &pred) {
    // The steady clock keeps a change of the system time from cutting the wait short or stretching
    // it.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!pred()) {
        // The deadline is looked at only after pred has failed, so a condition that already holds
        // succeeds without any sleep.
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Runs the loop on the calling thread until pred holds (bounded).
bool run_until(uint64_t evh, const std::function<bool()> &pred) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        // Each round waits at most 5 ms, so pred is checked again even if no event arrives. The
        // callbacks run on the calling thread, which is why tests using this helper can read plain
        // variables without a lock. It must not be used while another thread runs the loop,
        // because the round would be refused.
        event_manager_run_once(evh, 5);
    }
    return true;
}

// A loop with its own thread running event_manager_run.
class LoopThread {
public:
    // The thread starts in the constructor body, after all members are initialised, because it
    // writes to them at once.
    LoopThread() : evh_(event_manager_create()) {
        thread_ = std::thread([this] {
            // runner_ is a plain field. It is written before the atomic started_ is set, and the
            // constructor waits for started_, so runner() can be read without a lock afterwards.
            runner_ = std::this_thread::get_id();
            started_ = true;
            event_manager_run(evh_);
        });
        eventually([this] { return started_.load(); });
    }
    // The order is fixed: stop makes event_manager_run return, join waits until the thread has
    // left it, and only then is the loop destroyed.
    ~LoopThread() {
        event_manager_stop(evh_);
        thread_.join();
        event_manager_destroy(evh_);
    }
    uint64_t evh() const { return evh_; }
    std::thread::id runner() const { return runner_; }
    // Waits until the loop has run everything queued before this call.
    bool sync() {
        // Relies on posted work running in the order it was queued: once this marker has run,
        // everything posted earlier has run too. A callback in progress has also returned by then,
        // since both use the one loop thread.
        std::atomic<bool> done{false};
        if (event_manager_post(evh_, [](void *p) { static_cast<std::atomic<bool> *>(p)->store(true); },
                               &done) != PLAT_OK)
            return false;
        return eventually([&] { return done.load(); });
    }

private:
    uint64_t evh_;
    std::atomic<bool> started_{false};
    std::thread::id runner_;
    std::thread thread_;
};

// Shortens the reconnect back-off to between 1 and 4 ms, so that retries happen well inside the
// bounded waits, and puts longer values back afterwards. The connection count is process-wide, so
// each test is measured against the count at its start.
class EventTest : public ::testing::Test {
protected:
    void SetUp() override {
        plat_fault_clear();
        event_test_set_backoff(1, 4);
        conns_before_ = event_test_conn_count();
    }
    void TearDown() override {
        // A test that creates a connection must destroy it, even when its loop is already gone.
        EXPECT_EQ(event_test_conn_count(), conns_before_) << "connections left behind";
        event_test_set_backoff(100, 5000);
        plat_fault_clear();
    }
    uint32_t conns_before_ = 0;
};

// ------------------------------------------------------------ bad input

TEST_F(EventTest, UnknownAndZeroHandlesAnswerErrorsAndChangeNothing) {
    // A destroyed handle must be answered like one that never existed. It is tried along with zero
    // and a made-up number.
    uint64_t gone = event_manager_create();
    ASSERT_NE(gone, 0u);
    event_manager_destroy(gone);
    auto fn = [](void *) {};
    auto fdfn = [](int, uint32_t, void *) {};
    uint32_t id = 0;
    for (uint64_t h : {uint64_t{0}, gone, uint64_t{0xdeadbeef}}) {
        // Zero counts as a bad argument, while a nonzero handle that names nothing is unknown.
        uint32_t bad = h == 0 ? EVENT_ERR_INVALID_ARG : EVENT_ERR_UNKNOWN;
        SCOPED_TRACE(h);
        EXPECT_EQ(event_manager_post(h, fn, nullptr), bad);
        EXPECT_EQ(event_manager_add_fd(h, 0, EVENT_FD_READ, fdfn, nullptr), bad);
        EXPECT_EQ(event_manager_remove_fd(h, 0), bad);
        EXPECT_EQ(event_manager_add_timer(h, 1, 0, fn, nullptr, &id), bad);
        EXPECT_EQ(event_manager_cancel_timer(h, 1), bad);
        // The run calls return a callback count or status, so they report a bad handle as -1 and
        // not as an error code.
        EXPECT_EQ(event_manager_run(h), -1);
        EXPECT_EQ(event_manager_run_once(h, 0), -1);
        EXPECT_EQ(event_manager_in_loop(h), 0);
        // Stop and destroy give no result to check here; the test only needs them to return
        // without harm.
        event_manager_stop(h);
        event_manager_destroy(h);
        uint64_t conn = 0;
        EXPECT_EQ(event_conn_create(&conn, h, [](void *) { return int32_t{-1}; }, nullptr, 2), bad);
        // A refused create must leave the caller's variable as it was.
        EXPECT_EQ(conn, 0u);
        EXPECT_EQ(event_conn_notify(h, EVENT_CONN_LOST, [](uint64_t, uint32_t, void *) {}), bad);
        EXPECT_EQ(event_conn_open(h), bad);
        EXPECT_EQ(event_conn_destroy(h), bad);
        EXPECT_EQ(event_test_connect_calls(h), 0u);
        EXPECT_EQ(event_test_conn_is_up(h), 0);
    }
}

TEST_F(EventTest, BadArgumentsOnALiveLoop) {
    uint64_t evh = event_manager_create();
    ASSERT_NE(evh, 0u);
    auto fdfn = [](int, uint32_t, void *) {};
    auto fn = [](void *) {};
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    uint32_t id = 0;
    EXPECT_EQ(event_manager_post(evh, nullptr, nullptr), EVENT_ERR_INVALID_ARG);
    EXPECT_EQ(event_manager_add_fd(evh, -1, EVENT_FD_READ, fdfn, nullptr), EVENT_ERR_INVALID_ARG);
    // Neither an empty event mask nor one with a bit the manager does not know is accepted.
    EXPECT_EQ(event_manager_add_fd(evh, p[0], 0, fdfn, nullptr), EVENT_ERR_INVALID_ARG);
    EXPECT_EQ(event_manager_add_fd(evh, p[0], 0x80, fdfn, nullptr), EVENT_ERR_INVALID_ARG);
    EXPECT_EQ(event_manager_add_fd(evh, p[0], EVENT_FD_READ, nullptr, nullptr), EVENT_ERR_INVALID_ARG);
    // Duplicating a descriptor and closing the copy gives a number that was valid a moment ago but
    // is not open now.
    int closed = dup(p[0]);
    close(closed);
    EXPECT_EQ(event_manager_add_fd(evh, closed, EVENT_FD_READ, fdfn, nullptr), EVENT_ERR_INVALID_ARG);
    // All the attempts above to watch this descriptor were refused, so there must be no watch to
    // remove.
    EXPECT_EQ(event_manager_remove_fd(evh, p[0]), EVENT_ERR_UNKNOWN);
    EXPECT_EQ(event_manager_add_timer(evh, 1, 0, nullptr, nullptr, &id), EVENT_ERR_INVALID_ARG);
    EXPECT_EQ(event_manager_add_timer(evh, 1, 0, fn, nullptr, nullptr), EVENT_ERR_INVALID_ARG);
    EXPECT_EQ(event_manager_cancel_timer(evh, 0), EVENT_ERR_INVALID_ARG);
    EXPECT_EQ(event_manager_cancel_timer(evh, 12345), EVENT_ERR_UNKNOWN);

    auto connect = [](void *) { return int32_t{-1}; };
    uint64_t conn = 0;
    EXPECT_EQ(event_conn_create(nullptr, evh, connect, nullptr, 2), EVENT_ERR_INVALID_ARG);
    EXPECT_EQ(event_conn_create(&conn, evh, nullptr, nullptr, 2), EVENT_ERR_INVALID_ARG);
    // Mode 2 is the value the other tests use. Its neighbours, zero and the largest number are
    // refused.
    for (uint32_t mode : {0u, 1u, 3u, 0xffffffffu})
        EXPECT_EQ(event_conn_create(&conn, evh, connect, nullptr, mode), EVENT_ERR_INVALID_ARG) << mode;
    EXPECT_EQ(conn, 0u);
    EXPECT_EQ(event_test_conn_count(), conns_before_);

    ASSERT_EQ(event_conn_create(&conn, evh, connect, nullptr, 2), PLAT_OK);
    auto notify = [](uint64_t, uint32_t, void *) {};
    EXPECT_EQ(event_conn_notify(conn, 0, notify), EVENT_ERR_INVALID_ARG);
    // A known event bit does not excuse an unknown one next to it.
    EXPECT_EQ(event_conn_notify(conn, EVENT_CONN_LOST | 1u, notify), EVENT_ERR_INVALID_ARG);
    EXPECT_EQ(event_conn_notify(conn, EVENT_CONN_LOST, nullptr), EVENT_ERR_INVALID_ARG);
    EXPECT_EQ(event_conn_notify(0, EVENT_CONN_LOST, notify), EVENT_ERR_INVALID_ARG);
    EXPECT_EQ(event_conn_destroy(conn), PLAT_OK);
    // The first destroy removes the handle, so a second one finds nothing.
    EXPECT_EQ(event_conn_destroy(conn), EVENT_ERR_UNKNOWN);

    close(p[0]);
    close(p[1]);
    event_manager_destroy(evh);
}

// ------------------------------------------------------------ the loop

TEST_F(EventTest, PostedWorkRunsOnTheLoopThreadInOrder) {
    LoopThread loop;
    // Filled by the loop thread and read by the test thread, so both sides take mu.
    struct Seen {
        std::mutex mu;
        std::vector<int> order;
        std::vector<std::thread::id> threads;
        std::vector<int> in_loop;
        uint64_t evh;
    } seen;
    seen.evh = loop.evh();
    struct Item {
        Seen *seen;
        int n;
    };
    std::vector<Item> items;
    // The vector is completed before the first post. The posts hand out addresses of its elements,
    // and a later push_back could move them.
    for (int i = 0; i < 50; i++) items.push_back(Item{&seen, i});
    for (Item &it : items) {
        ASSERT_EQ(event_manager_post(loop.evh(), [](void *p) {
            auto *it = static_cast<Item *>(p);
            std::lock_guard<std::mutex> g(it->seen->mu);
            it->seen->order.push_back(it->n);
            it->seen->threads.push_back(std::this_thread::get_id());
            it->seen->in_loop.push_back(event_manager_in_loop(it->seen->evh));
        }, &it), PLAT_OK);
    }
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> g(seen.mu);
        return seen.order.size() == items.size();
    }));
    std::lock_guard<std::mutex> g(seen.mu);
    for (size_t i = 0; i < items.size(); i++) {
        EXPECT_EQ(seen.order[i], static_cast<int>(i));
        EXPECT_EQ(seen.threads[i], loop.runner());
        EXPECT_EQ(seen.in_loop[i], 1);
    }
    // Inside the posted work the same question was answered with 1, so the answer depends on the
    // calling thread and not just on the loop being busy.
    EXPECT_EQ(event_manager_in_loop(loop.evh()), 0) << "this thread does not run the loop";
}

TEST_F(EventTest, PostsFromManyThreadsAllRunOnce) {
    LoopThread loop;
    std::atomic<int> runs{0};
    // 8 threads with 500 posts each make 4000 runs. Lost work would keep the counter below that.
    constexpr int kThreads = 8, kEach = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([&] {
            for (int i = 0; i < kEach; i++)
                EXPECT_EQ(event_manager_post(loop.evh(), [](void *p) {
                    static_cast<std::atomic<int> *>(p)->fetch_add(1);
                }, &runs), PLAT_OK);
        });
    for (auto &t : threads) t.join();
    EXPECT_TRUE(eventually([&] { return runs.load() == kThreads * kEach; })) << runs.load();
}

// The result is the number of callbacks run in the round. A timeout of 0 handles what is ready and
// returns without waiting, so three queued posts give 3 and the next call gives 0.
TEST_F(EventTest, RunOnceCountsCallbacksAndHonoursZeroTimeout) {
    uint64_t evh = event_manager_create();
    EXPECT_EQ(event_manager_run_once(evh, 0), 0);
    EXPECT_EQ(event_manager_run_once(evh, 5), 0) << "nothing arrives: the wait just ends";
    int hits = 0;
    auto inc = [](void *p) { ++*static_cast<int *>(p); };
    for (int i = 0; i < 3; i++) ASSERT_EQ(event_manager_post(evh, inc, &hits), PLAT_OK);
    EXPECT_EQ(event_manager_run_once(evh, 0), 3);
    EXPECT_EQ(hits, 3);
    EXPECT_EQ(event_manager_run_once(evh, 0), 0);
    event_manager_destroy(evh);
}

// A round takes only the work that was queued when it began. Work that posts itself again
// therefore cannot keep one round going for ever.
TEST_F(EventTest, WorkPostedFromACallbackRunsInALaterRound) {
    uint64_t evh = event_manager_create();
    struct Ctx {
        uint64_t evh;
        int first = 0, second = 0;
    } ctx{evh};
    ASSERT_EQ(event_manager_post(evh, [](void *p) {
        auto *c = static_cast<Ctx *>(p);
        c->first++;
        event_manager_post(c->evh, [](void *q) { static_cast<Ctx *>(q)->second++; }, c);
    }, &ctx), PLAT_OK);
    EXPECT_EQ(event_manager_run_once(evh, 0), 1);
    EXPECT_EQ(ctx.second, 0);
    EXPECT_EQ(event_manager_run_once(evh, 0), 1);
    EXPECT_EQ(ctx.second, 1);
    event_manager_destroy(evh);
}

TEST_F(EventTest, StopEndsRunFromAnotherThreadOrFromItsOwnWork) {
    uint64_t evh = event_manager_create();
    // Starts at 99 so that the 0 checked below must come from event_manager_run.
    std::atomic<int> rc{99};
    std::atomic<bool> ran{false};
    std::thread runner([&] { rc = event_manager_run(evh); });
    ASSERT_EQ(event_manager_post(evh, [](void *p) { static_cast<std::atomic<bool> *>(p)->store(true); }, &ran),
              PLAT_OK);
    // Waiting for the posted work makes sure the loop is really running before stop is called.
    ASSERT_TRUE(eventually([&] { return ran.load(); }));
    event_manager_stop(evh);
    runner.join();
    EXPECT_EQ(rc.load(), 0);

    // From work on the loop itself.
    struct Ctx {
        uint64_t evh;
        int runs = 0;
    } ctx{evh};
    ASSERT_EQ(event_manager_post(evh, [](void *p) {
        auto *c = static_cast<Ctx *>(p);
        c->runs++;
        event_manager_stop(c->evh);
    }, &ctx), PLAT_OK);
    // The same loop was stopped above and runs again here, so a stop ends one run and does not use
    // up the loop.
    EXPECT_EQ(event_manager_run(evh), 0);
    EXPECT_EQ(ctx.runs, 1);
    event_manager_destroy(evh);
}

// The posted callback tries to run its own loop twice, first directly and then from a second
// thread. It joins that thread before returning, so the outer round is still in progress during
// both attempts.
TEST_F(EventTest, OnlyOneThreadRunsALoopAtATime) {
    uint64_t evh = event_manager_create();
    struct Ctx {
        uint64_t evh;
        int inner = 0;
    } ctx{evh};
    // A run inside the loop's own callback is refused, as is one from
    // another thread while the loop runs.
    ASSERT_EQ(event_manager_post(evh, [](void *p) {
        auto *c = static_cast<Ctx *>(p);
        c->inner = event_manager_run_once(c->evh, 0);
        std::thread other([c] { c->inner += 10 * event_manager_run_once(c->evh, 0); });
        other.join();
    }, &ctx), PLAT_OK);
    EXPECT_EQ(event_manager_run_once(evh, 0), 1);
    // Both attempts must return -1, and -1 + 10 * -1 is -11. If just one of them were accepted,
    // the sum would differ and show which.
    EXPECT_EQ(ctx.inner, -11);
    event_manager_destroy(evh);
}

// Both pieces of work are due at once, the post and the timer with no delay, yet destroying the
// loop discards them unrun.
TEST_F(EventTest, DestroyDropsPendingWork) {
    uint64_t evh = event_manager_create();
    bool ran = false;
    ASSERT_EQ(event_manager_post(evh, [](void *p) { *static_cast<bool *>(p) = true; }, &ran), PLAT_OK);
    uint32_t id;
    ASSERT_EQ(event_manager_add_timer(evh, 0, 0, [](void *p) { *static_cast<bool *>(p) = true; }, &ran, &id),
              PLAT_OK);
    event_manager_destroy(evh);
    // The handle is dead, so this round is refused; it is here to show that nothing is left that
    // could still run.
    EXPECT_EQ(event_manager_run_once(evh, 0), -1);
    EXPECT_FALSE(ran);
}

// Destroying the loop from its own callback must not wait for the run it is part of. The run
// returns 0, as after a stop, and the second item is dropped although it was queued before the run
// began.
TEST_F(EventTest, DestroyFromItsOwnWorkEndsTheRun) {
    uint64_t evh = event_manager_create();
    struct Ctx {
        uint64_t evh;
        int later = 0;
    } ctx{evh};
    ASSERT_EQ(event_manager_post(evh, [](void *p) { event_manager_destroy(static_cast<Ctx *>(p)->evh); }, &ctx),
              PLAT_OK);
    ASSERT_EQ(event_manager_post(evh, [](void *p) { static_cast<Ctx *>(p)->later++; }, &ctx), PLAT_OK);
    EXPECT_EQ(event_manager_run(evh), 0);
    EXPECT_EQ(ctx.later, 0) << "work queued behind the destroy ran";
    EXPECT_EQ(event_manager_post(evh, [](void *) {}, nullptr), EVENT_ERR_UNKNOWN);
}

TEST_F(EventTest, HandleAndDefault) {
    uint64_t a = event_manager_create();
    uint64_t b = event_manager_create();
    ASSERT_NE(a, 0u);
    ASSERT_NE(b, 0u);
    ASSERT_NE(a, b);
    // The default loop is shared by the whole process, so the test first clears it with 0.
    event_manager_set_default(0);
    EXPECT_EQ(event_manager_handle(a), a);
    EXPECT_EQ(event_manager_handle(0), 0u);
    event_manager_set_default(b);
    EXPECT_EQ(event_manager_handle(0), b);
    EXPECT_EQ(event_manager_handle(a), a);
    event_manager_destroy(a);
    // The lookup falls back to the default both for zero and for a handle that no longer exists.
    EXPECT_EQ(event_manager_handle(a), b) << "a dead handle gives the default";
    event_manager_set_default(a);  // unknown: ignored
    EXPECT_EQ(event_manager_handle(0), b);
    event_manager_destroy(b);
    EXPECT_EQ(event_manager_handle(0), 0u) << "a destroyed default is no default";
    EXPECT_EQ(event_manager_handle(b), 0u);
}

// ------------------------------------------------------------ timers

TEST_F(EventTest, TimersFireInDeadlineOrderOnTheLoop) {
    LoopThread loop;
    struct Rec {
        std::mutex mu;
        std::vector<int> order;
        std::vector<std::thread::id> threads;
    } rec;
    struct T {
        Rec *rec;
        int n;
    } late{&rec, 2}, early{&rec, 1};
    auto fire = [](void *p) {
        auto *t = static_cast<T *>(p);
        std::lock_guard<std::mutex> g(t->rec->mu);
        t->rec->order.push_back(t->n);
        t->rec->threads.push_back(std::this_thread::get_id());
    };
    uint32_t id1 = 0, id2 = 0;
    // The later timer is added first. If timers fired in the order of adding, the result would be
    // 2, 1 instead of 1, 2.
    ASSERT_EQ(event_manager_add_timer(loop.evh(), 200, 0, fire, &late, &id1), PLAT_OK);
    ASSERT_EQ(event_manager_add_timer(loop.evh(), 0, 0, fire, &early, &id2), PLAT_OK);
    EXPECT_NE(id1, id2);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> g(rec.mu);
        return rec.order.size() == 2;
    }));
    std::this_thread::sleep_for(60ms);  // a one-shot timer must not come back
    std::lock_guard<std::mutex> g(rec.mu);
    EXPECT_EQ(rec.order, (std::vector<int>{1, 2}));
    for (auto &t : rec.threads) EXPECT_EQ(t, loop.runner());
    EXPECT_EQ(event_manager_cancel_timer(loop.evh(), id1), EVENT_ERR_UNKNOWN) << "fired one-shot is gone";
}

TEST_F(EventTest, PeriodicTimerRepeatsUntilCancelled) {
    uint64_t evh = event_manager_create();
    struct Ctx {
        uint64_t evh;
        uint32_t id = 0;
        int hits = 0;
    } ctx{evh};
    // First due after 1 ms and then every 1 ms. The id is stored before the loop runs, since this
    // thread does both, so the callback can use it to cancel itself.
    ASSERT_EQ(event_manager_add_timer(evh, 1, 1, [](void *p) {
        auto *c = static_cast<Ctx *>(p);
        // Cancelling itself from its own callback works.
        if (++c->hits == 3) {
            EXPECT_EQ(event_manager_cancel_timer(c->evh, c->id), PLAT_OK);
        }
    }, &ctx, &ctx.id), PLAT_OK);
    ASSERT_TRUE(run_until(evh, [&] { return ctx.hits >= 3; }));
    // Ten more rounds of up to 2 ms give a 1 ms timer plenty of chances to fire if the cancel had
    // not worked.
    for (int i = 0; i < 10; i++) event_manager_run_once(evh, 2);
    EXPECT_EQ(ctx.hits, 3);
    event_manager_destroy(evh);
}

TEST_F(EventTest, CancelledTimerNeverFires) {
    uint64_t evh = event_manager_create();
    bool fired = false;
    uint32_t id = 0;
    ASSERT_EQ(event_manager_add_timer(evh, 5, 0, [](void *p) { *static_cast<bool *>(p) = true; }, &fired, &id),
              PLAT_OK);
    EXPECT_EQ(event_manager_cancel_timer(evh, id), PLAT_OK);
    EXPECT_EQ(event_manager_cancel_timer(evh, id), EVENT_ERR_UNKNOWN);
    // Five rounds of up to 5 ms carry the loop past the timer's 5 ms deadline.
    for (int i = 0; i < 5; i++) event_manager_run_once(evh, 5);
    EXPECT_FALSE(fired);
    event_manager_destroy(evh);
}

// A negative timeout makes the round wait without limit, so the loop has to work out its wake-up
// from the nearest timer. The single callback gives the result 1.
TEST_F(EventTest, RunOnceWithoutLimitWakesForATimer) {
    uint64_t evh = event_manager_create();
    bool fired = false;
    uint32_t id = 0;
    ASSERT_EQ(event_manager_add_timer(evh, 10, 0, [](void *p) { *static_cast<bool *>(p) = true; }, &fired, &id),
              PLAT_OK);
    // Without a limit, the timer is the only thing that can end the wait.
    EXPECT_EQ(event_manager_run_once(evh, -1), 1);
    EXPECT_TRUE(fired);
    event_manager_destroy(evh);
}

// ------------------------------------------------------------ fds

TEST_F(EventTest, FdReadinessReachesTheCallbackUntilRemoved) {
    uint64_t evh = event_manager_create();
    int p[2];
    // The pipe must be non-blocking, because the callback reads until read fails. On a blocking
    // pipe the last read would hang the loop.
    ASSERT_EQ(pipe2(p, O_NONBLOCK), 0);
    struct Ctx {
        int fd = -1;
        uint32_t revents = 0;
        int calls = 0;
    } ctx;
    auto fn = [](int fd, uint32_t revents, void *c) {
        auto *x = static_cast<Ctx *>(c);
        x->fd = fd;
        // The bits are gathered over several calls, since data and the hang-up can be reported
        // separately.
        x->revents |= revents;
        x->calls++;
        char b[16];
        while (read(fd, b, sizeof b) > 0) {
        }
    };
    ASSERT_EQ(event_manager_add_fd(evh, p[0], EVENT_FD_READ, fn, &ctx), PLAT_OK);
    EXPECT_EQ(event_manager_add_fd(evh, p[0], EVENT_FD_READ, fn, &ctx), EVENT_ERR_STATE) << "one watch per fd";
    EXPECT_EQ(event_manager_run_once(evh, 0), 0) << "nothing to read yet";
    ASSERT_EQ(write(p[1], "x", 1), 1);
    ASSERT_TRUE(run_until(evh, [&] { return ctx.calls > 0; }));
    EXPECT_EQ(ctx.fd, p[0]);
    EXPECT_EQ(ctx.revents, EVENT_FD_READ);

    ASSERT_EQ(event_manager_remove_fd(evh, p[0]), PLAT_OK);
    int calls = ctx.calls;
    // This byte stays unread in the pipe, so the descriptor is ready during the following rounds.
    // Only the removed watch keeps the callback quiet.
    ASSERT_EQ(write(p[1], "y", 1), 1);
    for (int i = 0; i < 5; i++) event_manager_run_once(evh, 2);
    EXPECT_EQ(ctx.calls, calls) << "removed watch still called";

    // Watching again, then the writer goes away: the error bit comes.
    ctx = Ctx{};
    ASSERT_EQ(event_manager_add_fd(evh, p[0], EVENT_FD_READ, fn, &ctx), PLAT_OK);
    // Closing the only write end makes the read end report a hang-up. It arrives as EVENT_FD_ERROR
    // although the watch asked only for reading.
    close(p[1]);
    ASSERT_TRUE(run_until(evh, [&] { return (ctx.revents & EVENT_FD_ERROR) != 0; }));
    EXPECT_EQ(event_manager_remove_fd(evh, p[0]), PLAT_OK);
    close(p[0]);
    event_manager_destroy(evh);
}

// The write end of an empty pipe is writable at once and stays so. The callback would come in each
// round, so a count of exactly 1 shows that removing the watch from inside the callback took
// effect.
TEST_F(EventTest, WritableFdAndRemovalFromItsOwnCallback) {
    uint64_t evh = event_manager_create();
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    struct Ctx {
        uint64_t evh;
        int calls = 0;
        uint32_t revents = 0;
    } ctx{evh};
    ASSERT_EQ(event_manager_add_fd(evh, p[1], EVENT_FD_WRITE, [](int fd, uint32_t rev, void *c) {
        auto *x = static_cast<Ctx *>(c);
        x->calls++;
        x->revents = rev;
        EXPECT_EQ(event_manager_remove_fd(x->evh, fd), PLAT_OK);
    }, &ctx), PLAT_OK);
    for (int i = 0; i < 5; i++) event_manager_run_once(evh, 2);
    EXPECT_EQ(ctx.calls, 1);
    EXPECT_EQ(ctx.revents, EVENT_FD_WRITE);
    close(p[0]);
    close(p[1]);
    event_manager_destroy(evh);
}

TEST_F(EventTest, FdWatchedFromAnotherThreadWakesABlockedLoop) {
    LoopThread loop;
    int p[2];
    ASSERT_EQ(pipe2(p, O_NONBLOCK), 0);
    struct Ctx {
        std::atomic<int> calls{0};
        std::atomic<bool> on_loop{true};
        std::thread::id loop_thread;
    } ctx;
    // Set before the descriptor is watched, because the callback may run on the other thread as
    // soon as the watch exists.
    ctx.loop_thread = loop.runner();
    ASSERT_EQ(event_manager_add_fd(loop.evh(), p[0], EVENT_FD_READ, [](int fd, uint32_t, void *c) {
        auto *x = static_cast<Ctx *>(c);
        if (std::this_thread::get_id() != x->loop_thread) x->on_loop = false;
        char b[8];
        while (read(fd, b, sizeof b) > 0) {
        }
        x->calls++;
    }, &ctx), PLAT_OK);
    ASSERT_EQ(write(p[1], "z", 1), 1);
    EXPECT_TRUE(eventually([&] { return ctx.calls.load() > 0; }));
    EXPECT_TRUE(ctx.on_loop.load());
    // The counter rises inside the callback, which may still be finishing when the wait above
    // ends. The sync lets it return before the watch is removed and the context goes out of scope.
    ASSERT_TRUE(loop.sync());
    EXPECT_EQ(event_manager_remove_fd(loop.evh(), p[0]), PLAT_OK);
    close(p[0]);
    close(p[1]);
}

// ------------------------------------------------------------ connections

// A connect callback scripted by a list of answers (the last one repeats).
struct Script {
    std::mutex mu;
    std::vector<int32_t> answers;
    // Counts the calls and may run past the end of answers. With 41, -1, 42 the fourth call gets
    // 42 again.
    size_t next = 0;
    // One entry is added per connect call, in step with times, so the size of this list serves as
    // the call count.
    std::vector<std::thread::id> threads;
    std::vector<std::chrono::steady_clock::time_point> times;
    std::vector<std::pair<uint64_t, uint32_t>> notified;
    std::vector<std::thread::id> notify_threads;
    // Lets a test act at the moment when connect has chosen its answer but not yet returned it.
    std::function<void()> during_connect;  // runs inside connect, first call only

    static int32_t connect(void *p) {
        auto *s = static_cast<Script *>(p);
        std::function<void()> during;
        int32_t a;
        {
            std::lock_guard<std::mutex> g(s->mu);
            s->threads.push_back(std::this_thread::get_id());
            s->times.push_back(std::chrono::steady_clock::now());
            a = s->answers[s->next < s->answers.size() ? s->next : s->answers.size() - 1];
            s->next++;
            // The swap takes the hook out of the script, so later calls find it empty.
            during.swap(s->during_connect);
        }
        // Runs after mu is released. The hook calls into the event manager, and holding mu here
        // could deadlock with a callback that needs the same lock.
        if (during) during();
        return a;
    }
    // The handler receives the argument given to event_conn_create, as event_conn_notify takes
    // none of its own. That is how it finds the script.
    static void notify(uint64_t conn, uint32_t event, void *p) {
        auto *s = static_cast<Script *>(p);
        std::lock_guard<std::mutex> g(s->mu);
        s->notified.emplace_back(conn, event);
        s->notify_threads.push_back(std::this_thread::get_id());
    }
    size_t calls() {
        std::lock_guard<std::mutex> g(mu);
        return threads.size();
    }
    size_t notifications() {
        std::lock_guard<std::mutex> g(mu);
        return notified.size();
    }
};

// Open only queues the first attempt, so the call counts stay at zero until the loop runs. A
// second open, whether the connection is still connecting or already up, answers "pending" and
// adds no further attempt.
TEST_F(EventTest, OpenSchedulesConnectOnTheLoopNeverInline) {
    uint64_t evh = event_manager_create();
    Script s;
    s.answers = {7};
    uint64_t conn = 0;
    ASSERT_EQ(event_conn_create(&conn, evh, Script::connect, &s, 2), PLAT_OK);
    EXPECT_EQ(event_test_conn_count(), conns_before_ + 1);
    ASSERT_EQ(event_conn_open(conn), PLAT_OK);
    EXPECT_EQ(s.calls(), 0u);
    EXPECT_EQ(event_test_connect_calls(conn), 0u);
    EXPECT_EQ(event_conn_open(conn), EVENT_CONN_OPEN_PENDING) << "already connecting";
    ASSERT_TRUE(run_until(evh, [&] { return event_test_conn_is_up(conn) == 1; }));
    EXPECT_EQ(event_test_connect_calls(conn), 1u);
    // No lock is needed to read the list, because this thread is also the one that runs the loop.
    EXPECT_EQ(s.threads[0], std::this_thread::get_id());
    EXPECT_EQ(event_conn_open(conn), EVENT_CONN_OPEN_PENDING) << "already up";
    EXPECT_EQ(event_conn_destroy(conn), PLAT_OK);
    event_manager_destroy(evh);
}

TEST_F(EventTest, FailedConnectRetriesWithDoublingBackoff) {
    // Replaces the fixture's short back-off with 10 ms, capped at 40 ms, so that the gaps are
    // large enough to measure.
    event_test_set_backoff(10, 40);
    uint64_t evh = event_manager_create();
    Script s;
    // Four failures and then an id make five attempts with four gaps between them.
    s.answers = {-1, -1, -1, -1, 5};
    uint64_t conn = 0;
    ASSERT_EQ(event_conn_create(&conn, evh, Script::connect, &s, 2), PLAT_OK);
    ASSERT_EQ(event_conn_open(conn), PLAT_OK);
    ASSERT_TRUE(run_until(evh, [&] { return event_test_conn_is_up(conn) == 1; }));
    EXPECT_EQ(event_test_connect_calls(conn), 5u);
    // Gaps are at least the back-off: 10, 20, 40, then held at the maximum.
    const int want[] = {10, 20, 40, 40};
    // Only the lower bound is checked, as a busy machine can make any gap longer.
    for (int i = 0; i < 4; i++) {
        auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(s.times[i + 1] - s.times[i]);
        EXPECT_GE(gap.count(), want[i]) << "attempt " << i + 1;
    }
    for (int i = 0; i < 5; i++) event_manager_run_once(evh, 2);
    EXPECT_EQ(event_test_connect_calls(conn), 5u) << "no connect once up";
    EXPECT_EQ(event_conn_destroy(conn), PLAT_OK);
    event_manager_destroy(evh);
}

TEST_F(EventTest, LossCallsNotifyWithLostThenConnectsAgain) {
    LoopThread loop;
    Script s;
    // The first attempt brings the connection up as 41. After the loss the second fails and the
    // third comes up as 42, hence the three calls awaited below.
    s.answers = {41, -1, 42};
    uint64_t conn = 0;
    ASSERT_EQ(event_conn_create(&conn, loop.evh(), Script::connect, &s, 2), PLAT_OK);
    ASSERT_EQ(event_conn_notify(conn, EVENT_CONN_LOST, Script::notify), PLAT_OK);
    ASSERT_EQ(event_conn_open(conn), PLAT_OK);
    ASSERT_TRUE(eventually([&] { return event_test_conn_is_up(conn) == 1; }));

    event_conn_report_loss(999);  // another connection id: not ours
    event_conn_report_loss(41);
    ASSERT_TRUE(eventually([&] { return s.calls() == 3 && event_test_conn_is_up(conn) == 1; }));
    {
        std::lock_guard<std::mutex> g(s.mu);
        // One loss gives one notification. Neither the unrelated id 999 nor the failed attempt in
        // between may add another.
        ASSERT_EQ(s.notified.size(), 1u);
        EXPECT_EQ(s.notified[0].first, conn);
        EXPECT_EQ(s.notified[0].second, EVENT_CONN_LOST);
        EXPECT_EQ(s.notify_threads[0], loop.runner());
        for (auto &t : s.threads) EXPECT_EQ(t, loop.runner());
    }
    // The old id is no longer ours; the new one is.
    event_conn_report_loss(41);
    event_conn_report_loss(42);
    // The loss of 42 accounts for the second notification and for the fourth connect, which gets
    // 42 again as the last scripted answer.
    ASSERT_TRUE(eventually([&] { return s.notifications() == 2 && s.calls() == 4; }));
    EXPECT_EQ(event_conn_destroy(conn), PLAT_OK);
}

TEST_F(EventTest, LossWithoutNotifyHandlerStillReconnects) {
    uint64_t evh = event_manager_create();
    Script s;
    s.answers = {3};
    uint64_t conn = 0;
    ASSERT_EQ(event_conn_create(&conn, evh, Script::connect, &s, 2), PLAT_OK);
    ASSERT_EQ(event_conn_open(conn), PLAT_OK);
    ASSERT_TRUE(run_until(evh, [&] { return event_test_conn_is_up(conn) == 1; }));
    event_conn_report_loss(3);
    // The state changes within the report itself, before the loop has had a turn. Only the
    // callbacks wait for the loop.
    EXPECT_EQ(event_test_conn_is_up(conn), 0);
    ASSERT_TRUE(run_until(evh, [&] { return s.calls() == 2; }));
    EXPECT_EQ(s.notifications(), 0u);
    EXPECT_EQ(event_conn_destroy(conn), PLAT_OK);
    event_manager_destroy(evh);
}

TEST_F(EventTest, LossReportedWhileConnectRunsIsNotMissed) {
    uint64_t evh = event_manager_create();
    Script s;
    // The first attempt answers 515, which has been reported lost by then. The connection must
    // therefore go through a loss and a second attempt, ending up as 516.
    s.answers = {515, 516};
    // The connection breaks after connect found its id, before it answered;
    // a loss of some other id at that moment is no loss of ours.
    s.during_connect = [] {
        event_conn_report_loss(77);
        event_conn_report_loss(515);
    };
    uint64_t conn = 0;
    ASSERT_EQ(event_conn_create(&conn, evh, Script::connect, &s, 2), PLAT_OK);
    ASSERT_EQ(event_conn_notify(conn, EVENT_CONN_LOST, Script::notify), PLAT_OK);
    ASSERT_EQ(event_conn_open(conn), PLAT_OK);
    ASSERT_TRUE(run_until(evh, [&] { return s.calls() == 2 && event_test_conn_is_up(conn) == 1; }));
    EXPECT_EQ(s.notifications(), 1u);
    // Further rounds show that the report for 77 did not cause one more reconnect.
    for (int i = 0; i < 5; i++) event_manager_run_once(evh, 1);
    EXPECT_EQ(s.calls(), 2u);
    EXPECT_EQ(event_conn_destroy(conn), PLAT_OK);
    event_manager_destroy(evh);
}

// Two connections share the id 9 and a third has 10. A report for 9 has to reach both of the first
// two, not stop at the first match, and must leave the third alone.
TEST_F(EventTest, OneLossReachesEveryConnectionUpWithThatId) {
    uint64_t evh = event_manager_create();
    Script a, b, other;
    a.answers = {9};
    b.answers = {9};
    other.answers = {10};
    uint64_t ca, cb, co;
    for (auto [c, s] : {std::pair{&ca, &a}, std::pair{&cb, &b}, std::pair{&co, &other}}) {
        ASSERT_EQ(event_conn_create(c, evh, Script::connect, s, 2), PLAT_OK);
        ASSERT_EQ(event_conn_notify(*c, EVENT_CONN_LOST, Script::notify), PLAT_OK);
        ASSERT_EQ(event_conn_open(*c), PLAT_OK);
    }
    // The condition is tested between rounds on the thread that runs the loop, so each connect
    // counted here has already returned.
    ASSERT_TRUE(run_until(evh, [&] { return a.calls() && b.calls() && other.calls(); }));
    event_conn_report_loss(9);
    ASSERT_TRUE(run_until(evh, [&] { return a.calls() == 2 && b.calls() == 2; }));
    EXPECT_EQ(a.notifications(), 1u);
    EXPECT_EQ(b.notifications(), 1u);
    EXPECT_EQ(other.notifications(), 0u);
    EXPECT_EQ(other.calls(), 1u);
    for (uint64_t c : {ca, cb, co}) EXPECT_EQ(event_conn_destroy(c), PLAT_OK);
    event_manager_destroy(evh);
}

// The road the debugging library takes: connect binds a sysdb connection and
// answers its id; a broken sysdb connection reaches the loss handler.
TEST_F(EventTest, BrokenSysdbConnectionReachesTheLossHandler) {
    sysdb_test_reset();
    LoopThread loop;
    struct Ctx {
        std::atomic<uint64_t> sysdb{0};
        std::atomic<int> connects{0}, losses{0};
    } ctx;
    uint64_t conn = 0;
    ASSERT_EQ(event_conn_create(&conn, loop.evh(), [](void *arg) -> int32_t {
        auto *c = static_cast<Ctx *>(arg);
        c->connects++;
        uint64_t s = 0;
        int32_t coid = -1;
        if (_sysdb_bind(&s, "/debug/&&/LR/", 50) != PLAT_OK) return -1;
        // The answer must be this connection id and not the sysdb handle, because the loss report
        // is matched against the id that connect returned.
        if (sysdb_conn_to_coid(s, &coid) != PLAT_OK) return -1;
        // The new binding is stored before the old one is released, so after a reconnect one
        // handle is left for the test to unbind.
        uint64_t old = c->sysdb.exchange(s);
        if (old != 0) _sysdb_unbind(old);
        return coid;
    }, &ctx, 2), PLAT_OK);
    ASSERT_EQ(event_conn_notify(conn, EVENT_CONN_LOST, [](uint64_t, uint32_t, void *arg) {
        static_cast<Ctx *>(arg)->losses++;
    }), PLAT_OK);
    ASSERT_EQ(event_conn_open(conn), PLAT_OK);
    ASSERT_TRUE(eventually([&] { return event_test_conn_is_up(conn) == 1; }));
    EXPECT_EQ(sysdb_test_break_connection(ctx.sysdb.load()), PLAT_OK);
    ASSERT_TRUE(eventually([&] { return ctx.losses.load() == 1 && ctx.connects.load() == 2; }));
    // A separate wait is needed, since connects rises at the start of the callback, before the new
    // binding exists.
    ASSERT_TRUE(eventually([&] { return event_test_conn_is_up(conn) == 1; }));
    // The connection goes first, so that no further connect can replace the sysdb handle that is
    // unbound next.
    EXPECT_EQ(event_conn_destroy(conn), PLAT_OK);
    _sysdb_unbind(ctx.sysdb.load());
    sysdb_test_reset();
}

TEST_F(EventTest, DestroyBeforeTheScheduledConnectMeansNoCallback) {
    uint64_t evh = event_manager_create();
    Script s;
    s.answers = {-1};
    uint64_t conn = 0;
    ASSERT_EQ(event_conn_create(&conn, evh, Script::connect, &s, 2), PLAT_OK);
    ASSERT_EQ(event_conn_open(conn), PLAT_OK);
    ASSERT_TRUE(run_until(evh, [&] { return s.calls() >= 2; }));  // a retry is now pending
    ASSERT_EQ(event_conn_destroy(conn), PLAT_OK);
    size_t calls = s.calls();
    // Ten rounds of up to 2 ms outlast the 4 ms back-off limit of the fixture, so a retry that
    // survived the destroy would show up.
    for (int i = 0; i < 10; i++) event_manager_run_once(evh, 2);
    EXPECT_EQ(s.calls(), calls);

    // A loss queued for the loop, then destroy: the handler never runs.
    Script up;
    up.answers = {12};
    ASSERT_EQ(event_conn_create(&conn, evh, Script::connect, &up, 2), PLAT_OK);
    ASSERT_EQ(event_conn_notify(conn, EVENT_CONN_LOST, Script::notify), PLAT_OK);
    ASSERT_EQ(event_conn_open(conn), PLAT_OK);
    ASSERT_TRUE(run_until(evh, [&] { return event_test_conn_is_up(conn) == 1; }));
    // This thread runs the loop, so the loss can only be queued here. The destroy that follows is
    // sure to come before its delivery.
    event_conn_report_loss(12);
    ASSERT_EQ(event_conn_destroy(conn), PLAT_OK);
    for (int i = 0; i < 5; i++) event_manager_run_once(evh, 1);
    EXPECT_EQ(up.notifications(), 0u);
    EXPECT_EQ(up.calls(), 1u);
    event_manager_destroy(evh);
}

// A connect callback that blocks until released, so that another thread can
// destroy its connection while it runs.
struct Blocking {
    std::mutex mu;
    std::condition_variable cv;
    // All three flags are guarded by mu. entered tells the test that connect is running, release
    // lets it go on, and finished is set just before it returns.
    bool entered = false, release = false, finished = false;
    int calls = 0;
    static int32_t connect(void *p) {
        auto *b = static_cast<Blocking *>(p);
        std::unique_lock<std::mutex> g(b->mu);
        b->calls++;
        b->entered = true;
        b->cv.notify_all();
        // Waiting gives up mu, so the test and the destroying thread can take it while connect is
        // held here.
        b->cv.wait(g, [&] { return b->release; });
        b->finished = true;
        return -1;  // would retry if the connection still lived
    }
};

TEST_F(EventTest, DestroyFromAnotherThreadWaitsForTheRunningCallback) {
    // With no back-off a retry would follow at once, which makes a wrong attempt after the destroy
    // easy to see.
    event_test_set_backoff(0, 0);
    LoopThread loop;
    Blocking b;
    uint64_t conn = 0;
    ASSERT_EQ(event_conn_create(&conn, loop.evh(), Blocking::connect, &b, 2), PLAT_OK);
    ASSERT_EQ(event_conn_open(conn), PLAT_OK);
    {
        std::unique_lock<std::mutex> g(b.mu);
        // The destroy must start while connect is running; otherwise there would be nothing for it
        // to wait for.
        ASSERT_TRUE(b.cv.wait_for(g, 10s, [&] { return b.entered; }));
    }
    std::atomic<bool> destroyed{false};
    bool finished_at_return = false;
    const uint32_t live = event_test_conn_count();
    std::thread destroyer([&] {
        EXPECT_EQ(event_conn_destroy(conn), PLAT_OK);
        std::lock_guard<std::mutex> g(b.mu);
        // Copied right after destroy has returned, so it records whether the callback was over at
        // that moment. The test reads it after the join.
        finished_at_return = b.finished;
        destroyed = true;
    });
    // Once the destroyer has taken the connection out of the registry no new
    // attempt can start; it must still be waiting for the running callback.
    for (int i = 0; i < 10000 && event_test_conn_count() == live; i++) std::this_thread::sleep_for(1ms);
    // The count drops while the callback is still held, so the connection leaves the registry
    // before destroy starts to wait.
    EXPECT_EQ(event_test_conn_count(), live - 1);
    EXPECT_FALSE(destroyed.load()) << "destroy returned while the callback ran";
    {
        std::lock_guard<std::mutex> g(b.mu);
        // Set under mu, so that connect cannot miss it between testing the flag and going to
        // sleep.
        b.release = true;
    }
    b.cv.notify_all();
    destroyer.join();
    EXPECT_TRUE(finished_at_return);
    // No retry after destroy, though the callback answered -1 with no back-off.
    for (int i = 0; i < 3; i++) ASSERT_TRUE(loop.sync());
    std::lock_guard<std::mutex> g(b.mu);
    EXPECT_EQ(b.calls, 1);
}

// On the thread that runs the callback, destroy cannot wait for that callback to end, or it would
// wait for itself. It answers at once and still guarantees that no later callback comes.
TEST_F(EventTest, DestroyFromInsideItsOwnCallbacksAnswersAtOnce) {
    event_test_set_backoff(0, 0);
    uint64_t evh = event_manager_create();
    struct Ctx {
        uint64_t conn = 0;
        int connects = 0, notifies = 0;
        uint32_t rc = 1;
    };
    // From the connect callback.
    Ctx c1;
    ASSERT_EQ(event_conn_create(&c1.conn, evh, [](void *p) {
        auto *c = static_cast<Ctx *>(p);
        c->connects++;
        // The handle is already in the context: create stored it, and connect cannot run before
        // the open below.
        c->rc = event_conn_destroy(c->conn);
        // A failed answer normally leads to a retry, here without delay. The connection is already
        // destroyed, so none may follow.
        return int32_t{-1};
    }, &c1, 2), PLAT_OK);
    ASSERT_EQ(event_conn_open(c1.conn), PLAT_OK);
    ASSERT_TRUE(run_until(evh, [&] { return c1.connects > 0; }));
    for (int i = 0; i < 5; i++) event_manager_run_once(evh, 1);
    EXPECT_EQ(c1.rc, PLAT_OK);
    EXPECT_EQ(c1.connects, 1) << "a callback ran after destroy";

    // From the notify callback: no reconnect follows.
    Ctx c2;
    ASSERT_EQ(event_conn_create(&c2.conn, evh, [](void *p) {
        static_cast<Ctx *>(p)->connects++;
        return int32_t{77};
    }, &c2, 2), PLAT_OK);
    ASSERT_EQ(event_conn_notify(c2.conn, EVENT_CONN_LOST, [](uint64_t conn, uint32_t, void *p) {
        auto *c = static_cast<Ctx *>(p);
        c->notifies++;
        // The connection is destroyed between the loss and the reconnect that would normally come
        // after the handler.
        c->rc = event_conn_destroy(conn);
    }), PLAT_OK);
    ASSERT_EQ(event_conn_open(c2.conn), PLAT_OK);
    ASSERT_TRUE(run_until(evh, [&] { return event_test_conn_is_up(c2.conn) == 1; }));
    event_conn_report_loss(77);
    ASSERT_TRUE(run_until(evh, [&] { return c2.notifies > 0; }));
    for (int i = 0; i < 5; i++) event_manager_run_once(evh, 1);
    EXPECT_EQ(c2.rc, PLAT_OK);
    EXPECT_EQ(c2.connects, 1) << "reconnected after destroy";
    event_manager_destroy(evh);
}

// A connection handle outlives its loop. It can no longer be opened, but it still has to be
// destroyed, and that succeeds.
TEST_F(EventTest, ConnectionOnADestroyedLoopCannotOpen) {
    uint64_t evh = event_manager_create();
    Script s;
    s.answers = {1};
    uint64_t conn = 0;
    ASSERT_EQ(event_conn_create(&conn, evh, Script::connect, &s, 2), PLAT_OK);
    event_manager_destroy(evh);
    EXPECT_EQ(event_conn_open(conn), EVENT_ERR_STATE);
    EXPECT_EQ(event_conn_destroy(conn), PLAT_OK);
    EXPECT_EQ(s.calls(), 0u);
}

// Connections made, opened, lost and destroyed from several threads while
// the loop runs: exercised for the thread sanitizer.
TEST_F(EventTest, ConcurrentLifecycleIsRaceFree) {
    event_test_set_backoff(0, 1);
    LoopThread loop;
    constexpr int kThreads = 4, kRounds = 50;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; i++) {
                Script s;
                // Each thread uses its own id, 1000 to 1003, so a loss reported by one thread does
                // not match the connections of the others.
                s.answers = {-1, 1000 + t};
                uint64_t conn = 0;
                ASSERT_EQ(event_conn_create(&conn, loop.evh(), Script::connect, &s, 2), PLAT_OK);
                ASSERT_EQ(event_conn_notify(conn, EVENT_CONN_LOST, Script::notify), PLAT_OK);
                ASSERT_EQ(event_conn_open(conn), PLAT_OK);
                // The two conditions mix the timing over six rounds. Round 0 destroys at once,
                // round 1 reports a loss and waits for a connect, round 2 only waits, and round 3
                // only reports. So the destroy meets connections in different states.
                if (i % 2) event_conn_report_loss(1000 + t);
                if (i % 3) eventually([&] { return s.calls() > 0; });
                // s dies with this round: a callback after destroy would touch
                // freed memory, which the address sanitizer reports.
                ASSERT_EQ(event_conn_destroy(conn), PLAT_OK);
            }
        });
    for (auto &t : threads) t.join();
}

TEST_F(EventTest, InjectedFailures) {
    // plat_fault_fail makes the named call return the given value without doing its work. The
    // count of 1 limits it to one call, so a later call to the same function works again.
    plat_fault_fail("event_manager_create", 1, 0);
    EXPECT_EQ(event_manager_create(), 0u);
    plat_fault_answer("event_manager_create", 1, 0);
    EXPECT_EQ(event_manager_create(), 0u);
    uint64_t evh = event_manager_create();
    ASSERT_NE(evh, 0u);

    bool ran = false;
    plat_fault_fail("event_manager_post", 1, EVENT_ERR_NOMEM);
    EXPECT_EQ(event_manager_post(evh, [](void *p) { *static_cast<bool *>(p) = true; }, &ran), EVENT_ERR_NOMEM);
    // One round is enough to run the work if the failed post had queued it after all.
    event_manager_run_once(evh, 0);
    EXPECT_FALSE(ran) << "a failed post must not queue";

    uint32_t id = 0;
    plat_fault_fail("event_manager_add_timer", 1, EVENT_ERR_NOMEM);
    EXPECT_EQ(event_manager_add_timer(evh, 0, 0, [](void *p) { *static_cast<bool *>(p) = true; }, &ran, &id),
              EVENT_ERR_NOMEM);
    event_manager_run_once(evh, 0);
    EXPECT_FALSE(ran) << "a failed timer must not fire";

    Script s;
    s.answers = {1};
    uint64_t conn = 0;
    plat_fault_fail("event_conn_create", 1, EVENT_ERR_NOMEM);
    EXPECT_EQ(event_conn_create(&conn, evh, Script::connect, &s, 2), EVENT_ERR_NOMEM);
    EXPECT_EQ(event_test_conn_count(), conns_before_);
    ASSERT_EQ(event_conn_create(&conn, evh, Script::connect, &s, 2), PLAT_OK);
    plat_fault_fail("event_conn_open", 1, EVENT_ERR_STATE);
    EXPECT_EQ(event_conn_open(conn), EVENT_ERR_STATE);
    for (int i = 0; i < 3; i++) event_manager_run_once(evh, 1);
    EXPECT_EQ(s.calls(), 0u) << "a failed open must not connect";
    // In contrast to the failed open above, this one does its work and only its result is
    // replaced. The connect call that follows proves that the connection was opened.
    plat_fault_answer("event_conn_open", 1, 0x12345678u);
    EXPECT_EQ(event_conn_open(conn), 0x12345678u);
    ASSERT_TRUE(run_until(evh, [&] { return s.calls() == 1; }));
    plat_fault_fail("event_conn_destroy", 1, EVENT_ERR_STATE);
    EXPECT_EQ(event_conn_destroy(conn), EVENT_ERR_STATE);
    EXPECT_EQ(event_test_conn_count(), conns_before_ + 1) << "a failed destroy keeps the connection";
    // The fault is used up, so this call really removes the connection and the fixture's count
    // comes out even.
    EXPECT_EQ(event_conn_destroy(conn), PLAT_OK);
    event_manager_destroy(evh);
}

}  // namespace
