// buginf and the flag check on many threads while requests and terminals
// come and go. Meant to run under ThreadSanitizer as well.
#include <gtest/gtest.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "internal.h"
#include "platform/test/syslog_ctl.h"

namespace {

// Runs the flag check and the print calls on several threads at once, then judges the shared state
// they leave behind. The first test races eight threads into the generic event and counts its
// registrations. The second lets PRINTERS threads read two local events while one changer thread
// adds and removes requests, until the changer raises a stop flag. Neither test asserts how the
// threads interleave; the checks look at registrations, request lists and the terminal count after
// the joins.
constexpr int PRINTERS = 4;

// Registrations of the generic event on either registry list.
size_t generic_registrations() {
    // The event may sit on either list, so the counts are summed. The lists are locked one after
    // the other, so the sum is exact only while no thread is registering, which holds after the
    // joins.
    size_t n = 0;
    const struct {
        reginfo **head;
        pthread_rwlock_t *lock;
    } lists[] = {{&debug_registrations, &debug_registrations_lock},
                 {&pending_debug_registrations, &pending_debug_registrations_lock}};
    for (const auto &l : lists) {
        pthread_rwlock_rdlock(l.lock);
        for (reginfo *r = *l.head; r != nullptr; r = r->next)
            if (r->events == &debug_generic_event) ++n;
        pthread_rwlock_unlock(l.lock);
    }
    return n;
}

void generic_vbuginf(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vbuginf(nullptr, nullptr, DEBUG_TYPE_BOOLEAN, fmt, ap);
    va_end(ap);
}

// Must be the first use of the generic event in this program.
TEST(BuginfThreads, GenericEventIsRegisteredOnce) {
    ASSERT_EQ(__atomic_load_n(&generic_once_done, __ATOMIC_ACQUIRE), 0u);
    // Holds the threads back until all eight exist, so that their first calls fall close together
    // instead of being spread over thread creation.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&go, i] {
            while (!go.load()) std::this_thread::yield();
            for (int k = 0; k < 50; ++k) generic_vbuginf("generic %d %d", i, k);
        });
    go.store(true);
    for (auto &t : threads) t.join();
    EXPECT_EQ(__atomic_load_n(&generic_once_done, __ATOMIC_ACQUIRE), 1u);
    EXPECT_EQ(generic_registrations(), 1u);
    generic_vbuginf("and once more");
    EXPECT_EQ(generic_registrations(), 1u);
}

// Printers check and print on two flags while a changer adds and removes the
// requests of eight terminals (through flag_info text) and takes and gives
// back terminals of its own.
TEST(BuginfThreads, PrintWhileRequestsChange) {
    debug_event ev_a = DEBUG_EVENT_INIT("thr_a", DEBUG_TYPE_BOOLEAN | DEBUG_TYPE_UINT32);
    debug_event ev_b = DEBUG_EVENT_INIT("thr_b", DEBUG_TYPE_STRING);
    // The flag text is applied starting from ev_a, so thr_b can be found only through this link.
    ev_a.next = &ev_b;
    // Terminals may be known before this test starts, so the final count is compared with this
    // value and not with 0.
    const uint32_t baseline = [] {
        pthread_rwlock_rdlock(&known_tty_lock);
        uint32_t n = known_tty_count;
        pthread_rwlock_unlock(&known_tty_lock);
        return n;
    }();

    syslog_test_discard_tty(1);
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> seen{0};

    auto apply = [&](int action, const char *flag, int tty, const char *type_value) {
        char text[96];
        // For action 1, flag thr_a, terminal 3 and "2 7" the text is "1 1 thr_a thr_vty3 2 7".
        // snprintf does not count the terminating zero, hence the + 1 below.
        int n = snprintf(text, sizeof text, "1 %d %s thr_vty%d %s", action, flag, tty, type_value);
        debug_set_flag_info(&ev_a, text, static_cast<uint64_t>(n) + 1, nullptr);
    };

    std::thread changer([&] {
        for (int round = 0; round < 300; ++round) {
            for (int t = 0; t < 8; ++t) {
                apply(1, "thr_a", t, "1 1");
                apply(1, "thr_a", t, t % 2 ? "2 7" : "2 8");
                apply(1, "thr_b", t, "8 eth0");
            }
            uint32_t bits[4] = {};
            char name[32];
            for (int k = 0; k < 4; ++k) {
                snprintf(name, sizeof name, "thr_extra%d", k);
                debug_find_assign_tty_flag(name, &bits[k]);
            }
            // Repeats the type and value text of the adds, so that each round ends with both
            // request lists empty.
            for (int t = 0; t < 8; ++t) {
                apply(2, "thr_a", t, "1 1");
                apply(2, "thr_a", t, t % 2 ? "2 7" : "2 8");
                apply(2, "thr_b", t, "8 eth0");
            }
            for (uint32_t bit : bits) debug_decrement_tty_usage_count(bit);
        }
        stop.store(true);
    });

    std::vector<std::thread> printers;
    for (int p = 0; p < PRINTERS; ++p)
        printers.emplace_back([&, p] {
            uint32_t seven = 7;
            char eth0[] = "eth0";
            uint64_t hits = 0;
            while (!stop.load(std::memory_order_relaxed)) {
                ttylist tl = 0;
                debug_checkflag(&ev_a, &seven, DEBUG_TYPE_UINT32, &tl);
                hits += tl != 0;
                buginf(&ev_a, nullptr, DEBUG_TYPE_BOOLEAN, "printer %d %s", p, "boolean");
                buginf(&ev_a, &seven, DEBUG_TYPE_UINT32, "printer %d value %u", p, seven);
                DEBUG_BUGINF(&ev_b, eth0, DEBUG_TYPE_STRING, "printer %d on %s", p, eth0);
                buginf_and(&ev_a, nullptr, DEBUG_TYPE_BOOLEAN, &ev_b, eth0, DEBUG_TYPE_STRING,
                           "printer %d both", p);
                // Asks for the names of all 32 possible bits, so the lookup runs against terminals
                // that come and go. The caller owns the returned text.
                ttylist all = 0xffffffffu;
                char *names = debug_tty_names(&all);
                free(names);
            }
            seen.fetch_add(hits);
        });

    // The changer must be joined first: it alone sets stop, and the printers loop until then.
    changer.join();
    for (auto &t : printers) t.join();
    syslog_test_discard_tty(0);

    EXPECT_EQ(ev_a.requests, nullptr);
    EXPECT_EQ(ev_b.requests, nullptr);
    EXPECT_EQ(debug_free_requests_internal(&ev_a), DEBUG_OK);
    pthread_rwlock_rdlock(&known_tty_lock);
    EXPECT_EQ(known_tty_count, baseline) << "every terminal given back";
    pthread_rwlock_unlock(&known_tty_lock);
    // The printers saw the flag both on and off; no assertion on how often.
    printf("checks that selected a terminal: %llu\n", static_cast<unsigned long long>(seen.load()));
}

}  // namespace
