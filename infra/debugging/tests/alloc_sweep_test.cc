// Allocation-fault sweep. Each scenario is a setup and a few steps (register,
// notify, set flag_info, add or send a condition value, tear down). It runs
// once without any failure, which gives the library's state after every
// step; then again and again with the 1st, 2nd, 3rd ... allocation of the
// library failing, until a run makes fewer allocations than the one that was
// to fail. The step that met the failure must then
//   - answer one of its failure codes and leave the state exactly as before
//     the step (for roads that report nothing by design, such as a
//     notification, answer 0 and leave it so), or
//   - complete, when the failed allocation was one it can do without, or
//   - stop in the one in-between state the library means to leave (a flag
//     state left for the registration worker's next run, a ttylist done up
//     to the failing terminal), from which a later event gets it going;
// and the same step run again without a failure succeeds. After every run
// the teardown leaves the library as it found it: terminals, requests,
// registrations, associations, sent conditions, sysdb items, connections,
// notification registrations and event connections, and, in the
// AddressSanitizer build, no leaked block.
//
// The standard conditions (interface, ipaddr, username) stay registered once
// a flag asked for them, whatever happens later, so their own records and
// connections are left out of the comparison of one step's states; the
// teardown removes them.
#include <ctype.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "alloc.h"
#include "cond_internal.h"
#include "internal.h"
#include "list.h"
#include "platform/test/event_ctl.h"
#include "platform/test/fault.h"
#include "platform/test/sysdb_ctl.h"
#include "platform/test/syslog_ctl.h"

// Present in the AddressSanitizer build only.
extern "C" int __lsan_do_recoverable_leak_check(void) __attribute__((weak));

#include "registration_fixture.h"
#include "test_hooks.h"

