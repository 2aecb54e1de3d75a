// Per-terminal condition values: one ttycontainer per terminal that holds
// values of a condition, each value a counted debug_instance.
//
// Adds and deletes of one condition are serialised by the caller through the
// condition registration's `lock`. A container's own lock covers the changes
// of its value list. Flag checks scan the lists without it (rcu.h): values
// are published whole, and unlinked values and containers are retired.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "alloc.h"
#include "cond_internal.h"
#include "guard.h"
#include "list.h"
#include "rcu.h"

extern "C" {
// Keeps, for each terminal, the values a condition has there, and ties them to the flags that name
// the condition. An add takes a use count on the terminal's bit, asks the application, then either
// changes the existing container's value list or builds a new container and attaches it to the
// flags. A delete runs the other way and drops the container with its last value. This lock is
// held for writing while a container joins or leaves a condition's list together with its links to
// flags; value changes inside a container use the container's lock and the shared version counter
// instead.
pthread_rwlock_t debug_condition_links_lock = PTHREAD_RWLOCK_INITIALIZER;
}

namespace {

// Text values own a heap copy made by debug_add_instance, so the string goes before the record.
// The type stored in the instance decides this, which is why it must stay the one the value was
// added under.
void free_instance(debug_instance *in) {
    if (dbg::cond_type_is_text(in->type)) free(in->value.str);
    free(in);
}

// For an instance that was already reachable from a published list. The caller unlinks it first;
// the free itself is deferred.
void retire_instance(debug_instance *in) {
    dbg::rcu_retire(in, [](void *p) { free_instance(static_cast<debug_instance *>(p)); });
}

// A failure is logged and not returned, since both callers go on to free the container whatever
// happens here.
void destroy_container_lock(ttycontainer *tc, const char *fn) {
    int err = pthread_mutex_destroy(&tc->lock);
    if (err != 0) vo_syslog(LOG_FAIL, "%s:Cannot destroy ttycontainer mutex -Error %d", fn, err);
}

// Error-checking mutex, as every short-held lock of the library.
int init_container_lock(ttycontainer *tc) {
    pthread_mutexattr_t attr;
    int err = pthread_mutexattr_init(&attr);
    if (err != 0) return err;
    err = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
    if (err == 0) err = pthread_mutex_init(&tc->lock, &attr);
    // Runs on success and failure alike: the mutex does not need the attribute object once it is
    // initialised, and err still carries the first error.
    pthread_mutexattr_destroy(&attr);
    return err;
}

// A new container for tty holding the one value; not yet on any list.
uint32_t debug_add_ttycontainer(debug_condition *c, const char *tty, uint32_t bit, void *cell,
                                uint64_t app_data, ttycontainer **out) {
    auto *tc = dbg::alloc_record<ttycontainer>();
    if (tc == nullptr) {
        vo_syslog(LOG_NOMEM, "%s: Cannot alloc %d bytes for new ttycontainer",
                  "debug_add_ttycontainer", static_cast<int>(sizeof(ttycontainer)));
        return DEBUG_ERR_NOMEM;
    }
    int err = init_container_lock(tc);
    if (err != 0) {
        vo_syslog(LOG_FAIL, "%s:Cannot initialize ttycontainer mutex - Error %d",
                  "debug_add_ttycontainer", err);
        free(tc);
        return DEBUG_ERR_SYSDB;
    }
    // A longer name is cut to fit, with one byte kept for the terminator.
    size_t n = strnlen(tty, sizeof(tc->tty) - 1);
    memcpy(tc->tty, tty, n);
    tc->tty[n] = '\0';
    tc->tty_bit = bit;
    // The container is still private here, so its first value goes in without the container's
    // lock, and a failure can destroy and free it at once.
    uint32_t rc = debug_add_instance(cell, c->type, &tc->instances, app_data);
    if (rc != DEBUG_OK) {
        destroy_container_lock(tc, "debug_add_ttycontainer");
        free(tc);
        return rc;
    }
    *out = tc;
    return DEBUG_OK;
}

const char *cond_name(const debug_condition *c) { return c->name != nullptr ? c->name : ""; }

}  // namespace

