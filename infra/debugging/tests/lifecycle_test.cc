// The library frame: _cleanup_debugging, the error-text registration, the
// event-handler switches, the trace switch and the no-operation entries.
// Load and unload in real processes: lifecycle_so_test.cc.
#include <errno.h>

#include <atomic>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "registration_fixture.h"

namespace {

using regtest::active_names;
using regtest::find_active;
using regtest::find_pending;
using regtest::logged;
using regtest::logged_severity;
using regtest::pending_names;

// The base fixture supplies the events and the handle evh. This class adds a mixed starting state,
// so that the unload tests can tell how each of the two lists is treated.
class Lifecycle : public regtest::Registrations {
protected:
    // Two active registrations (x, y) and one pending (z).
    void two_active_one_pending() {
        ASSERT_EQ(debug_register("/debug/act1", &x, evh, nullptr, nullptr, nullptr, 0), 0u);
        ASSERT_EQ(debug_register("/debug/act2", &y, evh, nullptr, nullptr, nullptr, 0), 0u);
        // A registration with a handle leaves that handle in saved_evh. It is cleared here so that
        // the next call, which passes 0, finds no handle to use and its record stays pending.
        saved_evh = 0;
        ASSERT_EQ(debug_register("/debug/pend", &z, 0, nullptr, nullptr, nullptr, 0), 0u);
        ASSERT_EQ(active_names(), (std::vector<std::string>{"act1/", "act2/"}));
        ASSERT_EQ(pending_names(), std::vector<std::string>{"pend/"});
    }
};

// ---------------------------------------------------------------------------
// Switches

struct SwitchStep {
    // The kind picks which of the three switch functions apply() calls. The two "after" fields are
    // the expected contents of override_evh and defer_connect_evh once that call has returned.
    enum Kind { EVENTS_EVH, DEFER, DEFER_NO_OVERRIDE } kind;
    uint64_t handle;
    uint64_t override_after;
    uint64_t defer_after;
};

uint64_t *apply(const SwitchStep &s) {
    switch (s.kind) {
    case SwitchStep::EVENTS_EVH: return debug_events_evh(s.handle);
    case SwitchStep::DEFER: return debug_defer_connect(s.handle);
    case SwitchStep::DEFER_NO_OVERRIDE: return debug_defer_connect_without_override(s.handle);
    }
    // Reached only if kind holds something other than its three named values; the switch has no
    // default.
    return nullptr;
}

TEST_F(Lifecycle, SwitchesSetTheirWords) {
    using K = SwitchStep;
    // Steps in one script build on each other. In the second script DEFER 0x44 finds 0x33 already
    // in the override and changes only the deferred word; the closing EVENTS_EVH 0 then empties
    // the override while 0x44 stays deferred.
    const std::vector<std::vector<SwitchStep>> scripts = {
        // debug_defer_connect twice keeps the first handle as the override.
        {{K::DEFER, 0x11, 0x11, 0x11}, {K::DEFER, 0x22, 0x11, 0x22}},
        // debug_events_evh replaces it, and 0 clears it.
        {{K::EVENTS_EVH, 0x33, 0x33, 0}, {K::DEFER, 0x44, 0x33, 0x44},
         {K::EVENTS_EVH, 0x55, 0x55, 0x44}, {K::EVENTS_EVH, 0, 0, 0x44}},
        // Without override the override stays as it is.
        {{K::DEFER_NO_OVERRIDE, 0x66, 0, 0x66}, {K::EVENTS_EVH, 0x77, 0x77, 0x66},
         {K::DEFER_NO_OVERRIDE, 0x88, 0x77, 0x88}},
    };
    for (const auto &script : scripts) {
        // Both words are global, so they are zeroed before each script, but not between its steps,
        // whose expected values depend on the steps before.
        override_evh = 0;
        defer_connect_evh = 0;
        for (const SwitchStep &s : script) {
            uint64_t *p = apply(s);
            // The returned address tells which word the caller was given. The plain defer call
            // writes both words yet returns the override; only the form without override returns
            // the deferred word.
            EXPECT_EQ(p, s.kind == K::DEFER_NO_OVERRIDE ? &defer_connect_evh : &override_evh);
            EXPECT_EQ(override_evh, s.override_after) << s.handle;
            EXPECT_EQ(defer_connect_evh, s.defer_after) << s.handle;
        }
    }
}

TEST_F(Lifecycle, EventsEvhReplacesEveryCallersHandle) {
    // A second handle, different from the fixture's evh, lets the checks tell which of the two
    // ended up in the connection record.
    uint64_t other = event_manager_create();
    debug_events_evh(evh);
    ASSERT_EQ(debug_register("/debug/one", &x, other, nullptr, nullptr, nullptr, 0), 0u);
    EXPECT_EQ(find_active("one/")->cm->evh, evh);
    EXPECT_EQ(find_active("one/")->cm->skip_first, 0u);
    // What is remembered is the handle that was really used, not the one the caller passed.
    EXPECT_EQ(saved_evh, evh);
    // Cleared again: the caller's handle counts.
    debug_events_evh(0);
    ASSERT_EQ(debug_register("/debug/two", &y, other, nullptr, nullptr, nullptr, 0), 0u);
    EXPECT_EQ(find_active("two/")->cm->evh, other);
    // The registration "two/" still uses the other handle, so the registrations are freed before
    // that handle is destroyed.
    free_everything();
    event_manager_destroy(other);
}

TEST_F(Lifecycle, DeferConnectOverridesAndSkipsFirstConnect) {
    uint64_t other = event_manager_create();
    // This one call fills both words, which is why the registration below shows two effects: evh
    // takes the place of the caller's handle, and skip_first is set.
    debug_defer_connect(evh);
    ASSERT_EQ(debug_register("/debug/one", &x, other, nullptr, nullptr, nullptr, 0), 0u);
    reginfo *r = find_active("one/");
    EXPECT_EQ(r->cm->evh, evh);
    EXPECT_EQ(r->cm->skip_first, 1u);
    free_everything();
    event_manager_destroy(other);
}

TEST_F(Lifecycle, DeferredConnectSucceedsOnItsSecondAttempt) {
    debug_defer_connect_without_override(evh);
    chain3();
    ASSERT_EQ(debug_register("/debug/foo", &a, evh, nullptr, nullptr, nullptr, 0), 0u);
    reginfo *r = find_active("foo/");
    EXPECT_EQ(r->cm->evh, evh) << "the caller's handle is used unchanged";
    EXPECT_EQ(r->cm->skip_first, 1u);
    // The connection handle is copied out first, so the wait below polls a plain number and not
    // the registration record.
    uint64_t conn = r->cm->conn;
    ASSERT_TRUE(run_until([&] { return event_test_conn_is_up(conn) == 1; }));
    // With skip_first set, the connection is up only after two connect calls: the one that was
    // skipped and the one that succeeded.
    EXPECT_EQ(event_test_connect_calls(conn), 2u);
}

TEST_F(Lifecycle, LibdebugTurnsTraceOn) {
    debug_trace = 0;
    debug_libdebug();
    EXPECT_EQ(debug_trace, 1);
    // The second call shows that the switch sets the flag and does not toggle it.
    debug_libdebug();
    EXPECT_EQ(debug_trace, 1);
    ASSERT_EQ(debug_register("/debug/traced", &x, evh, nullptr, nullptr, nullptr, 0), 0u);
    // The flag has a visible effect: the registration that follows writes a record naming its path
    // at trace severity.
    EXPECT_EQ(logged_severity("debug_register \"/debug/traced\""), LOG_TRACE);
}

TEST_F(Lifecycle, ProcessPendingEventHasThreeNamesAndDoesNothing) {
    ASSERT_EQ(debug_register("/debug/one", &x, evh, nullptr, nullptr, nullptr, 0), 0u);
    // A recognisable non-zero value, so that a call which touched the override would show up in
    // the checks after the loop.
    override_evh = 0x1234;
    void (*const fns[])(void) = {debug_process_pending_event, debug_process_pending_event_async,
                                 debug_process_pending_event_signal};
    for (auto fn : fns) {
        // Equal addresses prove that the three names are one function, not three functions with
        // the same empty body.
        EXPECT_EQ(reinterpret_cast<void *>(fn),
                  reinterpret_cast<void *>(debug_process_pending_event));
        fn();
    }
    EXPECT_EQ(override_evh, 0x1234u);
    EXPECT_EQ(active_names(), std::vector<std::string>{"one/"});
    // The single connection comes from the registration at the top; the three calls added none.
    EXPECT_EQ(plat_call_count("event_conn_create"), 1u);
    EXPECT_EQ(syslog_test_log_count(), 0u);
    override_evh = 0;
}

TEST_F(Lifecycle, DummyUnusedVarIsZero) { EXPECT_EQ(dummy_unused_var, 0); }

// ---------------------------------------------------------------------------
// Error texts

TEST_F(Lifecycle, MessageRecordNamesTheLibrary) {
    const zor_msg_rec &m = zor_msg_rec_debug_verr_register;
    EXPECT_STREQ(m.facility, "DEBUG_VERR");
    EXPECT_STREQ(m.category, "OS");
    EXPECT_STREQ(m.mnemonic, "REGISTER");
    // The first %s receives the name of the reporting function and the second the reason, as the
    // log lines expected in the failure tests below show.
    EXPECT_STREQ(m.text, "%s: could not register the debug specific structured error messages: %s");
    EXPECT_EQ(m.component, 710u);
}

TEST_F(Lifecycle, InitVerrnoRegistersTheComponent) {
    EXPECT_EQ(_init_debugging_verrno(), 0u);
    EXPECT_EQ(plat_call_count("verr_register_dll"), 1u);
    EXPECT_EQ(plat_call_count("zor_errmsg"), 0u);
    EXPECT_EQ(syslog_test_log_count(), 0u);
    // rfind with position 0 matches only at the start of the string, so npos means the text does
    // not begin with the "error 0x" form that a code without a text gets.
    EXPECT_EQ(std::string(verr_strerror(DEBUG_ERR_INVALID_ARG)).rfind("error 0x", 0),
              std::string::npos)
        << "the library's codes have their own texts";
}

struct TableRow {
    uint32_t code;
    const char *name;
    const char *text;
};
// The # operator keeps the constant's spelling while the first field takes its value, so one table
// row yields both and they cannot drift apart. The comma at the end separates the rows in the
// array below.
#define TEST_ROW(name, text) {name, #name, text},
const TableRow kTable[] = {DEBUG_ERROR_TABLE(TEST_ROW)};
#undef TEST_ROW

TEST_F(Lifecycle, InitVerrnoRegistersTheTextOfEveryCode) {
    ASSERT_EQ(_init_debugging_verrno(), 0u);
    for (const TableRow &r : kTable) EXPECT_STREQ(verr_strerror(r.code), r.text) << r.name;
    // EDEADLK is 35 on Linux, 0x23, which appears as the last two digits of the text. The lookup
    // therefore matches whole codes and does not fall back to the row for DEBUG_ERR_LOCK.
    EXPECT_STREQ(verr_strerror(DEBUG_ERR_LOCK | EDEADLK), "error 0xa1630423")
        << "a code with an errno in its low byte is not in the table";
}

// The header's constants and its table are written side by side; a constant
// without a row (or a row naming another value) is caught here.
TEST_F(Lifecycle, EveryPublicCodeHasARowInTheErrorTable) {
    std::string path = __FILE__;
    // The header is found relative to this source file, so the test needs the source tree at run
    // time.
    path = path.substr(0, path.rfind('/')) + "/../include/libdebug/debug_errors.h";
    std::ifstream in(path);
    ASSERT_TRUE(in) << path;
    std::stringstream text;
    text << in.rdbuf();
    std::string header = text.str();
    // "#define DEBUG_ERR_x 0x...u" lines, read word by word.
    std::map<std::string, uint32_t> constants;
    std::istringstream lines(header);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string define, name, value;
        // A line with fewer than three words, such as a guard without a value, is skipped here.
        if (!(words >> define >> name >> value) || define != "#define") continue;
        // The trailing underscore matters: DEBUG_ERROR_TABLE has an O in that place and is not
        // taken for a constant.
        if (name.rfind("DEBUG_ERR_", 0) != 0 && name.rfind("DEBUG_INFO_", 0) != 0) continue;
        // The shortest accepted form is "0x1u", four characters. For "0x1fu" the next line parses
        // "1fu", and stoul stops at the u and gives 31.
        if (value.size() < 4 || value.rfind("0x", 0) != 0 || value.back() != 'u') continue;
        constants[name] = static_cast<uint32_t>(std::stoul(value.substr(2), nullptr, 16));
    }
    // If the parse finds too little, the test ends here with a clear message and not with a long
    // difference between two maps.
    ASSERT_GE(constants.size(), 10u) << "the header's constants were not found";
    std::map<std::string, uint32_t> rows;
    // emplace reports false for a name already present, so a row listed twice fails here.
    for (const TableRow &r : kTable) EXPECT_TRUE(rows.emplace(r.name, r.code).second) << r.name;
    // Comparing whole maps works in both directions: a constant without a row, a row without a
    // constant and a differing value all fail.
    EXPECT_EQ(rows, constants);
}

