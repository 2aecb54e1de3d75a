// Rate limits: the limit travels in the setting's name, lines over it are
// neither formatted nor shown, and what was suppressed is counted exactly and
// told to the terminal.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <thread>
#include <vector>

#include "internal.h"
#include "rate_limit.h"
#include "platform/test/syslog_ctl.h"

namespace {

constexpr const char *kItem = "LR/__TTY__rl_t1/__RACK__0/routing/hello/__RATE__5/1";
constexpr const char *kPlain = "LR/__TTY__rl_t1/__RACK__0/routing/hello/1";
constexpr const char *kOtherTty = "LR/__TTY__rl_t2/__RACK__0/routing/hello/1";

// The lines a terminal got, and the suppressed lines announced to it.
struct Feed {
    uint64_t shown = 0;
    uint64_t announced = 0;
    uint32_t announcements = 0;
};

// "[routing/hello: 1,234 lines suppressed by rate limit in NAME]" -> 1234.
bool announced_count(const char *text, uint64_t *n) {
    const char *prefix = "[routing/hello: ";
    if (strncmp(text, prefix, strlen(prefix)) != 0) return false;
    if (strstr(text, " suppressed by rate limit in ") == nullptr) return false;
    uint64_t v = 0;
    for (const char *p = text + strlen(prefix); *p != ' '; ++p) {
        if (*p == ',') continue;
        if (*p < '0' || *p > '9') return false;
        v = v * 10 + static_cast<uint64_t>(*p - '0');
    }
    *n = v;
    return true;
}

Feed feed_of(const char *tty) {
    Feed f;
    for (uint32_t i = 0; i < syslog_test_tty_count(); ++i) {
        syslog_test_tty_rec rec;
        if (syslog_test_tty_get(i, &rec) != 0) continue;
        // A record names a group of terminals, separated by spaces.
        const std::string group = std::string(" ") + rec.ttys + " ";
        if (group.find(std::string(" ") + tty + " ") == std::string::npos) continue;
        uint64_t n = 0;
        if (strncmp(rec.text, "line ", 5) == 0) {
            f.shown++;
        } else if (announced_count(rec.text, &n)) {
            f.announced += n;
            f.announcements++;
        } else {
            ADD_FAILURE() << "unexpected line on " << tty << ": " << rec.text;
        }
    }
    return f;
}

class RateLimit : public ::testing::Test {
protected:
    debug_event hello = DEBUG_EVENT_INIT("hello", DEBUG_TYPE_BOOLEAN);
    uint32_t one = 1;

    void SetUp() override {
        syslog_test_capture_tty(1);
        syslog_test_tty_clear();
    }
    void TearDown() override {
        for (const char *item : {kItem, kPlain, kOtherTty})
            debug_sysdb_special(SYSDB_EVENT_DELETED, item, &one, nullptr, SYSDB_TYPE_UINT32,
                                &hello, nullptr);
        EXPECT_EQ(hello.requests, nullptr);
        EXPECT_EQ(__atomic_load_n(&dbg::rate_limits_in_use, __ATOMIC_RELAXED), 0u);
        syslog_test_capture_tty(0);
        syslog_test_tty_clear();
    }
    void set(const char *item) {
        ASSERT_EQ(debug_sysdb_special(SYSDB_EVENT_CREATED, item, nullptr, &one, SYSDB_TYPE_UINT32,
                                      &hello, nullptr) &
                      ~DEBUG_INFO_DUPLICATE,
                  DEBUG_OK)
            << item;
    }
    void remove(const char *item) {
        ASSERT_EQ(debug_sysdb_special(SYSDB_EVENT_DELETED, item, &one, nullptr,
                                      SYSDB_TYPE_UINT32, &hello, nullptr),
                  DEBUG_OK)
            << item;
    }
    uint32_t bit_of(const char *tty) {
        for (debug_request *r = hello.requests; r != nullptr; r = r->next)
            if (strcmp(r->tty, tty) == 0) return r->tty_bit;
        ADD_FAILURE() << "no request for " << tty;
        return 0;
    }
    void flood(int lines) {
        for (int i = 0; i < lines; i++) buginf(&hello, nullptr, 0, "line %d\n", i);
    }
};

TEST(RateLimitName, TheLimitIsTakenOutOfTheFlagPath) {
    struct Case {
        const char *item;
        const char *flag;
        uint32_t rate;
    };
    const Case cases[] = {
        {"__TTY__t/__RACK__0/routing/hello/__RATE__100/1", "routing/hello", 100},
        {"__TTY__t/__RACK__0/__PROC__7/routing/hello/__RATE__3/1", "routing/hello", 3},
        {"__TTY__t/__RACK__0/routing/hello/1", "routing/hello", 0},
        {"__TTY__t/__RACK__0/routing/hello/__RATE__99999999999/1", "routing/hello", UINT32_MAX},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.item);
        debug_tuple t;
        ASSERT_EQ(debug_parse_tuple(c.item, &t), DEBUG_OK);
        EXPECT_STREQ(t.flag, c.flag);
        EXPECT_STREQ(t.tty, "t");
        EXPECT_EQ(t.rate, c.rate);
    }
    // A terminal named like the limit is no terminal.
    debug_tuple t;
    EXPECT_EQ(debug_parse_tuple("__TTY____RATE__5/__RACK__0/f/1", &t), DEBUG_ERR_SYSDB);
}