namespace {

using regtest::set_shared;
using regtest::shared_lr;

constexpr const char *PATH = "/debug/sweep/";
constexpr const char *LR_ROOT = "/debug/&&/LR/";
constexpr const char *COND_U32 = "sweepc";
constexpr const char *COND_TEXT = "sweeps";
// What a step answers when the loop never got where it was driven.
constexpr uint32_t WAITED_IN_VAIN = 0xdead0001u;

debug_condition **const standard_slots[] = {&debug_interface_condition, &debug_ipaddr_condition,
                                            &debug_username_condition};

bool is_standard(const reginfo *r) {
    if (r->kind != REG_KIND_CONDITION) return false;
    const debug_condition *c = reg_condition(r);
    if (c == nullptr) return false;
    for (debug_condition **slot : standard_slots)
        if (*slot == c) return true;
    return false;
}

// ---------------------------------------------------------------------------
// The world of one run: a registration's events, two conditions of its own,
// the operator's sysdb connection and terminals it holds itself.

struct World {
    explicit World(uint64_t loop) : evh(loop) {}
    uint64_t evh;
    debug_event alpha = DEBUG_EVENT_INIT("alpha", DEBUG_TYPE_BOOLEAN);
    debug_event iface = DEBUG_EVENT_INIT("iface", DEBUG_TYPE_BOOLEAN | DEBUG_TYPE_HANDLE);
    debug_event gamma = DEBUG_EVENT_INIT("gamma", DEBUG_TYPE_STRING);
    debug_condition *cond = nullptr;   // COND_U32, uint32 values, notified on the loop
    debug_condition *scond = nullptr;  // COND_TEXT, string values, notified on the loop
    uint64_t op = 0;                   // the operator's connection at LR_ROOT
    std::vector<uint32_t> bits;        // terminals held by the world itself
    debug_event *events[3] = {&alpha, &iface, &gamma};
};

std::string value_text(uint32_t type, const debug_value &v) {
    if (type == DEBUG_TYPE_STRING || type == DEBUG_TYPE_STRING2)
        return v.str != nullptr ? v.str : "(null)";
    if (type == DEBUG_TYPE_UINT64) return std::to_string(v.u64);
    return std::to_string(v.u32);
}

template <class T>
size_t length(const T *head) {
    size_t n = 0;
    for (const T *p = head; p != nullptr && n < 1000; p = p->next) ++n;
    return n;
}

void describe_record(std::ostringstream &s, const char *where, const reginfo *r) {
    s << where << " kind=" << r->kind << " name=" << (r->name != nullptr ? r->name : "-")
      << " registered=" << ((r->state & SYSDB_REGISTERED) != 0)
      << " active=" << ((r->state & ON_ACTIVE_LIST) != 0) << " conn=" << (r->connid != 0)
      << " own=" << r->own_conn << " cm=" << (r->cm != nullptr)
      << " evconn=" << (r->cm != nullptr && r->cm->conn != 0) << " freed=" << r->freed << "\n";
}

bool on_list(reginfo *const *head, pthread_rwlock_t *lock, const reginfo *r) {
    pthread_rwlock_rdlock(lock);
    bool found = dbg::list_find(*head, [r](const reginfo *p) { return p == r; }) != nullptr;
    pthread_rwlock_unlock(lock);
    return found;
}

void collect_item(const char *path, uint32_t type, const void *value, uint32_t len, void *ctx) {
    // The operator's own items name a rack; everything else the library wrote.
    if (strstr(path, "__RACK__") != nullptr) return;
    std::string line = std::string("item ") + path + " type=" + std::to_string(type) + " value=";
    if (type == SYSDB_TYPE_STRING) {
        line.append(static_cast<const char *>(value),
                    strnlen(static_cast<const char *>(value), len));
    } else if (type == SYSDB_TYPE_UINT64 && len == 8) {
        uint64_t v;
        memcpy(&v, value, sizeof v);
        line += std::to_string(v);
    } else if (len == 4) {
        uint32_t v;
        memcpy(&v, value, sizeof v);
        line += std::to_string(v);
    }
    static_cast<std::vector<std::string> *>(ctx)->push_back(line);
}

void describe_condition(std::ostringstream &s, const char *label, const debug_condition *c) {
    if (c == nullptr) return;
    s << "condition " << label << " " << c->name << " type=" << c->type << "\n";
    for (const ttycontainer *tc = c->ttycontainers; tc != nullptr; tc = tc->next) {
        s << "  container " << tc->tty << " bit=" << tc->tty_bit;
        for (const debug_instance *in = tc->instances; in != nullptr; in = in->next)
            s << " [" << value_text(in->type, in->value) << " x" << in->refcount << "]";
        s << "\n";
    }
}

// The library's state as text, one fact a line. Without a world only the
// process-wide part.
std::string state_of(const World *w) {
    std::ostringstream s;
    pthread_rwlock_rdlock(&known_tty_lock);
    s << "ttys count=" << known_tty_count << " bits=" << std::hex << known_tty_bits << std::dec
      << "\n";
    for (const known_tty *t = known_ttys; t != nullptr; t = t->next)
        s << "  tty " << t->name << " bit=" << t->bit << " usage=" << t->usage_count << "\n";
    pthread_rwlock_unlock(&known_tty_lock);

    // Contributions of the standard conditions, left out below.
    uint32_t std_event_conns = 0, std_sysdb_conns = 0, std_notify = 0;
    pthread_rwlock_rdlock(&debug_registrations_lock);
    for (const reginfo *r = debug_registrations; r != nullptr; r = r->next) {
        if (is_standard(r)) {
            std_event_conns += r->cm != nullptr && r->cm->conn != 0;
            std_sysdb_conns += r->own_conn != 0 && r->connid != 0;
            std_notify += r->connid != 0 && r->notify_handle != 0;
            continue;
        }
        describe_record(s, "active", r);
        if (r->kind == REG_KIND_CONDITION) describe_condition(s, "registered", reg_condition(r));
    }
    pthread_rwlock_unlock(&debug_registrations_lock);
    pthread_rwlock_rdlock(&pending_debug_registrations_lock);
    for (const reginfo *r = pending_debug_registrations; r != nullptr; r = r->next)
        describe_record(s, "pending", r);
    pthread_rwlock_unlock(&pending_debug_registrations_lock);

    if (w != nullptr) {
        s << "handles " << COND_U32 << "=" << (w->cond != nullptr) << " " << COND_TEXT << "="
          << (w->scond != nullptr) << "\n";
        for (const debug_event *ev : w->events) {
            s << "event " << ev->name;
            reginfo *r = ev->reginfo;
            if (r == nullptr)
                s << " unregistered\n";
            else if (on_list(&debug_registrations, &debug_registrations_lock, r))
                s << " on the active list\n";
            else if (on_list(&pending_debug_registrations, &pending_debug_registrations_lock, r))
                s << " on the pending list\n";
            else
                describe_record(s, " on no list:", r);
            for (const debug_request *q = ev->requests; q != nullptr; q = q->next)
                s << "  request " << q->tty << " type=" << q->type
                  << " value=" << value_text(q->type, q->value) << " bit=" << q->tty_bit
                  << " publish=" << q->publish << " links=" << length(q->conditions) << "\n";
        }
    }

    pthread_rwlock_rdlock(&debug_associations_lock);
    for (const debug_association *a = debug_associations; a != nullptr; a = a->next)
        s << "association " << (a->event != nullptr ? a->event->name : "-") << " "
          << (a->condition != nullptr ? a->condition->name : "-") << "\n";
    pthread_rwlock_unlock(&debug_associations_lock);
    // A standard condition without values is as good as none.
    for (debug_condition **slot : standard_slots)
        if (*slot != nullptr && (*slot)->ttycontainers != nullptr)
            describe_condition(s, "standard", *slot);

    pthread_rwlock_rdlock(&debug_sent_conditions_lock);
    for (const debug_sent_condition *c = debug_sent_conditions; c != nullptr; c = c->next)
        s << "sent " << c->path << " count=" << c->count << "\n";
    pthread_rwlock_unlock(&debug_sent_conditions_lock);

    std::vector<std::string> items;
    sysdb_test_foreach("", collect_item, &items);
    for (const std::string &i : items) s << i << "\n";

    const uint64_t lr = shared_lr();
    const uint32_t own_world = (w != nullptr && w->op != 0) ? 1 : 0;
    s << "event connections " << event_test_conn_count() - std_event_conns << "\n";
    s << "sysdb connections " << sysdb_test_conn_count() - std_sysdb_conns - (lr != 0) - own_world
      << "\n";
    s << "notification registrations " << sysdb_test_registration_count() - std_notify << "\n";
    return s.str();
}

// ---------------------------------------------------------------------------
// Driving the loop (the test thread runs it, so every allocation is counted
// where it belongs)

void drain(uint64_t evh) {
    for (int i = 0; i < 1000; i++)
        if (event_manager_run_once(evh, 0) <= 0) return;
}

template <class Pred>
bool run_until(uint64_t evh, Pred pred) {
    for (int i = 0; i < 4000 && !pred(); i++) event_manager_run_once(evh, 2);
    return pred();
}

// The flag registration is bound and registered, and every condition on the
// active list has run its worker.
bool workers_done(const World &w) {
    const reginfo *r = w.alpha.reginfo;
    if (r == nullptr || !on_list(&debug_registrations, &debug_registrations_lock, r)) return false;
    if ((r->state & SYSDB_REGISTERED) == 0) return false;
    pthread_rwlock_rdlock(&debug_registrations_lock);
    bool all = dbg::list_find(debug_registrations, [](const reginfo *c) {
                   return c->kind == REG_KIND_CONDITION && c->connid == 0;
               }) == nullptr;
    pthread_rwlock_unlock(&debug_registrations_lock);
    return all;
}

uint32_t run_workers(World &w) {
    bool done = run_until(w.evh, [&] { return workers_done(w); });
    drain(w.evh);
    return done ? DEBUG_OK : WAITED_IN_VAIN;
}

bool marked_request_left(const World &w) {
    for (const debug_event *ev : w.events)
        for (const debug_request *q = ev->requests; q != nullptr; q = q->next)
            if (q->publish != 0) return true;
    return false;
}

// ---------------------------------------------------------------------------
// Building blocks of setups and steps

void init_events(World &w) {
    EXPECT_EQ(debug_init_event(&w.alpha, &w.alpha, 1, nullptr, "alpha", DEBUG_TYPE_BOOLEAN), 0u);
    EXPECT_EQ(debug_init_event(&w.iface, &w.alpha, 2, nullptr, "iface",
                               DEBUG_TYPE_BOOLEAN | DEBUG_TYPE_HANDLE),
              0u);
    EXPECT_EQ(debug_init_event(&w.gamma, &w.alpha, 3, nullptr, "gamma", DEBUG_TYPE_STRING), 0u);
}

uint32_t register_flags(World &w, uint64_t evh) {
    return debug_register(PATH, &w.alpha, evh, nullptr, nullptr, nullptr, 0);
}

uint32_t set_flag(debug_event *ev, const char *tty, bool immediate) {
    uint32_t one = 1;
    return immediate
               ? debug_set_flag_immediate(ev, DEBUG_OP_ADD, &one, DEBUG_TYPE_BOOLEAN, tty, nullptr)
               : debug_set_flag_internal(ev, DEBUG_OP_ADD, &one, DEBUG_TYPE_BOOLEAN, tty, nullptr);
}

uint32_t interface_value(const char *tty) {
    uint8_t bytes[4] = {0x0a, 0x0b, 0x0c, 0x0d};
    return debug_set_condition_internal(DEBUG_OP_ADD, "interface", debug_interface_condition, bytes,
                                        DEBUG_TYPE_HANDLE, tty);
}

uint32_t u32_value(World &w, uint32_t op, uint32_t value, const char *tty) {
    return debug_set_condition_internal(op, COND_U32, w.cond, &value, DEBUG_TYPE_UINT32, tty);
}

uint32_t operator_write(World &w, const char *item, uint32_t data_type, const char *text,
                        uint32_t number) {
    uint32_t rc = data_type == SYSDB_TYPE_STRING
                      ? sysdb_item_set(w.op, item, data_type, text,
                                       static_cast<uint32_t>(strlen(text) + 1), 1)
                      : sysdb_item_set(w.op, item, data_type, &number, sizeof number, 1);
    drain(w.evh);
    return rc;
}

bool operator_item_present(const char *item) {
    std::string path = std::string(LR_ROOT) + item;
    uint32_t type = 0, len = 0;
    char buf[64];
    return sysdb_item_get(0, path.c_str(), &type, buf, sizeof buf, &len) == 0;
}

uint32_t hold_terminal(World &w, const char *tty) {
    uint32_t bit = 0;
    EXPECT_EQ(debug_find_assign_tty_flag(tty, &bit), 0u) << tty;
    w.bits.push_back(bit);
    return bit;
}

// A registered world with everything the notify, flag_info and condition
// scenarios act on:
//   alpha and iface are on for vty0; iface is tied to the interface
//   condition (values on vty0 and vty1) and both to COND_U32 (no values);
//   COND_TEXT has no values; the operator is bound.
void rich_world(World &w) {
    init_events(w);
    EXPECT_EQ(register_flags(w, w.evh), 0u);
    EXPECT_EQ(debug_register_condition(COND_U32, DEBUG_TYPE_UINT32, w.evh, nullptr, nullptr,
                                       nullptr, &w.cond),
              0u);
    EXPECT_EQ(debug_register_condition(COND_TEXT, DEBUG_TYPE_STRING, w.evh, nullptr, nullptr,
                                       nullptr, &w.scond),
              0u);
    EXPECT_EQ(run_workers(w), 0u);
    EXPECT_EQ(debug_associate_condition(&w.alpha, w.cond), 0u);
    EXPECT_EQ(debug_associate_condition(&w.iface, w.cond), 0u);
    EXPECT_EQ(set_flag(&w.alpha, "vty0", false), 0u);
    EXPECT_EQ(set_flag(&w.iface, "vty0", false), 0u);
    EXPECT_EQ(interface_value("vty0"), 0u);
    EXPECT_EQ(interface_value("vty1"), 0u);
    EXPECT_EQ(_sysdb_bind(&w.op, LR_ROOT, 0), 0u);
}

// Everything a run may have left, gone again.
void teardown(World &w) {
    drain(w.evh);
    EXPECT_EQ(debug_cleanup(PATH), 0u);
    for (debug_condition **slot : {&w.cond, &w.scond})
        if (*slot != nullptr) {
            EXPECT_EQ(debug_unregister_condition(slot), 0u);
        }
    for (debug_condition **slot : standard_slots)
        if (*slot != nullptr) {
            EXPECT_EQ(debug_unregister_condition(slot), 0u);
        }
    for (debug_event *ev : w.events) {
        EXPECT_EQ(ev->reginfo, nullptr) << ev->name << " still names a registration";
        EXPECT_EQ(ev->requests, nullptr) << ev->name << " still has requests";
        if (ev->reginfo == nullptr && ev->requests != nullptr) debug_free_requests_internal(ev);
    }
    for (uint32_t bit : w.bits) debug_decrement_tty_usage_count(bit);
    w.bits.clear();
    dbg::list_clear(&debug_sent_conditions, [](debug_sent_condition *s) {
        free(s->path);
        free(s);
    });
    // The library leaves its published items behind by design.
    uint64_t all = 0;
    if (_sysdb_bind(&all, "/", 0) == 0) {
        std::vector<std::string> paths;
        sysdb_test_foreach(
            "",
            [](const char *path, uint32_t, const void *, uint32_t, void *ctx) {
                static_cast<std::vector<std::string> *>(ctx)->push_back(path + 1);
            },
            &paths);
        for (const std::string &p : paths) sysdb_item_delete(all, p.c_str(), 0);
        _sysdb_unbind(all);
    }
    if (w.op != 0) _sysdb_unbind(w.op);
    w.op = 0;
    drain(w.evh);
    saved_evh = 0;
    override_evh = 0;
    defer_connect_evh = 0;
}

// ---------------------------------------------------------------------------
// Scenarios

struct Step {
    Step(const char *w, std::function<uint32_t(World &)> r, std::vector<uint32_t> c,
         bool quiet = false, std::function<bool(World &, uint32_t)> in_between = nullptr,
         std::function<void(World &)> get_going = nullptr)
        : what(w),
          run(std::move(r)),
          codes(std::move(c)),
          silent(quiet),
          partial(std::move(in_between)),
          repair(std::move(get_going)) {}
    const char *what;
    std::function<uint32_t(World &)> run;
    // What the step may answer when an allocation failed and the state is
    // as before it.
    std::vector<uint32_t> codes;
    // The road reports nothing by design: 0 with the state as before.
    bool silent;
    // A designed in-between state with what the step answers in it, and
    // what gets it going again (to the state after the step, or back to the
    // one before it).
    std::function<bool(World &, uint32_t rc)> partial;
    std::function<void(World &)> repair;
};

struct Scenario {
    std::string name;
    std::function<void(World &)> setup;
    std::vector<Step> steps;
};

const std::vector<uint32_t> NOMEM = {DEBUG_ERR_NOMEM};
const std::vector<uint32_t> NOTHING = {};

// A flag state that could not be written stays marked on its request for
// the worker's next run, which a connection loss brings about.
bool publication_left(World &w, uint32_t rc) {
    return rc == DEBUG_OK && workers_done(w) && marked_request_left(w);
}

void republish(World &w) {
    const uint64_t old = shared_lr();
    EXPECT_EQ(sysdb_test_break_connection(old), 0u);
    EXPECT_TRUE(run_until(w.evh, [&] {
        uint64_t now = shared_lr();
        return now != 0 && now != old && workers_done(w) && !marked_request_left(w);
    }));
    drain(w.evh);
}

Step worker_step() {
    return Step{"the workers on the loop", run_workers, NOTHING, true, publication_left, republish};
}

// One operator item, on the loop or handed to the handler directly.
struct ItemRow {
    const char *name;
    const char *item;  // relative to LR_ROOT
    uint32_t data_type;
    const char *text;  // a string value, else the number
    uint32_t number;
    bool remove;  // set by the setup, deleted by the step
    int target;   // 0 the flag registration, 1 COND_U32, 2 COND_TEXT
};

const ItemRow item_rows[] = {
    {"FlagOnNewTerminal", "__TTY__vty2/__RACK__0/sweep/alpha/1", SYSDB_TYPE_UINT32, nullptr, 1,
     false, 0},
    {"StringFlag", "__TTY__vty2/__RACK__0/sweep/gamma/hello", SYSDB_TYPE_STRING, "hello", 0, false,
     0},
    {"FlagLinkedToCondition", "__TTY__vty1/__RACK__0/sweep/iface/1", SYSDB_TYPE_UINT32, nullptr, 1,
     false, 0},
    {"FlagRemoved", "__TTY__vty2/__RACK__0/sweep/alpha/1", SYSDB_TYPE_UINT32, nullptr, 1, true, 0},
    {"ConditionValueLinkedToFlags", "condition/sweepc/__TTY__vty0/__RACK__0/7", SYSDB_TYPE_UINT32,
     nullptr, 7, false, 1},
    {"ConditionValueOnNewTerminal", "condition/sweepc/__TTY__vty5/__RACK__0/7", SYSDB_TYPE_UINT32,
     nullptr, 7, false, 1},
    {"StringConditionValue", "condition/sweeps/__TTY__vty0/__RACK__0/eth0", SYSDB_TYPE_STRING,
     "eth0", 0, false, 2},
    {"ConditionValueRemoved", "condition/sweepc/__TTY__vty0/__RACK__0/7", SYSDB_TYPE_UINT32,
     nullptr, 7, true, 1},
};

reginfo *target_of(World &w, int target) {
    if (target == 0) return w.alpha.reginfo;
    uint32_t code = 0;
    return debug_find_condition_reginfo(target == 1 ? w.cond : w.scond, "alloc_sweep", &code);
}

// The item as the target's registration sees it: relative to its own path.
const char *relative_to_target(const ItemRow &row) {
    if (row.target == 0) return row.item;
    const char *p = strchr(row.item, '/') + 1;  // past "condition/"
    return strchr(p, '/') + 1;                  // past the condition's name
}

uint32_t hand_over(World &w, const ItemRow &row, uint32_t event) {
    reginfo *r = target_of(w, row.target);
    if (r == nullptr) return WAITED_IN_VAIN;
    uint32_t number = row.number;
    void *value = row.text != nullptr ? const_cast<char *>(row.text) : static_cast<void *>(&number);
    void *prev = event == SYSDB_EVENT_DELETED ? value : nullptr;
    void *now = event == SYSDB_EVENT_DELETED ? nullptr : value;
    // As debug_handle_notify does it: under the registration's lock.
    pthread_mutex_lock(&r->lock);
    uint32_t rc =
        debug_handle_notify_item(event, relative_to_target(row), prev, now, row.data_type, r);
    pthread_mutex_unlock(&r->lock);
    return rc;
}

std::function<void(World &)> item_setup(const ItemRow &row) {
    return [row](World &w) {
        rich_world(w);
        if (row.remove) {
            EXPECT_EQ(operator_write(w, row.item, row.data_type, row.text, row.number), 0u);
        }
    };
}

Step item_on_loop(const ItemRow &row) {
    return Step{
        row.remove ? "the operator deletes the item" : "the operator sets the item",
        [row](World &w) -> uint32_t {
            if (!row.remove)
                return operator_write(w, row.item, row.data_type, row.text, row.number);
            // A deletion again after a dropped one needs the item back first.
            if (!operator_item_present(row.item))
                operator_write(w, row.item, row.data_type, row.text, row.number);
            uint32_t rc = sysdb_item_delete(w.op, row.item, 0);
            drain(w.evh);
            return rc;
        },
        NOTHING,
        true,
        nullptr,
        nullptr,
    };
}

Step item_handed_over(const ItemRow &row) {
    return Step{
        "debug_handle_notify_item",
        [row](World &w) {
            return hand_over(w, row, row.remove ? SYSDB_EVENT_DELETED : SYSDB_EVENT_CREATED);
        },
        NOMEM,
        false,
        nullptr,
        nullptr,
    };
}

struct FlagInfoRow {
    const char *name;
    const char *text;
    const char *setup_text;  // applied by the setup, or null
};

const FlagInfoRow flag_info_rows[] = {
    {"FlagOnNewTerminal", "1 1 alpha vty3 1 1", nullptr},
    {"StringFlag", "1 1 gamma vty3 8 hello", nullptr},
    {"FlagLinkedToCondition", "1 1 iface vty1 1 1", nullptr},
    {"FlagRemoved", "1 2 alpha vty3 1 1", "1 1 alpha vty3 1 1"},
};

uint32_t apply_flag_info(World &w, const char *text) {
    std::vector<char> buf(text, text + strlen(text) + 1);
    return debug_set_flag_info(&w.alpha, buf.data(), buf.size(), nullptr);
}

struct ConditionRow {
    const char *name;
    std::function<void(World &)> extra_setup;
    std::function<uint32_t(World &)> change;
};

const ConditionRow condition_rows[] = {
    {"ValueLinkedToFlags", nullptr, [](World &w) { return u32_value(w, DEBUG_OP_ADD, 7, "vty0"); }},
    {"ValueOnNewTerminal", nullptr, [](World &w) { return u32_value(w, DEBUG_OP_ADD, 7, "vty7"); }},
    {"SecondValueOnTerminal",
     [](World &w) { EXPECT_EQ(u32_value(w, DEBUG_OP_ADD, 7, "vty0"), 0u); },
     [](World &w) { return u32_value(w, DEBUG_OP_ADD, 8, "vty0"); }},
    {"SameValueAgain", [](World &w) { EXPECT_EQ(u32_value(w, DEBUG_OP_ADD, 7, "vty0"), 0u); },
     [](World &w) { return u32_value(w, DEBUG_OP_ADD, 7, "vty0"); }},
    {"StringValue", nullptr,
     [](World &w) {
         return debug_set_condition_internal(DEBUG_OP_ADD, COND_TEXT, w.scond,
                                             const_cast<char *>("eth0"), DEBUG_TYPE_STRING, "vty0");
     }},
    {"LastValueDeleted", [](World &w) { EXPECT_EQ(u32_value(w, DEBUG_OP_ADD, 7, "vty0"), 0u); },
     [](World &w) { return u32_value(w, DEBUG_OP_REMOVE, 7, "vty0"); }},
};

// debug_send_condition for the world's terminals vty0 and vty1.
constexpr uint32_t SENT_VALUE = 7;

ttylist world_ttys(const World &w, bool both) {
    ttylist tl = w.bits.at(0);
    if (both) tl |= w.bits.at(1);
    return tl;
}

uint32_t send_u32(World &w, uint32_t op, bool both) {
    uint32_t v = SENT_VALUE;
    ttylist tl = world_ttys(w, both);
    return debug_send_condition(op, COND_U32, &v, DEBUG_TYPE_UINT32, &tl);
}

std::string sent_path(const char *tty) {
    return std::string(COND_U32) + "/__TTY__" + tty + "/" + sender_buf + "/" +
           std::to_string(SENT_VALUE);
}

uint32_t sent_count(const std::string &path) {
    pthread_rwlock_rdlock(&debug_sent_conditions_lock);
    const debug_sent_condition *s = debug_find_sent_condition(path.c_str());
    uint32_t n = s != nullptr ? s->count : 0;
    pthread_rwlock_unlock(&debug_sent_conditions_lock);
    return n;
}

void send_setup(World &w) {
    hold_terminal(w, "vty0");
    hold_terminal(w, "vty1");
}

// The first terminal done, the second not: the failure met the second.
Step send_step(const char *what, uint32_t op, bool both) {
    Step st{what,
            [op, both](World &w) { return send_u32(w, op, both); },
            {DEBUG_ERR_NOMEM, DEBUG_ERR_INVALID_ARG},
            false,
            nullptr,
            nullptr};
    if (op == DEBUG_OP_ADD && both) {
        st.partial = [](World &, uint32_t rc) {
            return rc == DEBUG_ERR_NOMEM && sent_count(sent_path("vty0")) == 1 &&
                   sent_count(sent_path("vty1")) == 0;
        };
        st.repair = [](World &w) { EXPECT_EQ(send_u32(w, DEBUG_OP_REMOVE, false), 0u); };
    }
    return st;
}

std::string test_name(std::string s) {
    for (char &c : s)
        if (!isalnum(static_cast<unsigned char>(c))) c = '_';
    return s;
}

std::vector<Scenario> make_scenarios() {
    std::vector<Scenario> out;

    // Registration.
    out.push_back({"RegisterWithoutEventManager",
                   init_events,
                   {{"debug_register without a handle",
                     [](World &w) { return register_flags(w, 0); }, NOMEM}}});
    out.push_back({"RegisterWithEventManager",
                   init_events,
                   {{"debug_register", [](World &w) { return register_flags(w, w.evh); }, NOMEM},
                    {"debug_set_flag_immediate before the worker ran",
                     [](World &w) { return set_flag(&w.alpha, "vty1", true); }, NOMEM},
                    worker_step()}});
    // Flags the process set before it registered: a registration that
    // fails before it reached the active list leaves them; one that fails
    // after it is undone by the teardown, which takes the events' requests
    // with it and leaves the events to be prepared again. Either way nothing
    // of the registration stays.
    auto set_before = [](World &w) {
        EXPECT_EQ(set_flag(&w.alpha, "vty1", false), 0u);
        EXPECT_EQ(set_flag(&w.iface, "vty1", false), 0u);
    };
    out.push_back(
        {"RegisterWithFlagsSetBefore",
         [set_before](World &w) {
             init_events(w);
             set_before(w);
         },
         {{"debug_register", [](World &w) { return register_flags(w, w.evh); }, NOMEM, false,
           [](World &w, uint32_t rc) {
               if (rc != DEBUG_ERR_NOMEM) return false;
               for (const debug_event *ev : w.events)
                   if (ev->reginfo != nullptr || ev->requests != nullptr) return false;
               return known_tty_count == 0;
           },
           [set_before](World &w) {
               init_events(w);
               set_before(w);
           }},
          worker_step()}});
    out.push_back(
        {"PendingRegistrationTakenUpByHook",
         [](World &w) {
             init_events(w);
             EXPECT_EQ(register_flags(w, 0), 0u);
             EXPECT_EQ(set_flag(&w.alpha, "vty1", true), 0u);
         },
         {{"debug_dll_hook", [](World &w) { return debug_dll_hook(w.evh); }, NOTHING, true},
          worker_step()}});

    // A publication that fails leaves the setting in place, unpublished;
    // the process setting it once more publishes it.
    out.push_back(
        {"SetFlagImmediateOnBoundRegistration",
         rich_world,
         {{"debug_set_flag_immediate", [](World &w) { return set_flag(&w.iface, "vty1", true); },
           NOMEM, false,
           [](World &w, uint32_t rc) {
               const std::string item = std::string(LR_ROOT) + "__TTY__vty1/__PROC__" +
                                        std::to_string(getpid()) + "/iface/1";
               uint32_t type = 0, len = 0, v = 0;
               return rc == DEBUG_OK && w.iface.requests != nullptr &&
                      w.iface.requests->publish == 1 &&
                      sysdb_item_get(0, item.c_str(), &type, &v, sizeof v, &len) != 0;
           },
           [](World &w) { EXPECT_EQ(set_flag(&w.iface, "vty1", true), DEBUG_INFO_DUPLICATE); }}}});

    // Condition registrations of the process's own, with and without a loop.
    out.push_back({"RegisterConditionWithEventManager",
                   init_events,
                   {{"debug_register_condition",
                     [](World &w) {
                         return debug_register_condition(COND_U32, DEBUG_TYPE_UINT32, w.evh,
                                                         nullptr, nullptr, nullptr, &w.cond);
                     },
                     NOMEM},
                    {"its worker on the loop",
                     [](World &w) -> uint32_t {
                         bool done = run_until(w.evh, [&] {
                             uint32_t code = 0;
                             reginfo *r =
                                 debug_find_condition_reginfo(w.cond, "alloc_sweep", &code);
                             return r != nullptr && r->connid != 0;
                         });
                         drain(w.evh);
                         return done ? DEBUG_OK : WAITED_IN_VAIN;
                     },
                     NOTHING}}});
    out.push_back({"RegisterConditionWithoutEventManager",
                   init_events,
                   {{"debug_register_condition",
                     [](World &w) {
                         return debug_register_condition(COND_TEXT, DEBUG_TYPE_STRING, 0, nullptr,
                                                         nullptr, nullptr, &w.scond);
                     },
                     NOMEM}}});

    // Notifications, on the loop and handed over directly.
    for (const ItemRow &row : item_rows) {
        out.push_back(
            {std::string("NotifyOnLoop_") + row.name, item_setup(row), {item_on_loop(row)}});
        out.push_back({std::string("NotifyHandedOver_") + row.name,
                       item_setup(row),
                       {item_handed_over(row)}});
    }

    // flag_info.
    for (const FlagInfoRow &row : flag_info_rows) {
        out.push_back({std::string("SetFlagInfo_") + row.name,
                       [row](World &w) {
                           rich_world(w);
                           if (row.setup_text != nullptr) {
                               EXPECT_EQ(apply_flag_info(w, row.setup_text), 0u);
                           }
                       },
                       {{"debug_set_flag_info",
                         [row](World &w) { return apply_flag_info(w, row.text); }, NOMEM}}});
    }
    out.push_back({"GetFlagInfo",
                   rich_world,
                   {{"debug_get_flag_info",
                     [](World &w) -> uint32_t {
                         char *text = nullptr;
                         uint64_t size = 0;
                         uint32_t rc =
                             debug_get_flag_info(1, &w.alpha, w.alpha.requests, &text, &size);
                         free(text);
                         return rc;
                     },
                     NOMEM}}});

    // Condition values set locally.
    for (const ConditionRow &row : condition_rows) {
        out.push_back({std::string("SetConditionInternal_") + row.name,
                       [row](World &w) {
                           rich_world(w);
                           if (row.extra_setup) row.extra_setup(w);
                       },
                       {{"debug_set_condition_internal", row.change, NOMEM}}});
    }

    // Condition values sent for a ttylist.
    out.push_back({"SendCondition_AddForTwoTerminals",
                   send_setup,
                   {send_step("debug_send_condition add", DEBUG_OP_ADD, true)}});
    out.push_back({"SendCondition_AddAgain",
                   [](World &w) {
                       send_setup(w);
                       EXPECT_EQ(send_u32(w, DEBUG_OP_ADD, true), 0u);
                   },
                   {send_step("debug_send_condition add again", DEBUG_OP_ADD, true)}});
    out.push_back({"SendCondition_DeleteCounted",
                   [](World &w) {
                       send_setup(w);
                       EXPECT_EQ(send_u32(w, DEBUG_OP_ADD, true), 0u);
                       EXPECT_EQ(send_u32(w, DEBUG_OP_ADD, true), 0u);
                   },
                   {send_step("debug_send_condition delete", DEBUG_OP_REMOVE, true)}});
    out.push_back({"SendCondition_DeleteLast",
                   [](World &w) {
                       send_setup(w);
                       EXPECT_EQ(send_u32(w, DEBUG_OP_ADD, true), 0u);
                   },
                   {send_step("debug_send_condition delete", DEBUG_OP_REMOVE, true)}});
    out.push_back(
        {"SendCondition_StringAndAddress",
         send_setup,
         {{"debug_send_condition string",
           [](World &w) {
               ttylist tl = world_ttys(w, false);
               return debug_send_condition(DEBUG_OP_ADD, COND_TEXT, const_cast<char *>("eth0"),
                                           DEBUG_TYPE_STRING, &tl);
           },
           {DEBUG_ERR_NOMEM, DEBUG_ERR_INVALID_ARG}},
          {"debug_send_condition ipaddr",
           [](World &w) {
               ttylist tl = world_ttys(w, false);
               uint32_t addr = vo_inet_addr("10.1.2.3");
               return debug_send_condition(DEBUG_OP_ADD, "sweepa", &addr, DEBUG_TYPE_IPADDR, &tl);
           },
           {DEBUG_ERR_NOMEM, DEBUG_ERR_INVALID_ARG}}}});

    // Teardown.
    out.push_back({"Cleanup",
                   [](World &w) {
                       rich_world(w);
                       EXPECT_EQ(u32_value(w, DEBUG_OP_ADD, 7, "vty0"), 0u);
                       EXPECT_EQ(set_flag(&w.alpha, "vty4", true), 0u);
                       EXPECT_EQ(apply_flag_info(w, "1 1 gamma vty3 8 hello"), 0u);
                   },
                   {{"debug_cleanup", [](World &) { return debug_cleanup(PATH); }, NOTHING}}});
    out.push_back({"UnregisterCondition",
                   [](World &w) {
                       rich_world(w);
                       EXPECT_EQ(u32_value(w, DEBUG_OP_ADD, 7, "vty0"), 0u);
                       EXPECT_EQ(u32_value(w, DEBUG_OP_ADD, 8, "vty0"), 0u);
                       EXPECT_EQ(u32_value(w, DEBUG_OP_ADD, 7, "vty7"), 0u);
                   },
                   {{"debug_unregister_condition",
                     [](World &w) { return debug_unregister_condition(&w.cond); }, NOTHING},
                    {"debug_unregister_condition of the interface condition",
                     [](World &) { return debug_unregister_condition(&debug_interface_condition); },
                     NOTHING}}});
    return out;
}

const std::vector<Scenario> &scenarios() {
    static const std::vector<Scenario> all = make_scenarios();
    return all;
}

// ---------------------------------------------------------------------------
// The sweep

class AllocSweep : public ::testing::TestWithParam<size_t> {
protected:
    uint64_t evh = 0;