TEST_F(Lifecycle, TextRegistrationFailureIsReportedAndStopsTheFileRegistration) {
    // The injected code carries EINVAL in its low bits, which is where the words "Invalid
    // argument" in the expected log line come from.
    plat_fault_fail("verr_register_texts", 1, VERR_ERR_INVALID_ARG | EINVAL);
    // The result is still 0: the failure is logged, and because the log call itself succeeded
    // there is nothing to return.
    EXPECT_EQ(_init_debugging_verrno(), 0u);
    EXPECT_EQ(plat_call_count("verr_register_dll"), 0u);
    EXPECT_EQ(logged_severity("%DEBUG_VERR-%OS-%REGISTER: _init_debugging_verrno: could not "
                              "register the debug specific structured error messages: Invalid "
                              "argument"),
              LOG_FAIL);
    EXPECT_EQ(syslog_test_log_count(), 1u);
}

TEST_F(Lifecycle, InitVerrnoFailureIsReportedOnce) {
    // The low nine bits of the code are an error number for strerror.
    plat_fault_fail("verr_register_dll", 1, VERR_ERR_NOT_FOUND | ENOENT);
    EXPECT_EQ(_init_debugging_verrno(), 0u);
    EXPECT_EQ(plat_call_count("zor_errmsg"), 1u);
    EXPECT_EQ(logged_severity("%DEBUG_VERR-%OS-%REGISTER: _init_debugging_verrno: could not "
                              "register the debug specific structured error messages: No such "
                              "file or directory"),
              LOG_FAIL);
    EXPECT_EQ(syslog_test_log_count(), 1u);

    // The structured message's own result is the answer.
    plat_fault_fail("verr_register_dll", 1, VERR_ERR_INVALID_ARG);
    // Both calls fail this time. The failed registration leads to the structured message, and the
    // code of that call replaces the 0 returned above.
    plat_fault_fail("zor_errmsg", 1, VERR_ERR_INVALID_ARG);
    EXPECT_EQ(_init_debugging_verrno(), VERR_ERR_INVALID_ARG);
}

