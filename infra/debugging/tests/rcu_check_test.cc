// Flag checks read without a lock while writers change what they read.
//
// The concurrency test runs checks on 8 threads while other threads add,
// change and remove requests, change condition values, and register and tear
// down registrations. Each writer owns one terminal and walks it through a
// fixed sequence of states, counting the steps it has completed; a check
// notes the counts before and after, and its answer for that terminal must
// be the one a state inside that window gives. A walk that lost the rest of
// a list, saw half a record or read a freed one fails here (or in the
// sanitizers).
//
// The other tests show the deferral itself: a request that a writer has
// unlinked stays readable for a check that still stands on it, and the
// writer returns only after that check has left.
#include <stdio.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "cond_test_support.h"
#include "rcu.h"

namespace {

using condtest::CondFixture;
using condtest::eventually;
using condtest::registration_of;

using Clock = std::chrono::steady_clock;

constexpr auto RUN_FOR = std::chrono::milliseconds(1500);
constexpr int CHECKERS = 8;
constexpr int MOVERS = 3;
// Bounds of every loop, whatever the clock says.
constexpr uint32_t MAX_STEPS = 100000;
constexpr uint32_t MAX_CHECKS = 50000000;
constexpr uint32_t MAX_ROUNDS = 20000;

// The states a writer walks its terminal through: step 2j holds {v(j)},
// step 2j+1 holds {v(j), v(j+1)}; the next step adds one value or removes
// one, so the terminal always holds one value at least.
constexpr uint32_t VALUES = 5;
uint32_t v(uint64_t j) { return static_cast<uint32_t>(j % VALUES); }
bool holds(uint64_t step, uint32_t x) {
    const uint64_t j = step / 2;
    return x == v(j) || (step % 2 == 1 && x == v(j + 1));
}

// Whether `matched` is what value x gives in some state between the step
// completed before the check (`before`) and the one under way after it.
bool answer_fits(bool matched, uint64_t before, uint64_t after, uint32_t x) {
    if (after + 1 - before >= 2 * VALUES) return true;  // every state was possible
    for (uint64_t s = before; s <= after + 1; ++s)
        if (holds(s, x) == matched) return true;
    return false;
}

// Mover 0's requests carry a filter that matches any value, slowly: it makes
// walks long enough to overlap writers' changes often, and its answer (some
// value is held) is the same in every state.
uint32_t slow_any_filter(void *, uint32_t, void *, uint32_t, uint64_t) {
    for (int i = 0; i < 8; ++i) dbg::cpu_relax();
    return 1;
}
uint32_t install_slow_filter(uint32_t op, debug_event *, debug_request *r) {
    if (op != DEBUG_OP_REMOVE) debug_install_filter(r, slow_any_filter, 0);
    return DEBUG_OK;
}

uint32_t add_with(debug_event *ev, const char *tty, uint32_t value, debug_request_callback cb) {
    debug_request *r = nullptr;
    uint32_t rc = debug_create_request(ev, &r, tty, SYSDB_EVENT_CREATED, SYSDB_TYPE_UINT32,
                                       nullptr, &value);
    if (rc != DEBUG_OK) return rc;
    return debug_process_request(DEBUG_OP_ADD, ev, r, cb);
}

// Length of a list that writers change meanwhile.
size_t published_count(debug_request *head) {
    size_t n = 0;
    for (debug_request *p = head; p != nullptr; p = dbg::next_of(p)) ++n;
    return n;
}

struct Failures {
    std::atomic<uint32_t> count{0};
    std::atomic<const char *> first{nullptr};
    void note(const char *what) {
        if (count.fetch_add(1) == 0) first = what;
    }
};

class RcuCheck : public CondFixture {
protected:
    void SetUp() override {
        CondFixture::SetUp();
        syslog_test_discard_tty(1);
    }
    void TearDown() override {
        syslog_test_discard_tty(0);
        CondFixture::TearDown();
    }