extern "C" {

// An absent value is not an error: the result is DEBUG_OK with *out and *prev left untouched, so
// callers must preset them to null. On a match *prev is the preceding instance, or null when the
// match is the head.
uint32_t debug_find_instance(debug_instance *head, const void *cell, uint32_t type,
                             debug_instance **out, debug_instance **prev) {
    if (head == nullptr) return DEBUG_OK;
    if (!dbg::cond_type_valid(type)) {
        vo_syslog(LOG_FAIL, "%s: Invalid type %x\n", "debug_find_instance", type);
        return DEBUG_ERR_INVALID_ARG;
    }
    if (cell == nullptr) return DEBUG_ERR_INVALID_ARG;
    const void *data = dbg::cond_cell_data(cell, type);
    debug_instance *before = nullptr;
    debug_instance *found = dbg::list_find(
        head, [&](debug_instance *in) { return dbg::cond_value_equal(in->value, type, data); },
        &before);
    if (found != nullptr) {
        if (out != nullptr) *out = found;
        if (prev != nullptr) *prev = before;
    }
    return DEBUG_OK;
}

// Copies the value out of cell into a new instance with a count of 1 and pushes it on *head. For a
// list that others can already see, the caller holds the container's lock and an open WriteScope.
uint32_t debug_add_instance(void *cell, uint32_t type, debug_instance **head, uint64_t app_data) {
    if (cell == nullptr || head == nullptr) return DEBUG_ERR_INVALID_ARG;
    auto *in = dbg::alloc_record<debug_instance>();
    if (in == nullptr) {
        vo_syslog(LOG_NOMEM, "%s: Cannot alloc %d bytes for new instance", "debug_add_instance",
                  static_cast<int>(sizeof(debug_instance)));
        return DEBUG_ERR_NOMEM;
    }
    in->type = type;
    if (dbg::cond_type_is_text(type)) {
        const char *text = static_cast<const char *>(dbg::cond_cell_data(cell, type));
        if (text == nullptr) {
            free(in);
            return DEBUG_ERR_INVALID_ARG;
        }
        // The instance gets its own copy, so the caller's text may change or go away afterwards.
        in->value.str = dbg::alloc_strdup(text);
        if (in->value.str == nullptr) {
            vo_syslog(LOG_NOMEM, "%s: Failed to malloc buffer for %s", "debug_add_instance", text);
            free(in);
            return DEBUG_ERR_NOMEM;
        }
    } else if (type == DEBUG_TYPE_UINT64) {
        memcpy(&in->value.u64, cell, sizeof(in->value.u64));
    } else if (dbg::cond_type_is_u32(type)) {
        memcpy(&in->value.u32, cell, sizeof(in->value.u32));
    } else {
        vo_syslog(LOG_FAIL, "%s: Unknown data type %x\n", "debug_add_instance", type);
        free(in);
        return DEBUG_ERR_INVALID_ARG;
    }
    in->app_data = app_data;
    in->refcount = 1;
    // Comes last, once type, value, app_data and count are set, because a reader may follow the
    // new head immediately.
    dbg::list_push(head, in);
    return DEBUG_OK;
}

uint32_t debug_add_condition(debug_condition *c, const char *tty, void *cell,
                             debug_condition_callback cb) {
    if (c == nullptr || tty == nullptr || cell == nullptr) return DEBUG_ERR_INVALID_ARG;
    uint32_t bit = 0;
    // Success takes one use count on the terminal's bit. It stays taken only when a new container
    // is linked; the other paths give it back. Two different values added for one terminal
    // therefore leave one count, not two.
    uint32_t rc = debug_find_assign_tty_flag(tty, &bit);
    if (rc != DEBUG_OK) return rc;

    // The callback gets a copy of the bit: the terminal's count must stay
    // with the bit that was assigned, whatever the application writes.
    uint64_t app_data = 0;
    if (cb != nullptr) {
        uint32_t cb_bit = bit;
        // Asked before any list is touched, so a refusal has just the use count to undo.
        rc = cb(DEBUG_OP_ADD, c, cell, c->type, &cb_bit, &app_data);
        if (rc != DEBUG_OK) {
            vo_syslog(LOG_FAIL, "%s: Application rejected ADD of condition %s - %s\n",
                      "debug_add_condition", cond_name(c), verr_strerror(rc));
            debug_decrement_tty_usage_count(bit);
            return rc;
        }
    }

    ttycontainer *tc =
        dbg::list_find(c->ttycontainers, [bit](ttycontainer *t) { return t->tty_bit == bit; });
    if (tc != nullptr) {
        debug_decrement_tty_usage_count(bit);  // the container holds the bit already
        debug_instance *in = nullptr;
        rc = debug_find_instance(tc->instances, cell, c->type, &in, nullptr);
        if (rc != DEBUG_OK) return rc;
        auto g = dbg::lock(&tc->lock, "debug_add_condition", __LINE__);
        if (!g) return g.code();
        // Declared after the lock guard, so it closes before the lock is released.
        dbg::WriteScope change(dbg::condition_values_version());
        // An equal value is counted, not stored twice. Its app_data is replaced by that of the
        // latest add, which is 0 when there is no callback.
        if (in != nullptr) {
            // Flag checks read app_data without a lock.
            ++in->refcount;
            dbg::rcu_store(&in->app_data, app_data);
            return DEBUG_OK;
        }
        return debug_add_instance(cell, c->type, &tc->instances, app_data);
    }

    rc = debug_add_ttycontainer(c, tty, bit, cell, app_data, &tc);
    if (rc != DEBUG_OK) {
        vo_syslog(LOG_FAIL, "%s: Cannot add a new ttycontainer for %s", "debug_add_condition",
                  cond_name(c));
        debug_decrement_tty_usage_count(bit);
        return rc;
    }

    // The push and the attach appear at once to debug_request_check_assoc.
    auto links = dbg::write_lock(&debug_condition_links_lock, "debug_add_condition", __LINE__);
    if (!links) {
        // Freed directly rather than retired: the container has not been on a list or linked to a
        // flag yet.
        debug_free_one_ttycontainer(tc);
        debug_decrement_tty_usage_count(bit);
        return links.code();
    }
    dbg::list_push(&c->ttycontainers, tc);
    rc = debug_check_assoc(DEBUG_OP_ADD, c, tc);
    if (rc == DEBUG_OK) return DEBUG_OK;

    // Links to flags go first, then the list entry, both under the links lock, so the container is
    // unreachable for new checks before it is retired.
    debug_check_assoc_undo(c, tc);
    dbg::list_unlink(&c->ttycontainers, tc);
    links.unlock();
    debug_retire_ttycontainer(tc);  // checks may have reached it through a link
    debug_decrement_tty_usage_count(bit);
    dbg::rcu_reclaim();
    return rc;
}

uint32_t debug_delete_condition(debug_condition *c, const char *tty, void *cell,
                                debug_condition_callback cb) {
    if (c == nullptr || tty == nullptr || cell == nullptr) return DEBUG_ERR_INVALID_ARG;
    // Found by the stored name, not through debug_find_assign_tty_flag, which would take another
    // use count.
    ttycontainer *tc = dbg::list_find(c->ttycontainers,
                                      [tty](ttycontainer *t) { return strcmp(t->tty, tty) == 0; });
    if (tc == nullptr) {
        vo_syslog(LOG_FAIL, "%s: Tty not found while trying to delete %s \n",
                  "debug_delete_condition", cond_name(c));
        return DEBUG_ERR_SYSDB;
    }
    debug_instance *in = nullptr;
    debug_instance *prev = nullptr;
    uint32_t rc = debug_find_instance(tc->instances, cell, c->type, &in, &prev);
    if (rc != DEBUG_OK || in == nullptr) {
        vo_syslog(LOG_FAIL, "%s: Cannot find instance for condition %s", "debug_delete_condition",
                  cond_name(c));
        return rc;
    }

    if (cb != nullptr) {
        // Copies, so that a flag check reading app_data never sees a
        // half-written value; a changed app_data is kept.
        uint32_t cb_bit = tc->tty_bit;
        uint64_t app_data = in->app_data;
        rc = cb(DEBUG_OP_REMOVE, c, cell, c->type, &cb_bit, &app_data);
        // Done before the result is looked at, so a new app_data is stored even when the
        // application refuses the delete.
        if (app_data != in->app_data) {
            auto g = dbg::lock(&tc->lock, "debug_delete_condition", __LINE__);
            if (g) {
                dbg::WriteScope change(dbg::condition_values_version());
                dbg::rcu_store(&in->app_data, app_data);
            }
        }
        if (rc != DEBUG_OK) {
            vo_syslog(LOG_FAIL, "%s: Application rejected DELETE of condition %s - %s\n",
                      "debug_delete_condition", cond_name(c), verr_strerror(rc));
            return rc;
        }
    }

    // A value added twice has count 2: the first delete brings it to 1 and ends here, the second
    // reaches 0 and removes it. The callback has run both times.
    if (--in->refcount > 0) return DEBUG_OK;

    // The last value takes its container with it. The instance is not unlinked or retired
    // separately, as debug_free_one_ttycontainer frees it with the container.
    if (tc->instances == in && in->next == nullptr) {
        auto links = dbg::write_lock(&debug_condition_links_lock, "debug_delete_condition", __LINE__);
        if (!links) {
            in->refcount = 1;
            return links.code();
        }
        // The flags let go before the container leaves the list; if they do not, the container and
        // its value stay in place.
        rc = debug_check_assoc(DEBUG_OP_REMOVE, c, tc);
        if (rc != DEBUG_OK) {
            // The value stays, so it keeps its last count.
            in->refcount = 1;
            vo_syslog(LOG_FAIL,
                      "%s: Failed to break ties with associated flags - leaving condition %s for "
                      "tty %s intact",
                      "debug_delete_condition", cond_name(c), tc->tty);
            return rc;
        }
        dbg::list_unlink(&c->ttycontainers, tc);
        links.unlock();
        // The bit is read before the container is retired, since the record must not be touched
        // after that.
        debug_decrement_tty_usage_count(tc->tty_bit);
        debug_retire_ttycontainer(tc);
        dbg::rcu_reclaim();
        return DEBUG_OK;
    }

    {
        auto g = dbg::lock(&tc->lock, "debug_delete_condition", __LINE__);
        if (!g) {
            // Takes the count from 0 back to 1, as the value is still on the list.
            ++in->refcount;
            return g.code();
        }
        dbg::WriteScope change(dbg::condition_values_version());
        // prev is still the right neighbour because the registration's lock keeps other adds and
        // deletes of this condition out since the lookup.
        dbg::rcu_unlink_after(&tc->instances, prev, in);
    }
    retire_instance(in);
    dbg::rcu_reclaim();
    return DEBUG_OK;
}

// Frees at once, values included, so it suits a container that no check can reach: one never
// published, or one whose retirement has run out.
void debug_free_one_ttycontainer(ttycontainer *tc) {
    if (tc == nullptr) return;
    dbg::list_clear(&tc->instances, free_instance);
    destroy_container_lock(tc, "debug_free_one_ttycontainer");
    free(tc);
}

// The caller must have unlinked the container and detached it from the flags; its values stay
// readable to checks already under way until the deferred free.
void debug_retire_ttycontainer(ttycontainer *tc) {
    dbg::rcu_retire(tc, [](void *p) { debug_free_one_ttycontainer(static_cast<ttycontainer *>(p)); });
}

}  // extern "C"