TEST_F(Lifecycle, CleanupReasons) {
    two_active_one_pending();
    EXPECT_EQ(_cleanup_debugging(nullptr, 0, nullptr), 0u);
    EXPECT_EQ(plat_call_count("verr_register_dll"), 1u);
    // Reason 0 registers the error texts and reason 1 unloads. Other values must leave both lists,
    // the registration count and the connections as they were.
    for (int32_t reason : {2, 3, 4, -1}) {
        EXPECT_EQ(_cleanup_debugging(nullptr, reason, nullptr), 0u) << reason;
        EXPECT_EQ(active_names().size(), 2u);
        EXPECT_EQ(pending_names().size(), 1u);
    }
    EXPECT_EQ(plat_call_count("verr_register_dll"), 1u);
    EXPECT_EQ(plat_call_count("event_conn_destroy"), 0u);
}

// ---------------------------------------------------------------------------
// Unload

TEST_F(Lifecycle, UnloadFreesEveryRegistration) {
    two_active_one_pending();
    EXPECT_EQ(sysdb_test_registration_count(), 1u);
    EXPECT_EQ(_cleanup_debugging(nullptr, 1, nullptr), 0u);
    EXPECT_TRUE(active_names().empty());
    EXPECT_TRUE(pending_names().empty());
    EXPECT_EQ(event_test_conn_count(), 0u);
    EXPECT_EQ(sysdb_test_registration_count(), 0u);
    // Each event's link to its record is cleared along with the record, so no event is left
    // pointing at freed memory.
    for (debug_event *ev : {&x, &y, &z}) EXPECT_EQ(ev->reginfo, nullptr);
    EXPECT_EQ(_cleanup_debugging(nullptr, 1, nullptr), 0u) << "nothing left is no failure";
}