// The terminal sees at most the limit per second; the rest is counted, and
// the counts told equal the lines sent less the lines shown.
TEST_F(RateLimit, CountsAreTheLinesSentLessTheLinesShown) {
    set(kItem);
    set(kOtherTty);  // the same flag without a limit on another terminal
    const uint32_t bit = bit_of("rl_t1");
    constexpr int kSent = 2000;
    flood(kSent);
    const uint64_t suppressed = dbg::rate_suppressed(&hello, bit);
    Feed limited = feed_of("rl_t1");
    EXPECT_EQ(limited.shown + suppressed, static_cast<uint64_t>(kSent));
    EXPECT_GE(limited.shown, 5u);
    // Only a second boundary in the middle of the flood lets five more through.
    EXPECT_LE(limited.shown, 10u);
    EXPECT_EQ(feed_of("rl_t2").shown, static_cast<uint64_t>(kSent));

    // Ending the setting tells what was not yet told.
    remove(kItem);
    limited = feed_of("rl_t1");
    EXPECT_EQ(limited.announced, suppressed);
    EXPECT_GE(limited.announcements, 1u);
    EXPECT_LE(limited.announcements, 2u);
    // Without the limit's setting the terminal gets nothing more.
    flood(10);
    EXPECT_EQ(feed_of("rl_t1").shown, limited.shown);
}

// Threads printing the same flag at once: the counts stay exact (each thread
// counts in its own cell), threads that ended included.
TEST_F(RateLimit, CountsOfManyThreadsAreExact) {
    set(kItem);
    const uint32_t bit = bit_of("rl_t1");
    constexpr int kThreads = 4;
    constexpr int kEach = 1000;
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; i++) threads.emplace_back([this] { flood(kEach); });
    for (std::thread &t : threads) t.join();
    const uint64_t suppressed = dbg::rate_suppressed(&hello, bit);
    Feed limited = feed_of("rl_t1");
    EXPECT_EQ(limited.shown + suppressed, static_cast<uint64_t>(kThreads) * kEach);
    // Racing threads may let some lines more through a second (the bucket
    // is not changed by a read-modify-write), never the flood.
    EXPECT_GE(limited.shown, 5u);
    EXPECT_LT(limited.shown, static_cast<uint64_t>(kEach));
    remove(kItem);
    EXPECT_EQ(feed_of("rl_t1").announced, suppressed);
}

// The same setting again with another limit takes the new one; again without
// one, it has none.
TEST_F(RateLimit, ASettingAgainChangesItsLimit) {
    set(kItem);
    const uint32_t bit = bit_of("rl_t1");
    set("LR/__TTY__rl_t1/__RACK__0/routing/hello/__RATE__1000000/1");
    flood(100);
    EXPECT_EQ(dbg::rate_suppressed(&hello, bit), 0u);
    EXPECT_EQ(feed_of("rl_t1").shown, 100u);
    set(kPlain);
    EXPECT_EQ(__atomic_load_n(&dbg::rate_limits_in_use, __ATOMIC_RELAXED), 0u);
    syslog_test_tty_clear();
    flood(100);
    EXPECT_EQ(feed_of("rl_t1").shown, 100u);
}

}  // namespace