    // A removal as notifications make it: a template of the value that goes.
    static uint32_t remove_request(debug_event *ev, const char *tty, uint32_t data_type,
                                   const void *value) {
        debug_request *tmpl = nullptr;
        uint32_t rc = debug_create_request(ev, &tmpl, tty, SYSDB_EVENT_DELETED, data_type,
                                           const_cast<void *>(value), nullptr);
        if (rc != DEBUG_OK) return rc;
        return debug_process_request(DEBUG_OP_REMOVE, ev, tmpl, nullptr);
    }
};

// A condition value change as notifications make it: under the condition
// registration's lock.
uint32_t change_condition(reginfo *reg, debug_condition *c, bool add, const char *tty,
                          uint32_t value) {
    auto g = dbg::lock(&reg->lock, "test", __LINE__);
    if (!g) return g.code();
    debug_value cell = {};
    cell.u32 = value;
    return add ? debug_add_condition(c, tty, &cell, nullptr)
               : debug_delete_condition(c, tty, &cell, nullptr);
}

TEST_F(RcuCheck, ChecksOnEightThreadsSeeWholeStatesWhileWritersChangeThem) {
    // Movers change requests of `moved`; the condition thread changes the
    // values that narrow `narrowed` for terminal "narrow", and toggles a
    // second terminal's request and value; the teardown thread registers,
    // sets, prints and tears down `torn`, and a condition tied to it.
    debug_event *moved = event("moved", DEBUG_TYPE_UINT32);
    debug_event *narrowed = event("narrowed", DEBUG_TYPE_BOOLEAN);
    debug_condition *cond = condition("rcuc", DEBUG_TYPE_UINT32);
    ASSERT_NE(cond, nullptr);
    reginfo *cond_reg = registration_of(cond);
    ASSERT_NE(cond_reg, nullptr);
    ASSERT_EQ(debug_associate_condition(narrowed, cond), DEBUG_OK);
    ASSERT_EQ(add_boolean(narrowed, "narrow"), DEBUG_OK);
    ASSERT_EQ(change_condition(cond_reg, cond, true, "narrow", v(0)), DEBUG_OK);
    const uint32_t narrow_bit = condtest::bit_of("narrow");
    ASSERT_NE(narrow_bit, 0u);

    char mover_tty[MOVERS][16];
    uint32_t mover_bit[MOVERS];
    uint32_t mover_bits = 0;
    for (int w = 0; w < MOVERS; ++w) {
        snprintf(mover_tty[w], sizeof mover_tty[w], "mover%d", w);
        ASSERT_EQ(add_with(moved, mover_tty[w], v(0), w == 0 ? install_slow_filter : nullptr),
                  DEBUG_OK);
        mover_bit[w] = condtest::bit_of(mover_tty[w]);
        ASSERT_NE(mover_bit[w], 0u);
        mover_bits |= mover_bit[w];
    }

    static debug_event torn = DEBUG_EVENT_INIT("torn", DEBUG_TYPE_BOOLEAN);
    ASSERT_EQ(debug_init_event(&torn, &torn, 0, nullptr, "torn", DEBUG_TYPE_BOOLEAN), DEBUG_OK);

    std::atomic<bool> stop{false};
    std::atomic<uint64_t> mover_step[MOVERS];
    for (auto &s : mover_step) s = 0;
    std::atomic<uint64_t> cond_step{0};
    std::atomic<uint32_t> checks{0}, rounds{0};
    Failures failures;
    const auto until = Clock::now() + RUN_FOR;
    auto running = [&] { return !stop.load(std::memory_order_relaxed) && Clock::now() < until; };

    std::vector<std::thread> threads;
    for (int w = 0; w < MOVERS; ++w) {
        threads.emplace_back([&, w] {
            for (uint64_t s = 0; s < MAX_STEPS && running(); ++s) {
                const uint64_t j = s / 2;
                uint32_t rc;
                if (s % 2 == 0) {
                    rc = add_with(moved, mover_tty[w], v(j + 1),
                                  w == 0 ? install_slow_filter : nullptr);
                } else {
                    const uint32_t x = v(j);
                    rc = remove_request(moved, mover_tty[w], SYSDB_TYPE_UINT32, &x);
                }
                if (rc != DEBUG_OK) failures.note("a mover's change failed");
                mover_step[w].store(s + 1, std::memory_order_release);
            }
        });
    }
    threads.emplace_back([&] {
        const uint32_t one = 1;
        for (uint64_t s = 0; s < MAX_STEPS && running(); ++s) {
            const uint64_t j = s / 2;
            const bool add = s % 2 == 0;
            if (change_condition(cond_reg, cond, add, "narrow", add ? v(j + 1) : v(j)) != DEBUG_OK)
                failures.note("a condition change failed");
            cond_step.store(s + 1, std::memory_order_release);
            // A second terminal whose request, link and container come and go.
            uint32_t rc = add ? add_boolean(narrowed, "flicker")
                              : remove_request(narrowed, "flicker", SYSDB_TYPE_UINT32, &one);
            if (rc != DEBUG_OK) failures.note("the flicker request change failed");
            if (change_condition(cond_reg, cond, add, "flicker", 3) != DEBUG_OK)
                failures.note("the flicker value change failed");
        }
    });
    threads.emplace_back([&] {
        uint32_t one = 1;
        for (uint32_t n = 0; n < MAX_ROUNDS && running(); ++n) {
            saved_evh = 0;
            if (debug_register("/debug/rcutorn/", &torn, 0, nullptr, nullptr, nullptr, 0) != 0)
                failures.note("debug_register failed");
            if (debug_set_flag_internal(&torn, DEBUG_OP_ADD, &one, DEBUG_TYPE_BOOLEAN, "tear",
                                        nullptr) != DEBUG_OK)
                failures.note("setting the torn flag failed");
            debug_condition *slot = nullptr;
            if (debug_register_condition("rcutornc", DEBUG_TYPE_UINT32, 0, nullptr, nullptr,
                                         nullptr, &slot) == DEBUG_OK) {
                reginfo *r = registration_of(slot);
                if (debug_associate_condition(&torn, slot) != DEBUG_OK)
                    failures.note("associating the torn condition failed");
                if (r == nullptr || change_condition(r, slot, true, "tear", 9) != DEBUG_OK)
                    failures.note("a torn condition value failed");
                if (debug_unregister_condition(&slot) != DEBUG_OK)
                    failures.note("unregistering the torn condition failed");
            } else {
                failures.note("registering the torn condition failed");
            }
            buginf(&torn, nullptr, 0, "round %u", n);
            if (debug_cleanup("/debug/rcutorn/") != DEBUG_OK) failures.note("debug_cleanup failed");
            rounds.fetch_add(1, std::memory_order_relaxed);
        }
    });
    for (int t = 0; t < CHECKERS; ++t) {
        threads.emplace_back([&, t] {
            for (uint32_t i = 0; i < MAX_CHECKS && running(); ++i) {
                const uint32_t x = (i + static_cast<uint32_t>(t)) % VALUES;
                ttylist out = 0;
                switch (i % 5) {
                case 0:  // every mover holds a value at every moment
                    if (debug_checkflag(moved, nullptr, 0, &out) != DEBUG_OK || out != mover_bits)
                        failures.note("a check without data lost a mover's terminal");
                    break;
                case 1: {
                    uint64_t before[MOVERS], after[MOVERS];
                    for (int w = 0; w < MOVERS; ++w)
                        before[w] = mover_step[w].load(std::memory_order_acquire);
                    uint32_t data = x;
                    debug_checkflag(moved, &data, DEBUG_TYPE_UINT32, &out);
                    for (int w = 0; w < MOVERS; ++w)
                        after[w] = mover_step[w].load(std::memory_order_acquire);
                    if ((out & ~mover_bits) != 0) failures.note("a check named a stranger");
                    if ((out & mover_bit[0]) == 0)
                        failures.note("a filtered check lost a mover's terminal");
                    for (int w = 1; w < MOVERS; ++w)
                        if (!answer_fits((out & mover_bit[w]) != 0, before[w], after[w], x))
                            failures.note("a mover's answer fits no state");
                    break;
                }
                case 2: {
                    const uint64_t before = cond_step.load(std::memory_order_acquire);
                    uint32_t data = x;
                    debug_checkflag(narrowed, &data, DEBUG_TYPE_UINT32, &out);
                    const uint64_t after = cond_step.load(std::memory_order_acquire);
                    if (!answer_fits((out & narrow_bit) != 0, before, after, x))
                        failures.note("a narrowed answer fits no state");
                    break;
                }
                case 3:  // without data the narrowed request always matches
                    debug_checkflag(narrowed, nullptr, 0, &out);
                    if ((out & narrow_bit) == 0) failures.note("the narrowed request was lost");
                    break;
                default: {
                    uint32_t data = 9;
                    debug_checkflag(&torn, (i & 8) != 0 ? &data : nullptr, DEBUG_TYPE_UINT32, &out);
                    if ((out & (out - 1)) != 0) failures.note("one torn request gave two terminals");
                    if ((i & 63) == 4) {
                        uint32_t word = x;
                        buginf(moved, &word, DEBUG_TYPE_UINT32, "checker %d value %u", t, x);
                    }
                    break;
                }
                }
                checks.fetch_add(1, std::memory_order_relaxed);
            }
        });
    }
    for (auto &th : threads) th.join();

    const char *first = failures.first.load();
    EXPECT_EQ(failures.count.load(), 0u) << (first != nullptr ? first : "");
    uint64_t steps = cond_step.load();
    for (auto &s : mover_step) steps += s.load();
    printf("checks %u, writer steps %llu, teardown rounds %u\n", checks.load(),
           static_cast<unsigned long long>(steps), rounds.load());
    EXPECT_GT(steps, 0u);
    EXPECT_GT(rounds.load(), 0u);
    EXPECT_EQ(torn.requests, nullptr);
}

// ---------------------------------------------------------------------------
// Deferral

struct Held {
    std::atomic<bool> inside{false};
    std::atomic<bool> unlinked{false};
    std::atomic<bool> filter_done{false};
    std::atomic<bool> reader_done{false};
    std::atomic<bool> writer_done_early{false};
    std::atomic<uint32_t> value_seen{0};
};
Held *g_held = nullptr;

// Stands on the request: announces it, waits until the writer has unlinked
// it, then reads its value through the pointer it was given.
uint32_t holding_filter(void *value, uint32_t, void *, uint32_t, uint64_t) {
    Held *h = g_held;
    h->inside = true;
    eventually([&] { return h->unlinked.load(); }, 10);
    uint32_t seen = 0;
    memcpy(&seen, value, sizeof seen);
    h->value_seen = seen;
    h->filter_done = true;
    return 1;
}

TEST_F(RcuCheck, UnlinkedRequestStaysWholeUntilTheCheckOnItEnds) {
    debug_event *ev = event("held", DEBUG_TYPE_UINT32);
    const uint32_t five = 5;
    ASSERT_EQ(add_request(ev, "holder", SYSDB_TYPE_UINT32, &five), DEBUG_OK);
    debug_request *r = condtest::request(ev, "holder", DEBUG_TYPE_UINT32);
    ASSERT_NE(r, nullptr);
    const uint32_t bit = r->tty_bit;
    ASSERT_EQ(debug_install_filter(r, holding_filter, 0), DEBUG_OK);

    Held held;
    g_held = &held;
    ttylist answer = 0;
    std::thread reader([&] {
        uint32_t data = 5;
        debug_checkflag(ev, &data, DEBUG_TYPE_UINT32, &answer);
        held.reader_done = true;
    });
    ASSERT_TRUE(eventually([&] { return held.inside.load(); }, 10));
    uint32_t removed = ~0u;
    std::thread writer([&] {
        removed = remove_request(ev, "holder", SYSDB_TYPE_UINT32, &five);
        // The request is freed (and its terminal given back) before this.
        if (!held.filter_done.load()) held.writer_done_early = true;
    });
    // Unlinked (and the writer's template gone), but the reader still stands
    // on the request: it keeps its terminal until the reader leaves.
    EXPECT_TRUE(eventually([&] { return dbg::head_load(&ev->requests) == nullptr; }, 10));
    EXPECT_TRUE(eventually([&] { return condtest::usage_of("holder") == 1u; }, 10));
    EXPECT_FALSE(held.reader_done.load());
    held.unlinked = true;
    reader.join();
    writer.join();
    g_held = nullptr;

    EXPECT_EQ(removed, DEBUG_OK);
    EXPECT_EQ(held.value_seen.load(), 5u) << "the reader saw the request whole";
    // The walk saw the list change under it and walked again: the answer is
    // the state after the removal, not a mix.
    EXPECT_EQ(answer, 0u);
    EXPECT_NE(bit, 0u);
    EXPECT_FALSE(held.writer_done_early.load()) << "the writer returned while a reader held it";
    EXPECT_EQ(condtest::usage_of("holder"), 0u) << "freed once the reader left";
}

// The tear that read-side sections alone allow: a walk stands on a request
// near the head while the writer of another terminal pushes that terminal's
// new request at the head and unlinks its old one further down. The walk
// would find neither, an answer no moment gave; it sees the change and
// walks again.
struct Pause {
    std::atomic<bool> inside{false};
    std::atomic<bool> go{false};
    std::atomic<int> calls{0};
};
Pause *g_pause = nullptr;

uint32_t pausing_filter(void *, uint32_t, void *, uint32_t, uint64_t) {
    Pause *p = g_pause;
    if (p->calls.fetch_add(1) == 0) {
        p->inside = true;
        eventually([&] { return p->go.load(); }, 10);
    }
    return 1;
}
uint32_t any_filter(void *, uint32_t, void *, uint32_t, uint64_t) { return 1; }
uint32_t install_any_filter(uint32_t op, debug_event *, debug_request *r) {
    if (op != DEBUG_OP_REMOVE) debug_install_filter(r, any_filter, 0);
    return DEBUG_OK;
}

TEST_F(RcuCheck, ChangesDuringAWalkMakeItWalkAgain) {
    debug_event *ev = event("torn_walk", DEBUG_TYPE_UINT32);
    // The list: pausing -> standing -> moving. The walk pauses on the first
    // and has not yet read where the second leads.
    ASSERT_EQ(add_with(ev, "moving", 1, install_any_filter), DEBUG_OK);
    ASSERT_EQ(add_with(ev, "standing", 1, nullptr), DEBUG_OK);
    ASSERT_EQ(add_with(ev, "pausing", 1, nullptr), DEBUG_OK);
    ASSERT_EQ(debug_install_filter(condtest::request(ev, "pausing", DEBUG_TYPE_UINT32),
                                   pausing_filter, 0),
              DEBUG_OK);
    const uint32_t all = condtest::bit_of("moving") | condtest::bit_of("standing") |
                         condtest::bit_of("pausing");

    Pause pause;
    g_pause = &pause;
    ttylist answer = 0;
    std::thread reader([&] {
        uint32_t data = 1;
        debug_checkflag(ev, &data, DEBUG_TYPE_UINT32, &answer);
    });
    ASSERT_TRUE(eventually([&] { return pause.inside.load(); }, 10));
    // "moving" goes from value 1 to value 2, holding one of them throughout.
    std::thread writer([&] {
        const uint32_t one = 1;
        EXPECT_EQ(add_with(ev, "moving", 2, install_any_filter), DEBUG_OK);
        EXPECT_EQ(remove_request(ev, "moving", SYSDB_TYPE_UINT32, &one), DEBUG_OK);
    });
    EXPECT_TRUE(eventually([&] {
        // The new "moving" at the head, then "pausing", "standing", no more.
        debug_request *r = dbg::head_load(&ev->requests);
        return r != nullptr && strcmp(r->tty, "moving") == 0 && r->value.u32 == 2 &&
               published_count(r) == 3;
    }, 10));
    pause.go = true;
    reader.join();
    writer.join();
    g_pause = nullptr;
    EXPECT_EQ(answer, all);
    EXPECT_GE(pause.calls.load(), 2) << "walked again";
}

// A writer called from inside a check (here a filter that removes another
// request) cannot wait for itself: its removal returns at once and the
// request is freed by the next reclaim outside any check.
debug_event *g_inner_event = nullptr;
uint32_t removing_filter(void *, uint32_t, void *, uint32_t, uint64_t) {
    if (g_inner_event != nullptr) {
        debug_event *ev = g_inner_event;
        g_inner_event = nullptr;
        const uint32_t seven = 7;
        debug_request *tmpl = nullptr;
        if (debug_create_request(ev, &tmpl, "inner", SYSDB_EVENT_DELETED, SYSDB_TYPE_UINT32,
                                 const_cast<uint32_t *>(&seven), nullptr) == DEBUG_OK)
            debug_process_request(DEBUG_OP_REMOVE, ev, tmpl, nullptr);
    }
    return 1;
}

TEST_F(RcuCheck, WriterInsideACheckLeavesTheFreeingToTheNextReclaim) {
    debug_event *outer = event("outer", DEBUG_TYPE_UINT32);
    debug_event *inner = event("inner", DEBUG_TYPE_UINT32);
    const uint32_t seven = 7;
    ASSERT_EQ(add_request(outer, "outer", SYSDB_TYPE_UINT32, &seven), DEBUG_OK);
    ASSERT_EQ(add_request(inner, "inner", SYSDB_TYPE_UINT32, &seven), DEBUG_OK);
    ASSERT_EQ(debug_install_filter(condtest::request(outer, "outer", DEBUG_TYPE_UINT32),
                                   removing_filter, 0),
              DEBUG_OK);
    g_inner_event = inner;
    uint32_t data = 7;
    ttylist out = 0;
    EXPECT_EQ(debug_checkflag(outer, &data, DEBUG_TYPE_UINT32, &out), DEBUG_OK);
    EXPECT_NE(out, 0u);
    EXPECT_EQ(inner->requests, nullptr) << "removed";
    EXPECT_EQ(condtest::usage_of("inner"), 1u) << "but not freed inside the check";
    dbg::rcu_reclaim();
    EXPECT_EQ(condtest::usage_of("inner"), 0u);
}

// With no room to queue a retired request, the writer waits for the grace
// period itself and frees it at once.
TEST_F(RcuCheck, RetiringWithoutMemoryFreesAfterWaiting) {
    debug_event *ev = event("nomem", DEBUG_TYPE_UINT32);
    const uint32_t seven = 7;
    ASSERT_EQ(add_request(ev, "nomem", SYSDB_TYPE_UINT32, &seven), DEBUG_OK);
    debug_request *tmpl = nullptr;
    ASSERT_EQ(debug_create_request(ev, &tmpl, "nomem", SYSDB_EVENT_DELETED, SYSDB_TYPE_UINT32,
                                   const_cast<uint32_t *>(&seven), nullptr),
              DEBUG_OK);
    debug_test_fail_alloc(1);  // the record that would queue the request
    EXPECT_EQ(debug_process_request(DEBUG_OP_REMOVE, ev, tmpl, nullptr), DEBUG_OK);
    debug_test_fail_alloc(0);
    EXPECT_EQ(ev->requests, nullptr);
    EXPECT_EQ(condtest::usage_of("nomem"), 0u);
}

}  // namespace