TEST_F(Lifecycle, UnloadFreesActiveOnesFirst) {
    two_active_one_pending();
    // The pending record's teardown waits for its event's lock, held here;
    // by then both active records must be gone.
    std::atomic<bool> locked{false}, checked{false};
    std::vector<std::string> active_seen, pending_seen;
    // The holder takes the pending event's lock, waits until a thread is blocked on a lock, and
    // copies both lists at that moment. The main thread starts the unload only once locked is set;
    // otherwise the unload could pass z before the lock was held.
    std::thread holder([&] {
        pthread_mutex_lock(&z.lock);
        locked = true;
        while (ptd_test_waiting() < 1) std::this_thread::yield();
        active_seen = active_names();
        pending_seen = pending_names();
        checked = true;
        pthread_mutex_unlock(&z.lock);
    });
    while (!locked) std::this_thread::yield();
    EXPECT_EQ(_cleanup_debugging(nullptr, 1, nullptr), 0u);
    holder.join();
    // The two vectors are not atomic. They are read only after join, which orders the holder's
    // writes before these checks.
    ASSERT_TRUE(checked);
    EXPECT_TRUE(active_seen.empty());
    EXPECT_EQ(pending_seen, std::vector<std::string>{"pend/"});
    EXPECT_TRUE(pending_names().empty());
}

