// What the condition tests share: a fixture that gives back every condition,
// request and terminal it took, and small readers of the library's records.
#ifndef DEBUG_TESTS_COND_TEST_SUPPORT_H
#define DEBUG_TESTS_COND_TEST_SUPPORT_H

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "alloc.h"
#include "cond_internal.h"
#include "guard.h"
#include "internal.h"
#include "list.h"
#include "test_hooks.h"
#include "platform/test/event_ctl.h"
#include "platform/test/fault.h"
#include "platform/test/proc_ctl.h"
#include "platform/test/sysdb_ctl.h"
#include "platform/test/syslog_ctl.h"

namespace condtest {

// Severity of the first captured log line holding text, or -1.
inline int logged_severity(const char *text) {
    int i = syslog_test_log_find(text);
    if (i < 0) return -1;
    int severity = -1;
    syslog_test_log_line(static_cast<uint32_t>(i), &severity);
    return severity;
}

inline bool logged(const char *text) { return syslog_test_log_find(text) >= 0; }

// The terminal table is read under its lock: event loops change it.
inline known_tty *known(const char *name) {
    auto g = dbg::read_lock(&known_tty_lock, "test", __LINE__);
    return dbg::list_find(known_ttys, [&](const known_tty *k) { return strcmp(k->name, name) == 0; });
}

inline uint32_t usage_of(const char *name) {
    auto g = dbg::read_lock(&known_tty_lock, "test", __LINE__);
    known_tty *t =
        dbg::list_find(known_ttys, [&](const known_tty *k) { return strcmp(k->name, name) == 0; });
    return t != nullptr ? t->usage_count : 0;
}

inline uint32_t bit_of(const char *name) {
    auto g = dbg::read_lock(&known_tty_lock, "test", __LINE__);
    known_tty *t =
        dbg::list_find(known_ttys, [&](const known_tty *k) { return strcmp(k->name, name) == 0; });
    return t != nullptr ? t->bit : 0;
}

template <class T>
size_t count(const T *head) {
    size_t n = 0;
    for (const T *p = head; p != nullptr; p = p->next) ++n;
    return n;
}

inline ttycontainer *container(debug_condition *c, const char *tty) {
    return dbg::list_find(c->ttycontainers,
                          [&](const ttycontainer *t) { return strcmp(t->tty, tty) == 0; });
}

inline debug_request *request(debug_event *ev, const char *tty, uint32_t type) {
    return dbg::list_find(ev->requests, [&](const debug_request *r) {
        return r->type == type && strcmp(r->tty, tty) == 0;
    });
}

// Links of the request to containers of c.
inline size_t links_to(const debug_request *r, const ttycontainer *tc) {
    size_t n = 0;
    for (const debug_attached_condition *l = r->conditions; l != nullptr; l = l->next)
        if (l->ttycontainer == tc) ++n;
    return n;
}

inline size_t association_count(const debug_event *ev, const debug_condition *c) {
    size_t n = 0;
    for (const debug_association *a = debug_associations; a != nullptr; a = a->next)
        if ((ev == nullptr || a->event == ev) && (c == nullptr || a->condition == c)) ++n;
    return n;
}

inline reginfo *registration_of(const debug_condition *c) {
    return dbg::list_find(debug_registrations, [&](const reginfo *r) {
        return r->kind == REG_KIND_CONDITION && reg_condition(r) == c;
    });
}

// Waits for cond, giving the event loops time; false when it never held.
// Never a timing assertion: the bound only keeps a broken build from hanging.
inline bool eventually(const std::function<bool()> &cond, int seconds = 20) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// An event loop run by a thread of its own.
class Loop {
public:
    Loop() : evh_(event_manager_create()) {
        if (evh_ != 0) thread_ = std::thread([this] { event_manager_run(evh_); });
    }
    ~Loop() {
        if (evh_ == 0) return;
        event_manager_stop(evh_);
        thread_.join();
        event_manager_destroy(evh_);
    }
    Loop(const Loop &) = delete;
    Loop &operator=(const Loop &) = delete;
    uint64_t evh() const { return evh_; }

private:
    uint64_t evh_;
    std::thread thread_;
};

// Every test starts from a library without conditions, associations,
// terminals or sent items, and leaves it so.
class CondFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(known_tty_count, 0u) << "a previous test leaked a terminal";
        ASSERT_EQ(debug_associations, nullptr) << "a previous test leaked an association";
        plat_fault_clear();
        plat_call_count_reset();
        debug_test_alloc_reset();
        sysdb_test_reset();
        syslog_test_capture_log(1);
        syslog_test_log_clear();
        saved_evh = 0;
        override_evh = 0;
        defer_connect_evh = 0;
        debug_clear_conditions_pending = 0;  // the clearing has its own tests
    }

    void TearDown() override {
        debug_test_alloc_reset();
        plat_fault_clear();
        for (debug_condition **slot : slots_) {
            if (__atomic_load_n(slot, __ATOMIC_ACQUIRE) != nullptr) {
                EXPECT_EQ(debug_unregister_condition(slot), DEBUG_OK);
            }
        }
        for (debug_condition **std_slot :
             {&debug_interface_condition, &debug_ipaddr_condition, &debug_username_condition}) {
            if (__atomic_load_n(std_slot, __ATOMIC_ACQUIRE) != nullptr) {
                EXPECT_EQ(debug_unregister_condition(std_slot), DEBUG_OK);
            }
        }
        for (debug_event *ev : events_) {
            EXPECT_EQ(debug_free_requests_internal(ev), DEBUG_OK);
            EXPECT_EQ(debug_delete_association(ev, nullptr), DEBUG_OK);
        }
        for (uint32_t bit : bits_) debug_decrement_tty_usage_count(bit);
        clear_sent();
        EXPECT_EQ(debug_associations, nullptr);
        EXPECT_EQ(known_tty_count, 0u);
        EXPECT_EQ(known_tty_bits, 0u);
        sysdb_test_reset();
        syslog_test_capture_log(0);
        syslog_test_log_clear();
        saved_evh = 0;
        debug_clear_conditions_pending = 0;
    }

    // A condition registered without an event manager; unregistered at the
    // end unless the test did so.
    debug_condition *condition(const char *name, uint32_t type,
                               debug_condition_callback cb = nullptr) {
        auto slot = std::make_unique<debug_condition *>(nullptr);
        EXPECT_EQ(debug_register_condition(name, type, 0, nullptr, nullptr, cb, slot.get()),
                  DEBUG_OK)
            << name;
        debug_condition *c = *slot;
        slots_.push_back(slot.get());
        owned_slots_.push_back(std::move(slot));
        return c;
    }
    // The handle variable of a condition made by condition().
    debug_condition **slot_of(debug_condition *c) {
        for (debug_condition **s : slots_)
            if (*s == c) return s;
        return nullptr;
    }
    // Adopts a handle variable for the teardown.
    void owns_slot(debug_condition **slot) { slots_.push_back(slot); }

    // A boolean-capable event with the given types; requests, associations
    // and its lock go at the end.
    debug_event *event(const char *name, uint32_t flags) {
        auto ev = std::make_unique<debug_event>();
        *ev = DEBUG_EVENT_INIT(name, flags);
        debug_event *p = ev.get();
        owned_events_.push_back(std::move(ev));
        events_.push_back(p);
        return p;
    }

    // The operator's setting of ev for tty, as notifications make it.
    uint32_t add_request(debug_event *ev, const char *tty, uint32_t data_type, const void *value) {
        debug_request *r = nullptr;
        void *v = const_cast<void *>(value);
        uint32_t rc = debug_create_request(ev, &r, tty, SYSDB_EVENT_CREATED, data_type, nullptr, v);
        if (rc != DEBUG_OK) return rc;
        return debug_process_request(DEBUG_OP_ADD, ev, r, nullptr);
    }
    uint32_t add_boolean(debug_event *ev, const char *tty) {
        const uint32_t one = 1;
        return add_request(ev, tty, SYSDB_TYPE_UINT32, &one);
    }

    uint32_t terminal(const char *name) {
        uint32_t bit = 0;
        EXPECT_EQ(debug_find_assign_tty_flag(name, &bit), DEBUG_OK) << name;
        bits_.push_back(bit);
        return bit;
    }

    static void clear_sent() {
        dbg::list_clear(&debug_sent_conditions, [](debug_sent_condition *s) {
            free(s->path);
            free(s);
        });
    }

private:
    std::vector<debug_condition **> slots_;
    std::vector<std::unique_ptr<debug_condition *>> owned_slots_;
    std::vector<std::unique_ptr<debug_event>> owned_events_;
    std::vector<debug_event *> events_;
    std::vector<uint32_t> bits_;
};

// The sysdb counts as not installed while this lives.
struct SysdbAbsent {
    SysdbAbsent() {
        setenv("SYSDB_PRESENCE_FILE", "/nonexistent/libsysdb.so", 1);
        __atomic_store_n(&sysdb_present, 0, __ATOMIC_RELAXED);
    }
    ~SysdbAbsent() { unsetenv("SYSDB_PRESENCE_FILE"); }
};

// Condition registrations on the active list.
inline uint32_t kind2_count() {
    uint32_t n = 0;
    for (reginfo *r = debug_registrations; r != nullptr; r = r->next)
        if (r->kind == REG_KIND_CONDITION) ++n;
    return n;
}

}  // namespace condtest

#endif
