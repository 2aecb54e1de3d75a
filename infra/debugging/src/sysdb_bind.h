// Helpers shared by the sysdb binding (sysdb_bind.cc) and the retry machinery
// (pending.cc): the shared-connection mutex and the work that has to wait
// until every lock is released.
#ifndef DEBUG_SRC_SYSDB_BIND_H
#define DEBUG_SRC_SYSDB_BIND_H

#include <stdint.h>

#include "internal.h"
#include "platform/sysdb.h"

namespace dbg {

// Values the library hands to the sysdb client (named in platform/sysdb.h).
inline constexpr uint32_t SYSDB_NOTIFY_EVENTS = SYSDB_NOTIFY_ALL;  // created, changed, deleted
inline constexpr uint32_t SYSDB_NOTIFY_SCOPE = SYSDB_SCOPE_SUBTREE;
// Everything the library writes is about the process itself (flag states,
// conditions, announced flags): owned, so that it vanishes with the process.
inline constexpr uint32_t SYSDB_SET_FLAGS = SYSDB_SET_CREATE | SYSDB_SET_OWNED;
// debug_cm.status of a failure that has no sysdb code (lock, bind, skip).
inline constexpr uint32_t CM_STATUS_LOCAL_FAILURE = 0xffffffffu;

// Takes debug_connid_lock: try first, and announce a real wait to the
// platform under the caller's name. Answers the POSIX error (0 = held).
int connid_lock_take(const char *fn, uint32_t line);
void connid_lock_release(const char *fn, uint32_t line);

// Holds debug_connid_lock for a scope.
class ConnidGuard {
public:
    ConnidGuard(const char *fn, uint32_t line) : fn_(fn), line_(line), err_(connid_lock_take(fn, line)) {}
    ConnidGuard(const ConnidGuard &) = delete;
    ConnidGuard &operator=(const ConnidGuard &) = delete;
    ~ConnidGuard() { unlock(); }
    explicit operator bool() const { return err_ == 0; }
    void unlock() {
        if (err_ == 0 && held_) connid_lock_release(fn_, line_);
        held_ = false;
    }

private:
    const char *fn_;
    uint32_t line_;
    int err_;
    bool held_ = true;
};

// Connections to unbind and a notification registration to end once no lock
// is held: both calls wait for a notification callback running elsewhere,
// and such a callback takes the registration's lock.
class AfterUnlock {
public:
    AfterUnlock() = default;
    AfterUnlock(const AfterUnlock &) = delete;
    AfterUnlock &operator=(const AfterUnlock &) = delete;
    ~AfterUnlock() { run(); }

    void unbind(uint64_t conn) {
        if (conn == 0) return;
        for (int i = 0; i < n_unbind_; i++)
            if (unbind_[i] == conn) return;
        if (n_unbind_ < MAX_UNBIND) unbind_[n_unbind_++] = conn;
    }
    void unregister(uint64_t conn, uint32_t handle) {
        unreg_conn_ = conn;
        unreg_handle_ = handle;
    }
    void run();

private:
    static constexpr int MAX_UNBIND = 3;
    uint64_t unbind_[MAX_UNBIND] = {};
    int n_unbind_ = 0;
    uint64_t unreg_conn_ = 0;
    uint32_t unreg_handle_ = 0;
};

}  // namespace dbg

#endif
