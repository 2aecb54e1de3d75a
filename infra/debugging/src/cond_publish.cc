// Publishing conditions: local changes of a registered condition with an
// optional item write, and counted items sent for the terminals of a
// ttylist under the process's sender identity. Every write binds its own
// short-lived connection below "/debug/gl/LR/ALL/condition/".
#include <ctype.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "alloc.h"
#include "cond_internal.h"
#include "guard.h"
#include "list.h"
#include "value_types.h"

extern "C" {
// Holds one record per item path sent through debug_send_condition, with a count of the adds not
// yet taken back. A linked record's count changes only under the lock below, held for writing.
// Items that debug_set_condition_local writes bypass this list and are not counted.
debug_sent_condition *debug_sent_conditions = nullptr;
pthread_rwlock_t debug_sent_conditions_lock = PTHREAD_RWLOCK_INITIALIZER;
}

namespace {

// Makes each counted add or delete of a sent item one step with its item
// write. Without it a delete that has unlinked the last record and an add
// of the same item could interleave so that the record stays and the item
// goes. debug_sent_conditions_lock is still never held across a sysdb call.
pthread_mutex_t debug_sent_io_lock = PTHREAD_ERRORCHECK_MUTEX_INITIALIZER_NP;

constexpr const char *PUBLISH_ROOT = itemname::kPublishedConditionRoot;
constexpr uint32_t PUBLISH_BIND_FLAGS = SYSDB_BIND_PLAIN;
constexpr uint32_t PUBLISH_SET_FLAGS = SYSDB_SET_CREATE | SYSDB_SET_OWNED;  // the process's own state
constexpr uint32_t PUBLISH_DELETE_FLAGS = SYSDB_DELETE_ONE;

constexpr const char *TTY_MARKER = itemname::kTty;
constexpr size_t ITEM_PATH_MAX = 255;  // item paths live in 256-byte buffers
// Room for what the length check does not measure: two slashes, the seven characters of "__TTY__"
// and one spare. For "interface/__TTY__con0/5" the check sums 9 + 4 + 1 + 10 = 24 against a real
// length of 23.
constexpr size_t LOCAL_PATH_EXTRA = 10;
// Three slashes and one spare; the marker itself is measured in send_one. A path that passes the
// check has at most 254 characters, so it fits the 256-byte buffer with its NUL.
constexpr size_t SENT_PATH_EXTRA = 4;
constexpr size_t VALUE_TEXT_SIZE = 256;
constexpr size_t HANDLE_BYTES = dbg::kHandleBytes;
constexpr size_t IPV4_TEXT_SIZE = 16;

// One value in its item form.
struct ValueForm {
    uint32_t data_type = 0;
    uint32_t length = 0;
    const void *item_value = nullptr;  // what sysdb_item_set writes
    // May point into this object's own buf, or at the caller's string for a text type. Pass the
    // form by pointer or reference: a copy's text would still point into the original's buf.
    const char *text = nullptr;        // last component of the item path
    char buf[VALUE_TEXT_SIZE] = {};    // room for the text of a number
};

// The types a condition value may have; they travel as the table says.
const dbg::ValueType *publish_type(uint32_t type) {
    // A type that the table knows but does not allow for conditions gives null, the same as an
    // unknown one, so form_value needs a single test.
    const dbg::ValueType *t = dbg::value_type(type);
    return t != nullptr && t->condition ? t : nullptr;
}

// Data type and length of a value; for an address also its dotted text,
// which is then the item's value (conversion failure: ipaddr_failure).
uint32_t form_value(uint32_t type, const void *value, const char *fn, uint32_t ipaddr_failure,
                    ValueForm *out) {
    const dbg::ValueType *p = publish_type(type);
    if (p == nullptr) {
        vo_syslog(LOG_FAIL, "%s: Invalid type %x\n", fn, type);
        return DEBUG_ERR_INVALID_ARG;
    }
    out->data_type = p->sysdb_type;
    out->length = p->length;
    out->item_value = value;
    if (dbg::cond_type_is_text(type)) {
        out->text = static_cast<const char *>(value);
        // The length includes the terminating NUL, so "abc" is sent as 4 bytes. Both item_value
        // and text borrow the caller's string, which has to outlive the form.
        out->length = static_cast<uint32_t>(strlen(out->text) + 1);
        return DEBUG_OK;
    }
    if (type == DEBUG_TYPE_IPADDR) {
        uint32_t addr;
        memcpy(&addr, value, sizeof(addr));
        if (inet_ntoa_r(addr, out->buf, IPV4_TEXT_SIZE) == nullptr) return ipaddr_failure;
        out->text = out->buf;
        out->item_value = out->buf;
        out->length = static_cast<uint32_t>(strlen(out->buf) + 1);
        return DEBUG_OK;
    }
    // For the other types buf is still empty here; debug_generate_path has to run before text is
    // used. The item's value stays the caller's binary number, and only the path carries the
    // printed form.
    out->text = out->buf;
    return DEBUG_OK;
}

// The value text of a number, made when an item path is built.
void debug_generate_path(uint32_t type, const void *value, ValueForm *form) {
    // Address and text types match no branch because form_value has already set their text. The
    // numbers are copied out with memcpy since value is an untyped pointer with no promise of
    // alignment. Running this again for the next terminal just writes the same text over itself.
    if (type == DEBUG_TYPE_UINT32) {
        uint32_t v;
        memcpy(&v, value, sizeof(v));
        snprintf(form->buf, sizeof(form->buf), "%u", v);
    } else if (type == DEBUG_TYPE_UINT64) {
        uint64_t v;
        memcpy(&v, value, sizeof(v));
        snprintf(form->buf, sizeof(form->buf), "%" PRIu64, v);
    } else if (type == DEBUG_TYPE_HANDLE) {
        debug_opaque_to_hex_ascii(form->buf, sizeof(form->buf), static_cast<const uint8_t *>(value),
                                  HANDLE_BYTES);
    }
}

bool tty_name_valid(const char *tty) {
    if (*tty == '\0') return false;
    // The cast matters: isalnum is undefined for negative char values. Only letters and digits
    // pass, so a name such as "0/1" is refused here, and a caller's terminal name cannot add a
    // component to the item path.
    for (const char *p = tty; *p != '\0'; ++p)
        if (!isalnum(static_cast<unsigned char>(*p))) return false;
    return true;
}

// name/__TTY__tty/value
uint32_t debug_sysdb_tuple_name_for_condition(uint32_t op, const char *name, const char *tty,
                                              uint32_t type, const void *value, ValueForm *form) {
    // Has to come before the length check, which measures form->text.
    debug_generate_path(type, value, form);
    if (strlen(name) + strlen(tty) + strlen(form->text) + LOCAL_PATH_EXTRA > ITEM_PATH_MAX)
        return DEBUG_ERR_SYSDB;
    char path[ITEM_PATH_MAX + 1];
    snprintf(path, sizeof(path), "%s/%s%s/%s", name, TTY_MARKER, tty, form->text);
    return debug_sysdb_update(op, path, form->item_value, form->data_type, form->length);
}

uint32_t debug_set_condition_add(const char *path, const ValueForm &form) {
    // Taken before debug_sent_conditions_lock and held until return, across the item write.
    // debug_set_condition_delete uses the same order; reversing it in one of them could deadlock
    // the two.
    auto io = dbg::lock(&debug_sent_io_lock, "debug_set_condition_add", __LINE__);
    if (!io) return io.code();
    {
        auto list = dbg::write_lock(&debug_sent_conditions_lock, "debug_set_condition_add", __LINE__);
        if (!list) return list.code();
        if (debug_sent_condition *rec = debug_find_sent_condition(path)) {
            // The item already exists, so only the count grows and sysdb is not called. Two adds
            // of one path write the item once and leave a count of 2; the first delete lowers it
            // to 1 and the second removes the item.
            ++rec->count;
            return DEBUG_OK;
        }
    }
    // The record is allocated before the item is written, so running out of memory cannot leave an
    // item in sysdb that has no record to delete it by.
    auto *rec = dbg::alloc_record<debug_sent_condition>();
    if (rec != nullptr) rec->path = dbg::alloc_strdup(path);
    if (rec == nullptr || rec->path == nullptr) {
        free(rec);
        vo_syslog(LOG_FAIL, "%s: Cannot alloc new item", "debug_set_condition_add");
        return DEBUG_ERR_NOMEM;
    }
    rec->count = 1;
    auto release = [rec]() {
        free(rec->path);
        free(rec);
    };
    uint32_t rc = debug_sysdb_update(DEBUG_OP_ADD, path, form.item_value, form.data_type, form.length);
    if (rc != DEBUG_OK) {
        release();
        return rc;
    }
    auto list = dbg::write_lock(&debug_sent_conditions_lock, "debug_set_condition_add", __LINE__);
    if (!list) {
        release();
        return list.code();
    }
    // Another thread may have written the same item meanwhile: its record
    // counted this add.
    if (debug_insert_sent_condition(path, DEBUG_OP_ADD, rec) != DEBUG_OK) release();
    return DEBUG_OK;
}

uint32_t debug_set_condition_delete(const char *path) {
    auto io = dbg::lock(&debug_sent_io_lock, "debug_set_condition_delete", __LINE__);
    if (!io) return io.code();
    debug_sent_condition *rec = nullptr;
    {
        auto list = dbg::write_lock(&debug_sent_conditions_lock, "debug_set_condition_delete", __LINE__);
        if (!list) return list.code();
        rec = debug_find_sent_condition(path);
        if (rec == nullptr) {
            list.unlock();
            vo_syslog(LOG_FAIL, "%s: Cannot find condition %s to delete", "debug_set_condition_delete",
                      path);
            return DEBUG_ERR_SYSDB;
        }
        if (rec->count >= 2) {
            --rec->count;
            return DEBUG_OK;
        }
        // This was the last add. Unlinking the record now lets the list lock go before the sysdb
        // call; from here the record belongs to this function, which must free it or put it back.
        dbg::list_unlink(&debug_sent_conditions, rec);
    }
    auto release = [rec]() {
        free(rec->path);
        free(rec);
    };
    // The value, type and length are ignored for a remove, hence the null and zeros.
    uint32_t rc = debug_sysdb_update(DEBUG_OP_REMOVE, path, nullptr, 0, 0);
    if (rc == DEBUG_OK) {
        release();
        return DEBUG_OK;
    }
    auto list = dbg::write_lock(&debug_sent_conditions_lock, "debug_set_condition_delete", __LINE__);
    if (!list) {
        release();
        return rc;
    }
    // The delete failed, so the item may still exist. Putting the record back with a count of 1
    // lets a later delete of the same path try again, instead of ending in "Cannot find
    // condition".
    if (debug_insert_sent_condition(path, DEBUG_OP_REMOVE, rec) != DEBUG_OK) {
        // Added again meanwhile: that record stands for the item now.
        list.unlock();
        release();
        return DEBUG_OK;
    }
    rec->count = 1;
    return rc;
}

// One terminal of debug_send_condition.
uint32_t send_one(uint32_t op, const char *name, const char *tty, size_t tty_len, uint32_t type,
                  const void *value, ValueForm *form) {
    // The acquire load pairs with the release store in debug_setup_sender, which writes the first
    // byte last. A non-zero first byte therefore means the whole text is in place, and the plain
    // reads of sender_buf below need no lock.
    if (__atomic_load_n(&sender_buf[0], __ATOMIC_ACQUIRE) == '\0') {
        uint32_t rc = debug_setup_sender();
        if (rc != DEBUG_OK) return rc;
    }
    debug_generate_path(type, value, form);
    if (strlen(name) + strlen(TTY_MARKER) + tty_len + strlen(sender_buf) + strlen(form->text) +
            SENT_PATH_EXTRA >
        ITEM_PATH_MAX)
        return DEBUG_ERR_SYSDB;
    char path[ITEM_PATH_MAX + 1];
    // The length check above guarantees that this is not truncated, so n is the true end of the
    // text. The copy loop has no bound of its own and relies on the same check. The terminal name
    // is not NUL-terminated, which is why it is copied by length; "0/1" becomes "0.1".
    int n = snprintf(path, sizeof(path), "%s/%s", name, TTY_MARKER);
    // "/" separates item components, so a terminal's own slashes become dots.
    for (size_t i = 0; i < tty_len; ++i) path[n++] = tty[i] == '/' ? '.' : tty[i];
    snprintf(path + n, sizeof(path) - static_cast<size_t>(n), "/%s/%s", sender_buf, form->text);
    return op == DEBUG_OP_ADD ? debug_set_condition_add(path, *form) : debug_set_condition_delete(path);
}

}  // namespace