TEST_F(Lifecycle, UnloadStopsAtTheFirstFailure) {
    two_active_one_pending();
    // The second connection teardown fails. The unload has then freed act1 and stops at act2, and
    // it never starts on the pending list, so z keeps its record too.
    plat_fault_fail("event_conn_destroy", 2, EVENT_ERR_STATE);
    EXPECT_EQ(_cleanup_debugging(nullptr, 1, nullptr), 0u);
    EXPECT_EQ(active_names(), std::vector<std::string>{"act2/"});
    EXPECT_EQ(pending_names(), std::vector<std::string>{"pend/"});
    EXPECT_EQ(x.reginfo, nullptr);
    EXPECT_NE(y.reginfo, nullptr);
    EXPECT_NE(z.reginfo, nullptr);

    // A failure on the pending list ends it there too.
    free_everything();
    // Without a remembered handle both registrations below, made with handle 0, stay pending.
    saved_evh = 0;
    ASSERT_EQ(debug_register("/debug/p1", &x, 0, nullptr, nullptr, nullptr, 0), 0u);
    ASSERT_EQ(debug_register("/debug/p2", &y, 0, nullptr, nullptr, nullptr, 0), 0u);
    ASSERT_EQ(pthread_mutex_lock(&x.lock), 0);  // this thread cannot take it again
    EXPECT_EQ(_cleanup_debugging(nullptr, 1, nullptr), 0u);
    pthread_mutex_unlock(&x.lock);
    // The lock of y was free, yet p2 also remains: the first failure ends the pass over the list.
    EXPECT_EQ(pending_names(), (std::vector<std::string>{"p1/", "p2/"}));
}

TEST_F(Lifecycle, UnloadFreesConditionRegistrations) {
    // A standard condition, registered at once (no handle known).
    ASSERT_EQ(debug_register_condition("interface", DEBUG_TYPE_HANDLE, 0, nullptr, nullptr, nullptr,
                                       &debug_interface_condition),
              0u);
    debug_condition *own = nullptr;
    ASSERT_EQ(debug_register_condition("lifecycle_cond", DEBUG_TYPE_STRING, 0, nullptr, nullptr,
                                       nullptr, &own),
              0u);
    ASSERT_EQ(debug_register("/debug/flags", &x, evh, nullptr, nullptr, nullptr, 0), 0u);
    ASSERT_EQ(debug_associate_condition(&x, own), 0u);
    // The three are the two conditions and the flag registration; each condition has a
    // registration of its own.
    EXPECT_EQ(active_names().size(), 3u);
    EXPECT_EQ(_cleanup_debugging(nullptr, 1, nullptr), 0u);
    EXPECT_TRUE(active_names().empty());
    EXPECT_EQ(debug_interface_condition, nullptr) << "the standard handle names no freed condition";
    // The link made between x and the condition is released as well, leaving the association list
    // empty.
    EXPECT_EQ(debug_associations, nullptr);
}

}  // namespace
