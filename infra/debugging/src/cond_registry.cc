// Condition registry: condition records, their kind-2 registrations and
// connect worker, the standard conditions that flags ask for, the clearing
// of stale items after a restart, and the process's sender identity.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "alloc.h"
#include "cond_internal.h"
#include "guard.h"
#include "list.h"

extern "C" {

DEBUG_API char sender_buf[256] = "";
DEBUG_API char debug_conditions_root[] = ITEMNAME_CONDITIONS_ROOT;
pthread_mutex_t debug_sender_lock = PTHREAD_ERRORCHECK_MUTEX_INITIALIZER_NP;
debug_condition *debug_interface_condition = nullptr;
debug_condition *debug_ipaddr_condition = nullptr;
debug_condition *debug_username_condition = nullptr;
uint32_t debug_clear_conditions_pending = 1;
uint32_t debug_respawn_count = 0;

}  // extern "C"

namespace {

// Bind flags of the condition's own connection and of the stale-item clearing.
constexpr uint32_t COND_BIND_FLAGS = SYSDB_BIND_SHARED;
constexpr uint32_t CLEAR_BIND_FLAGS = SYSDB_BIND_CLEAR;
// Arguments of the notification registration.
constexpr uint32_t COND_NOTIFY_EVENTS = SYSDB_NOTIFY_ALL;
constexpr uint32_t COND_NOTIFY_SCOPE = SYSDB_SCOPE_SUBTREE;
constexpr uint32_t COND_NOTIFY_RESERVED = 0;
// Failure reason of the worker for a lock or a skipped first call.
constexpr uint32_t COND_STATUS_FAILED = 0xffffffffu;
constexpr int32_t WORKER_RETRY = -1;

// "/debug/&&/LR/condition/", the root of every condition's items.
constexpr const char *COND_ROOT = itemname::kLrConditionRoot;

constexpr size_t PATH_BUF = 256;
constexpr size_t SENDER_SIZE = sizeof(sender_buf);
constexpr const char *SENDER_PREFIX = itemname::kSender;

// The standard conditions, in the order in which a flag's types choose one.
struct StandardCondition {
    debug_condition **handle;
    const char *name;
    uint32_t type;  // also the bit of the flag's types that asks for it
};

constexpr StandardCondition standard_conditions[] = {
    {&debug_interface_condition, "interface", DEBUG_TYPE_HANDLE},
    {&debug_ipaddr_condition, "ipaddr", DEBUG_TYPE_IPADDR},
    {&debug_username_condition, "username", DEBUG_TYPE_STRING2},
};

// Items a previous incarnation published with this sender identity sit at
// the third, fourth or fifth component below the condition root.
constexpr const char *stale_patterns[] = {".*/.*/%s/", ".*/.*/.*/%s/", ".*/.*/.*/.*/%s/"};

// The three standard handle variables are read without a lock by flag
// registrations and written by the condition worker.
debug_condition *load_handle(debug_condition *const *slot) {
    return __atomic_load_n(slot, __ATOMIC_ACQUIRE);
}
// The caller's variable already holds the handle once the registration is
// on the active list; the worker only confirms it, and writing the same value
// again would race with the caller's plain reads of its own variable.
void store_handle(debug_condition **slot, debug_condition *value) {
    if (__atomic_load_n(slot, __ATOMIC_ACQUIRE) != value)
        __atomic_store_n(slot, value, __ATOMIC_RELEASE);
}

bool sender_ready() { return __atomic_load_n(&sender_buf[0], __ATOMIC_ACQUIRE) != '\0'; }

void format_condition_root(char *buf, size_t size) {
    snprintf(buf, size, "%s", COND_ROOT);
}

void free_condition(debug_condition *c) {
    if (c == nullptr) return;
    free(c->name);
    free(c);
}

// Frees a registration that is on no list, with its condition.
void free_registration(reginfo *r) {
    debug_mutex_destroy(&r->lock, "debug_register_condition", __LINE__);
    debug_mutex_destroy(&r->reg_lock, "debug_register_condition", __LINE__);
    free_condition(reg_condition(r));
    free(r->name);
    free(r);
}

// Undoes a registration that reached the active list: off the list, its
// associations gone (the handle was visible meanwhile), the caller's handle
// cleared, everything freed. A record that cannot be unlinked stays.
void remove_registration(reginfo *r, debug_condition **handle) {
    store_handle(handle, nullptr);
    {
        auto list = dbg::write_lock(&debug_registrations_lock, "debug_register_condition", __LINE__);
        if (!list) return;
        dbg::list_unlink(&debug_registrations, r);
    }
    debug_delete_association(nullptr, reg_condition(r));
    free_registration(r);
}

// The switches are plain words that any thread may change: read them once.
uint64_t load_word(const uint64_t *w) { return __atomic_load_n(w, __ATOMIC_RELAXED); }
void store_word(uint64_t *w, uint64_t v) { __atomic_store_n(w, v, __ATOMIC_RELAXED); }

uint64_t resolve_evh(uint64_t evh) {
    if (uint64_t forced = load_word(&override_evh); forced != 0) {
        store_word(&saved_evh, forced);
        return forced;
    }
    if (evh != 0) return evh;
    return event_manager_handle(load_word(&saved_evh));
}

}  // namespace