    void SetUp() override {
        unsetenv("SYSDB_PRESENCE_FILE");
        sysdb_test_reset();
        plat_fault_clear();
        debug_test_alloc_reset();
        syslog_test_capture_log(1);
        syslog_test_log_clear();
        saved_evh = 0;
        override_evh = 0;
        defer_connect_evh = 0;
        debug_clear_conditions_pending = 0;  // a first incarnation has nothing stale anyway
        event_test_set_backoff(1, 5);
        evh = event_manager_create();
        ASSERT_NE(evh, 0u);
        // Made once per process: every run must meet the same allocations.
        ASSERT_EQ(debug_setup_sender(), 0u);
        // The plane's shared connection outlives registrations: bound from
        // the start, so that every run starts and ends with it.
        uint64_t lr = 0;
        ASSERT_EQ(_sysdb_bind(&lr, g_path_LR, 50), 0u);
        set_shared(lr, 0);
    }

    void TearDown() override {
        debug_test_alloc_reset();
        sysdb_test_reset();
        set_shared(0, 0);
        event_manager_destroy(evh);
        saved_evh = 0;
        syslog_test_capture_log(0);
        syslog_test_log_clear();
    }

    // Ends a run: teardown, then nothing may be left.
    void finish(World &w, const std::string &start) {
        teardown(w);
        EXPECT_EQ(state_of(nullptr), start) << "the teardown left something behind";
        EXPECT_NE(shared_lr(), 0u) << "the plane's shared connection went";
        syslog_test_log_clear();
        // A leak stays leaked: reported once, for the run that made it (the
        // check at exit reports it again).
        static bool leak_seen = false;
        if (__lsan_do_recoverable_leak_check != nullptr && !leak_seen) {
            leak_seen = __lsan_do_recoverable_leak_check() != 0;
            EXPECT_FALSE(leak_seen) << "leaked blocks (report above)";
        }
    }