extern "C" {

// The caller must hold debug_sent_conditions_lock, and may use the returned record only while it
// does.
debug_sent_condition *debug_find_sent_condition(const char *path) {
    return dbg::list_find(debug_sent_conditions,
                          [path](debug_sent_condition *s) { return strcmp(s->path, path) == 0; });
}

// Needs debug_sent_conditions_lock held for writing. On DEBUG_OK the list owns rec; on
// DEBUG_INFO_DUPLICATE rec was not linked and the caller still has to free it. A duplicate add is
// counted on the record already present, while a duplicate remove leaves that record's count
// alone.
uint32_t debug_insert_sent_condition(const char *path, uint32_t op, debug_sent_condition *rec) {
    if (debug_sent_condition *present = debug_find_sent_condition(path)) {
        if (op == DEBUG_OP_ADD) ++present->count;
        return DEBUG_INFO_DUPLICATE;
    }
    dbg::list_push(&debug_sent_conditions, rec);
    return DEBUG_OK;
}

uint32_t debug_sysdb_update(uint32_t op, const char *item, const void *value, uint32_t data_type,
                            uint32_t length) {
    if (!debug_sysdb_is_present()) {
        vo_syslog(LOG_FAIL, "%s: Can't connect to sysdb - %s", "debug_sysdb_update",
                  verr_strerror(SYSDB_ERR_ABSENT));
        return DEBUG_ERR_SYSDB;
    }
    char root[VALUE_TEXT_SIZE];
    snprintf(root, sizeof(root), "%s", PUBLISH_ROOT);
    uint64_t conn = 0;
    // The item names passed in are relative to this root.
    uint32_t rc = _sysdb_bind(&conn, root, PUBLISH_BIND_FLAGS);
    if (rc != 0) {
        vo_syslog(LOG_FAIL, "%s: Can't connect to sysdb - %s", "debug_sysdb_update",
                  verr_strerror(rc));
        return DEBUG_ERR_SYSDB;
    }
    if (op == DEBUG_OP_ADD) {
        rc = sysdb_item_set(conn, item, data_type, value, length, PUBLISH_SET_FLAGS);
        if (rc != 0)
            vo_syslog(LOG_FAIL, "%s: sysdb_item_set failed - %s", "debug_sysdb_update",
                      verr_strerror(rc));
    } else {
        rc = sysdb_item_delete(conn, item, PUBLISH_DELETE_FLAGS);
        if (rc != 0)
            vo_syslog(LOG_FAIL, "%s: delete of %s failed - %s\n", "debug_sysdb_update", item,
                      verr_strerror(rc));
    }
    // Reached after success and failure alike, so the connection never outlives the call. Every
    // failure returns DEBUG_ERR_SYSDB; the precise cause appears only in the log.
    debug_sysdb_unbind(conn);
    return rc == 0 ? DEBUG_OK : DEBUG_ERR_SYSDB;
}

uint32_t debug_set_condition_local(uint32_t op, const char *name, debug_condition *cond,
                                   void *value, uint32_t type, const char *tty, uint32_t write) {
    if (name == nullptr || cond == nullptr || value == nullptr ||
        (op != DEBUG_OP_ADD && op != DEBUG_OP_REMOVE))
        return DEBUG_ERR_INVALID_ARG;
    uint32_t rc = DEBUG_OK;
    reginfo *r = debug_find_condition_reginfo(cond, "debug_set_condition_local", &rc);
    if (r == nullptr) return rc;

    ValueForm form;
    rc = form_value(type, value, "debug_set_condition_local", DEBUG_ERR_NOMEM, &form);
    if (rc != DEBUG_OK) return rc;
    // The cell holds what the condition code expects: the text's address for text types, the
    // number itself for the rest. Types other than text and UINT64 are read as four bytes.
    debug_value cell = {};
    if (dbg::cond_type_is_text(type))
        cell.str = static_cast<char *>(value);
    else if (type == DEBUG_TYPE_UINT64)
        memcpy(&cell.u64, value, sizeof(cell.u64));
    else
        memcpy(&cell.u32, value, sizeof(cell.u32));

    if (tty == nullptr)
        tty = DEBUG_DEFAULT_TTY;
    else if (!tty_name_valid(tty))
        return DEBUG_ERR_INVALID_ARG;

    {
        // The registration lock covers only the change to the condition's values and is released
        // before any sysdb call. The item is written only if the local change succeeded.
        auto g = dbg::lock(&r->lock, "debug_set_condition_local", __LINE__);
        if (!g) return g.code();
        rc = op == DEBUG_OP_ADD ? debug_add_condition(cond, tty, &cell, nullptr)
                                : debug_delete_condition(cond, tty, &cell, nullptr);
        if (rc != DEBUG_OK) return rc;
    }
    if (!write) return DEBUG_OK;
    return debug_sysdb_tuple_name_for_condition(op, name, tty, type, value, &form);
}

DEBUG_API uint32_t debug_set_condition_immediate(uint32_t op, const char *name,
                                                 debug_condition *cond, void *value, uint32_t type,
                                                 const char *tty) {
    return debug_set_condition_local(op, name, cond, value, type, tty, 1);
}

DEBUG_API uint32_t debug_set_condition_internal(uint32_t op, const char *name,
                                                debug_condition *cond, void *value, uint32_t type,
                                                const char *tty) {
    return debug_set_condition_local(op, name, cond, value, type, tty, 0);
}

DEBUG_API uint32_t debug_send_condition(uint32_t op, const char *name, void *value, uint32_t type,
                                        ttylist *tl) {
    if (name == nullptr || (op != DEBUG_OP_ADD && op != DEBUG_OP_REMOVE) || debug_list_empty(tl) ||
        value == nullptr)
        return DEBUG_ERR_INVALID_ARG;
    // Built once and reused for all terminals, since only the terminal part of the path differs.
    // No registered condition is looked up or changed here; this call only publishes.
    ValueForm form;
    uint32_t rc = form_value(type, value, "debug_send_condition", DEBUG_ERR_INVALID_ARG, &form);
    if (rc != DEBUG_OK) return rc;

    char *names = debug_tty_names(tl);
    if (names == nullptr) {
        vo_syslog(LOG_FAIL, "%s: Invalid ttylist %x", "debug_send_condition", *tl);
        return DEBUG_ERR_INVALID_ARG;
    }
    const char *p = names;
    while (*p == ' ') ++p;
    // A list of nothing but blanks is an invalid argument, not a success with no terminals.
    if (*p == '\0') {
        free(names);
        return DEBUG_ERR_INVALID_ARG;
    }
    // A failure leaves the terminals before it done.
    while (*p != '\0') {
        // On each pass p stands on the first character of a name. For "con0  vty1" the first pass
        // sends 4 characters from "con0", then skips both blanks to reach "vty1"; trailing blanks
        // end the loop.
        const char *tty = p;
        while (*p != '\0' && *p != ' ') ++p;
        rc = send_one(op, name, tty, static_cast<size_t>(p - tty), type, value, &form);
        if (rc != DEBUG_OK) break;
        while (*p == ' ') ++p;
    }
    free(names);
    return rc;
}

}  // extern "C"