extern "C" {

reginfo *debug_find_condition_reginfo(debug_condition *cond, const char *fn, uint32_t *code) {
    *code = DEBUG_OK;
    reginfo *r = nullptr;
    {
        auto list = dbg::read_lock(&debug_registrations_lock, fn, __LINE__);
        if (!list) {
            *code = list.code();
            return nullptr;
        }
        if (cond != nullptr)
            r = dbg::list_find(debug_registrations, [cond](reginfo *x) {
                return x->kind == REG_KIND_CONDITION && reg_condition(x) == cond;
            });
    }
    if (r == nullptr) {
        vo_syslog(LOG_FAIL, "%s: Given handle does not belong to a registered condition", fn);
        *code = DEBUG_ERR_INVALID_ARG;
    }
    return r;
}

uint32_t debug_setup_sender(void) {
    char path[PATH_BUF] = {};
    if (procfs_get_name(getpid(), path, sizeof(path)) != 0) {
        vo_syslog(LOG_FAIL, "%s: Cannot get current process's name", "debug_setup_sender");
        return DEBUG_ERR_SYSDB;
    }
    path[sizeof(path) - 1] = '\0';
    const char *slash = strrchr(path, '/');
    const char *name = slash != nullptr ? slash + 1 : path;

    auto *temp = static_cast<char *>(dbg::alloc_zeroed(SENDER_SIZE));
    if (temp == nullptr) {
        vo_syslog(LOG_NOMEM, "%s: Failed to malloc buffer for sender_buf_temp", "debug_setup_sender");
        return DEBUG_ERR_NOMEM;
    }
    // sstrncat bounds the whole text, so the name is cut where the buffer ends.
    sstrncpy(temp, SENDER_PREFIX, SENDER_SIZE);
    sstrncat(temp, name, SENDER_SIZE);

    auto g = dbg::lock(&debug_sender_lock, "debug_setup_sender", __LINE__);
    if (!g) {
        free(temp);
        return g.code();
    }
    // Readers test the first byte without the lock: it is written last, and
    // the text never changes once it is set.
    if (!sender_ready()) {
        memcpy(sender_buf + 1, temp + 1, SENDER_SIZE - 1);
        __atomic_store_n(&sender_buf[0], temp[0], __ATOMIC_RELEASE);
    }
    g.unlock();
    free(temp);
    return DEBUG_OK;
}

namespace {

// Deletes this process's stale items below root; false when the clearing
// has to stop (a bind or a delete failed).
bool clear_stale_below(const char *root) {
    uint64_t conn = 0;
    uint32_t rc = debug_sysdb_is_present() ? _sysdb_bind(&conn, root, CLEAR_BIND_FLAGS)
                                           : SYSDB_ERR_ABSENT;
    if (rc != 0) {
        vo_syslog(LOG_FAIL, "%s: sysdb bind failed - Error %s\n", "debug_clear_conditions",
                  verr_strerror(rc));
        return false;
    }
    for (const char *format : stale_patterns) {
        char pattern[2 * PATH_BUF];
        snprintf(pattern, sizeof(pattern), format, sender_buf);
        rc = sysdb_item_delete(conn, pattern, SYSDB_DELETE_PATTERN);
        if (rc == 0 || rc == SYSDB_NO_MATCH) continue;
        vo_syslog(LOG_FAIL, "%s: Cannot delete sysdb item %s - Error %s\n",
                  "debug_clear_conditions", pattern, verr_strerror(rc));
        debug_sysdb_unbind(conn);
        return false;
    }
    debug_sysdb_unbind(conn);
    return true;
}

}  // namespace

void debug_clear_conditions(void) {
    uint32_t count = 0;
    uint32_t rc = sysmgr_get_respawn_count(&count);
    debug_respawn_count = count;
    if (rc != 0) {
        if (rc != SYSMGR_ERR_NO_LAUNCHER)
            vo_syslog(LOG_FAIL, "%s: sysmgr_get_respwn_count - Error %s\n", "debug_clear_conditions",
                      verr_strerror(rc));
        return;
    }
    if (count <= 1) return;  // first incarnation: nothing can be stale
    if (!sender_ready() && debug_setup_sender() != DEBUG_OK) return;

    char root[PATH_BUF];
    format_condition_root(root, sizeof(root));
    if (!clear_stale_below(root)) return;
    // What debug_send_condition published lives below its own root: a
    // restart must clear that too, or the operators keep seeing conditions
    // that no process holds any more.
    snprintf(root, sizeof(root), "%s", itemname::kPublishedConditionRoot);
    clear_stale_below(root);
}

DEBUG_API uint32_t debug_condition_sysdb_register(reginfo *r, uint64_t evh) {
    if (r == nullptr) return DEBUG_ERR_INVALID_ARG;
    if (!debug_sysdb_is_present()) return DEBUG_ERR_SYSDB;
    uint32_t rc = _sysdb_register_notification(r->connid, "", COND_NOTIFY_EVENTS, COND_NOTIFY_SCOPE,
                                               debug_handle_notify, evh, COND_NOTIFY_RESERVED, r,
                                               SYSDB_DELIVER_LOOP, &r->notify_handle);
    return rc == 0 ? DEBUG_OK : DEBUG_ERR_SYSDB;
}

int32_t debug_register_condition_retries(void *ctx) {
    auto *cm = static_cast<debug_cm *>(ctx);
    if (cm == nullptr) return WORKER_RETRY;
    // Cleared when the registration went while its event connection could
    // not be destroyed.
    reginfo *r = __atomic_load_n(&cm->reginfo, __ATOMIC_ACQUIRE);
    if (r == nullptr) {
        cm->status = COND_STATUS_FAILED;
        return WORKER_RETRY;
    }
    auto g = dbg::lock(&r->lock, "debug_register_condition_retries", __LINE__);
    if (!g) {
        cm->status = g.code();
        return WORKER_RETRY;
    }
    if (r->freed) return WORKER_RETRY;  // being unregistered: hands off

    if (cm->cond_slot != nullptr) store_handle(cm->cond_slot, reg_condition(r));
    if (cm->skip_first) {
        cm->skip_first = 0;
        cm->status = COND_STATUS_FAILED;
        return WORKER_RETRY;
    }

    r->own_conn = 1;
    if (!debug_sysdb_is_present()) {
        cm->status = SYSDB_ERR_ABSENT;
        return WORKER_RETRY;
    }
    uint64_t conn = 0;
    uint32_t rc = _sysdb_bind(&conn, r->name, COND_BIND_FLAGS);
    if (rc != 0) {
        cm->status = rc;
        return WORKER_RETRY;
    }
    r->connid = conn;

    auto unbind_own = [&]() {
        if (debug_sysdb_is_present()) _sysdb_unbind(r->connid);
        r->connid = 0;
    };
    int32_t coid = 0;
    rc = sysdb_conn_to_coid(r->connid, &coid);
    if (rc != 0) {
        cm->status = rc;
        unbind_own();
        return WORKER_RETRY;
    }

    uint64_t evh = load_word(&override_evh);
    if (evh == 0) evh = cm->notify_evh;
    if (evh != 0)
        store_word(&saved_evh, evh);
    else
        evh = event_manager_handle(load_word(&saved_evh));
    if (evh == 0) return coid;  // bound, but nothing to deliver notifications on

    rc = debug_condition_sysdb_register(r, evh);
    if (rc != DEBUG_OK) {
        unbind_own();
        cm->status = rc;
        return WORKER_RETRY;
    }
    return coid;
}

DEBUG_API uint32_t debug_register_condition(const char *name, uint32_t type, uint64_t evh,
                                            void *unused1, void *unused2,
                                            debug_condition_callback cb, debug_condition **handle) {
    (void)unused1;
    (void)unused2;
    if (name == nullptr || handle == nullptr || !dbg::cond_type_valid(type))
        return DEBUG_ERR_INVALID_ARG;

    if (__atomic_exchange_n(&debug_clear_conditions_pending, 0u, __ATOMIC_ACQ_REL) != 0)
        debug_clear_conditions();

    const uint64_t use_evh = resolve_evh(evh);

    auto *c = dbg::alloc_record<debug_condition>();
    if (c == nullptr) {
        vo_syslog(LOG_NOMEM, "%s: failed to malloc debug condition", "debug_register_condition");
        return DEBUG_ERR_NOMEM;
    }
    c->name = dbg::alloc_strdup(name);
    if (c->name == nullptr) {
        vo_syslog(LOG_NOMEM, "%s: failed to alloc condition name %s", "debug_register_condition",
                  name);
        free(c);
        return DEBUG_ERR_NOMEM;
    }
    c->type = type;

    auto *r = dbg::alloc_record<reginfo>();
    if (r == nullptr) {
        vo_syslog(LOG_NOMEM, "%s: failed to malloc registration info", "debug_register_condition");
        free_condition(c);
        return DEBUG_ERR_NOMEM;
    }
    uint32_t rc = debug_mutex_init(&r->reg_lock, "debug_register_condition", __LINE__);
    if (rc != DEBUG_OK) {
        free(r);
        free_condition(c);
        return rc;
    }
    if (debug_mutex_init(&r->lock, "debug_register_condition", __LINE__) != DEBUG_OK) {
        debug_mutex_destroy(&r->reg_lock, "debug_register_condition", __LINE__);
        free(r);
        free_condition(c);
        return DEBUG_ERR_NOMEM;
    }

    r->kind = REG_KIND_CONDITION;
    reg_set_condition(r, c);
    r->freed = 0;
    char root[PATH_BUF];
    format_condition_root(root, sizeof(root));
    const size_t name_size = strlen(root) + strlen(name) + 2;  // name, "/" and the NUL
    r->name = static_cast<char *>(dbg::alloc_bytes(name_size));
    if (r->name == nullptr) {
        vo_syslog(LOG_NOMEM, "%s: failed to malloc debug root %s%s", "debug_register_condition",
                  debug_conditions_root, name);
        free_registration(r);
        return DEBUG_ERR_NOMEM;
    }
    snprintf(r->name, name_size, "%s%s/", root, name);
    reg_set_condition_callback(r, cb);

    auto reg = dbg::lock(&r->reg_lock, "debug_register_condition", __LINE__);
    if (!reg) {
        free_registration(r);
        return reg.code();
    }
    {
        auto list = dbg::write_lock(&debug_registrations_lock, "debug_register_condition", __LINE__);
        if (!list) {
            reg.unlock();
            free_registration(r);
            return list.code();
        }
        debug_insert_reginfo(&debug_registrations, r);
    }
    // The handle is valid from here on, so a flag registered right after
    // can be associated before the worker has run; the worker confirms it.
    store_handle(handle, c);

    auto *cm = dbg::alloc_record<debug_cm>();
    if (cm == nullptr) {
        reg.unlock();
        remove_registration(r, handle);
        return DEBUG_ERR_NOMEM;
    }
    cm->notify_evh = use_evh;
    cm->reginfo = r;
    cm->status = 0;
    cm->cond_slot = handle;
    cm->skip_first = load_word(&defer_connect_evh) != 0 ? 1 : 0;
    r->cm = cm;

    if (use_evh == 0) {
        cm->skip_first = 0;
        if (debug_register_condition_retries(cm) != WORKER_RETRY) {
            r->cm = nullptr;
            reg.unlock();
            free(cm);
            return DEBUG_OK;
        }
        const uint32_t status = cm->status;
        r->cm = nullptr;
        reg.unlock();
        remove_registration(r, handle);
        free(cm);
        return status;
    }

    cm->evh = use_evh;
    rc = create_cm_for_retries(cm, debug_register_condition_retries);
    reg.unlock();
    if (rc != DEBUG_OK && rc != EVENT_CONN_OPEN_PENDING) {
        // A connection made before the failing step must not call the
        // worker for a record that is about to go.
        if (cm->conn != 0 && !dbg::cond_conn_destroyed(event_conn_destroy(cm->conn))) {
            __atomic_store_n(&cm->reginfo, static_cast<reginfo *>(nullptr), __ATOMIC_RELEASE);
            cm = nullptr;  // the event service may still hold it
        }
        r->cm = nullptr;
        remove_registration(r, handle);
        free(cm);
        return rc;
    }
    debug_process_pending_registrations(use_evh);
    return DEBUG_OK;
}

DEBUG_API uint32_t debug_register_condition_force(debug_event *first, uint64_t evh) {
    uint32_t rc = DEBUG_OK;
    dbg::list_walk(first, [&](debug_event *ev) {
        if ((ev->flags & DEBUG_TYPE_BOOLEAN) == 0) return true;
        const StandardCondition *std_cond = nullptr;
        for (const StandardCondition &sc : standard_conditions) {
            if ((ev->flags & sc.type) != 0) {
                std_cond = &sc;
                break;
            }
        }
        if (std_cond == nullptr) return true;
        if (load_handle(std_cond->handle) == nullptr) {
            rc = debug_register_condition(std_cond->name, std_cond->type, evh, nullptr, nullptr,
                                          nullptr, std_cond->handle);
            if (rc != DEBUG_OK) {
                vo_syslog(LOG_FAIL, "%s: failed to register condition - Error %s\n",
                          "debug_register_condition_force_entry", verr_strerror(rc));
                return false;
            }
        }
        rc = debug_associate_condition(ev, load_handle(std_cond->handle));
        if (rc != DEBUG_OK) {
            vo_syslog(LOG_FAIL, "%s: failed to associate condition - Error %s\n",
                      "debug_register_condition_force_entry", verr_strerror(rc));
            return false;
        }
        return true;
    });
    return rc;
}

}  // extern "C"