// ---------------------------------------------------------------------------
// The terminal table on the print path

namespace {

// Prints read the table without its lock: a writer holding it (here this
// thread, so that taking it for reading would fail and be logged) neither
// blocks nor silences them.
TEST_F(RcuCheck, PrintsReadTheTerminalTableWithoutItsLock) {
    const uint32_t bit = terminal("vty_print");
    syslog_test_discard_tty(0);
    syslog_test_capture_tty(1);
    syslog_test_tty_clear();
    ASSERT_EQ(pthread_rwlock_wrlock(&known_tty_lock), 0);
    ttylist tl = bit;
    debug_ttyprintf(&tl, "line %d", 1);
    char *names = debug_tty_names(&tl);
    pthread_rwlock_unlock(&known_tty_lock);
    EXPECT_EQ(syslog_test_tty_lines_for("vty_print"), 1u);
    ASSERT_NE(names, nullptr);
    EXPECT_STREQ(names, "vty_print");
    free(names);
    EXPECT_EQ(syslog_test_log_count(), 0u) << "no lock was tried";
    syslog_test_capture_tty(0);
    syslog_test_tty_clear();
}

// Printers and name lookups on several threads while terminals are added
// and released: every name they see is one that was known, whole.
TEST_F(RcuCheck, PrintsWhileTerminalsComeAndGo) {
    constexpr int TERMINALS = 6;
    char names[TERMINALS][16];
    for (int i = 0; i < TERMINALS; ++i) snprintf(names[i], sizeof names[i], "churn%d", i);
    std::atomic<bool> stop{false};
    Failures failures;
    const auto until = Clock::now() + std::chrono::milliseconds(700);
    auto running = [&] { return !stop.load(std::memory_order_relaxed) && Clock::now() < until; };
    std::vector<std::thread> threads;
    for (int w = 0; w < 2; ++w) {
        threads.emplace_back([&, w] {
            for (uint32_t n = 0; n < MAX_STEPS && running(); ++n) {
                const char *name = names[(n + static_cast<uint32_t>(w) * 3) % TERMINALS];
                uint32_t bit = 0;
                if (debug_find_assign_tty_flag(name, &bit) != DEBUG_OK) {
                    failures.note("a terminal could not be assigned");
                    continue;
                }
                debug_decrement_tty_usage_count(bit);
            }
        });
    }
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            ttylist all = 0xffffffffu;
            for (uint32_t n = 0; n < MAX_CHECKS && running(); ++n) {
                debug_ttyprintf(&all, "print %u", n);
                char *text = debug_tty_names(&all);
                if (text == nullptr) continue;
                char *save = nullptr;  // strtok's own state is shared by every thread
                for (char *p = strtok_r(text, " ", &save); p != nullptr; p = strtok_r(nullptr, " ", &save))
                    if (strncmp(p, "churn", 5) != 0 || strlen(p) != 6)
                        failures.note("a name that was never known");
                free(text);
            }
        });
    }
    for (auto &th : threads) th.join();
    const char *first = failures.first.load();
    EXPECT_EQ(failures.count.load(), 0u) << (first != nullptr ? first : "");
    EXPECT_EQ(known_tty_count, 0u);
}

}  // namespace