    // The step met the failed allocation and answered rc. False when the
    // run cannot go on.
    bool judge(World &w, const Step &st, uint32_t rc, const std::string &pre,
               const std::string &post) {
        std::string now = state_of(&w);
        if (now == post && rc == DEBUG_OK) return true;  // completed without the allocation
        if (now == pre) {
            bool expected = (st.silent && rc == DEBUG_OK) ||
                            std::find(st.codes.begin(), st.codes.end(), rc) != st.codes.end();
            EXPECT_TRUE(expected) << "answered 0x" << std::hex << rc << " with the state unchanged";
        } else if (now == post) {
            ADD_FAILURE() << "the step completed, yet answered 0x" << std::hex << rc;
            return true;
        } else if (st.partial && st.partial(w, rc)) {
            st.repair(w);
            now = state_of(&w);
            if (now == post) return true;
            if (now != pre) {
                EXPECT_EQ(now, pre) << "the in-between state went neither back nor on";
                return false;
            }
        } else {
            EXPECT_EQ(now, pre) << "half-made state after the failure (answered 0x" << std::hex
                                << rc << ")";
            return false;
        }
        // The library is usable afterwards: the same step succeeds.
        uint32_t again = st.run(w);
        EXPECT_EQ(again, DEBUG_OK) << "the step again, without a failure";
        EXPECT_EQ(state_of(&w), post) << "the step again, without a failure";
        return again == DEBUG_OK;
    }
};

TEST_P(AllocSweep, EveryAllocationFails) {
    const Scenario &sc = scenarios()[GetParam()];
    const std::string start = state_of(nullptr);

    // The reference run: the state before and after every step.
    std::vector<std::string> states;
    uint64_t allocations = 0;
    {
        World w(evh);
        sc.setup(w);
        states.push_back(state_of(&w));
        for (const Step &st : sc.steps) {
            const uint64_t before = debug_test_alloc_count();
            EXPECT_EQ(st.run(w), DEBUG_OK) << st.what << ", without any failure";
            allocations += debug_test_alloc_count() - before;
            states.push_back(state_of(&w));
        }
        finish(w, start);
    }
    RecordProperty("allocations", std::to_string(allocations));
    ASSERT_FALSE(HasFailure()) << "the scenario fails without any allocation failing";

    for (uint64_t nth = 1;; ++nth) {
        SCOPED_TRACE("allocation " + std::to_string(nth) + " of the steps fails");
        World w(evh);
        sc.setup(w);
        EXPECT_EQ(state_of(&w), states[0]) << "the setup does not repeat";
        const uint64_t base = debug_test_alloc_count();
        debug_test_fail_alloc(static_cast<uint32_t>(nth));
        bool failed = false;
        for (size_t i = 0; i < sc.steps.size(); ++i) {
            const Step &st = sc.steps[i];
            SCOPED_TRACE(st.what);
            const uint32_t rc = st.run(w);
            if (!failed && debug_test_alloc_count() - base >= nth) {
                failed = true;
                debug_test_fail_alloc(0);
                if (!judge(w, st, rc, states[i], states[i + 1])) break;
            } else {
                EXPECT_EQ(rc, DEBUG_OK);
                EXPECT_EQ(state_of(&w), states[i + 1]);
            }
        }
        debug_test_fail_alloc(0);
        finish(w, start);
        if (!failed) {
            EXPECT_EQ(nth, allocations + 1) << "the runs do not make the same allocations";
            break;
        }
        if (HasFailure() || nth > allocations + 64) break;
    }
}

INSTANTIATE_TEST_SUITE_P(Scenarios, AllocSweep, ::testing::Range<size_t>(0, scenarios().size()),
                         [](const ::testing::TestParamInfo<size_t> &info) {
                             return test_name(scenarios()[info.param].name);
                         });

}  // namespace
