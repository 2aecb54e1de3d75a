// Local flag setting and publication of flag state.
//
// A process sets or clears its own flags for a terminal the way a
// notification would; the immediate form also writes the flag's state as a
// sysdb item, now when the registration is bound, else later through the
// registration worker (the request keeps its publish mark).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string_view>

#include "converge.h"
#include "alloc.h"
#include "guard.h"
#include "internal.h"
#include "value_types.h"

namespace {

// State item names: the flag name (at most 256 characters) with its leaf
// replaced by the terminal, process and leaf components and the value text.
constexpr size_t ITEM_BUF = 258;
constexpr size_t FLAG_NAME_MAX = 256;
constexpr size_t NUMBER_TEXT = 24;
constexpr size_t DOTTED_TEXT = 16;
constexpr size_t HANDLE_BYTES = dbg::kHandleBytes;

using itemname::kProc;
using itemname::kTty;
constexpr const char *SEP = "/";

constexpr uint32_t ITEM_SET_FLAGS = SYSDB_SET_CREATE | SYSDB_SET_OWNED;  // the process's own state
constexpr uint32_t ITEM_DELETE_FLAGS = SYSDB_DELETE_ONE;

using LocalType = dbg::ValueType;

constexpr const LocalType *local_type(uint32_t type) { return dbg::value_type(type); }

// Appends to a fixed buffer as far as room remains; always terminated.
class ItemName {
public:
    ItemName() { buf_[0] = '\0'; }
    void append(std::string_view s) {
        const size_t room = ITEM_BUF - 1 - len_;
        const size_t n = s.size() < room ? s.size() : room;
        memcpy(buf_ + len_, s.data(), n);
        len_ += n;
        buf_[len_] = '\0';
    }
    void cut(size_t at) {
        if (at < len_) {
            len_ = at;
            buf_[len_] = '\0';
        }
    }
    // Lets a writer fill the rest of the buffer in place.
    char *tail() { return buf_ + len_; }
    size_t room() const { return ITEM_BUF - len_; }
    void grown() { len_ += strnlen(buf_ + len_, ITEM_BUF - len_ - 1); }
    const char *c_str() const { return buf_; }
    size_t size() const { return len_; }

private:
    char buf_[ITEM_BUF];
    size_t len_ = 0;
};

// The item's data for one request.
struct ItemData {
    uint32_t data_type = 0;
    const void *data = nullptr;
    uint32_t length = 0;
    char text[NUMBER_TEXT] = "";
};

// Appends the value text and chooses the item's data.
uint32_t value_form(const debug_request *r, ItemName *name, ItemData *d) {
    switch (r->type) {
    case DEBUG_TYPE_BOOLEAN:
    case DEBUG_TYPE_UINT32:
        snprintf(d->text, sizeof d->text, "%d", static_cast<int32_t>(r->value.u32));
        name->append(d->text);
        *d = {SYSDB_TYPE_UINT32, &r->value.u32, sizeof r->value.u32, ""};
        return DEBUG_OK;
    case DEBUG_TYPE_HANDLE:
        debug_opaque_to_hex_ascii(name->tail(), name->room(), r->value.bytes, HANDLE_BYTES);
        name->grown();
        *d = {SYSDB_TYPE_CLIENT, r->value.bytes, HANDLE_BYTES, ""};
        return DEBUG_OK;
    case DEBUG_TYPE_STRING:
    case DEBUG_TYPE_STRING2:
        if (r->value.str == nullptr) return DEBUG_ERR_INVALID_ARG;
        name->append(r->value.str);
        *d = {SYSDB_TYPE_STRING, r->value.str,
              static_cast<uint32_t>(strlen(r->value.str) + 1), ""};
        return DEBUG_OK;
    case DEBUG_TYPE_UINT64:
        snprintf(d->text, sizeof d->text, "%llu",
                 static_cast<unsigned long long>(r->value.u64));
        name->append(d->text);
        *d = {SYSDB_TYPE_UINT64, &r->value.u64, sizeof r->value.u64, ""};
        return DEBUG_OK;
    case DEBUG_TYPE_IPADDR: {
        d->data_type = SYSDB_TYPE_STRING;
        if (inet_ntoa_r(r->value.u32, d->text, sizeof d->text) == nullptr)
            return DEBUG_ERR_INVALID_ARG;
        name->append(d->text);
        d->data = d->text;
        d->length = static_cast<uint32_t>(strlen(d->text) + 1);
        return DEBUG_OK;
    }
    default:
        return DEBUG_ERR_TYPE;
    }
}

// The state item of r: its name relative to the bind path, and its data
// (which may point into r).
uint32_t state_item(const char *flag_name, const debug_request *r, ItemName *out, ItemData *d) {
    debug_fill_identity();
    ItemName &item = *out;
    const std::string_view flag(flag_name, strnlen(flag_name, FLAG_NAME_MAX));
    item.append(flag);
    const size_t slash = flag.rfind('/');
    const size_t leaf_at = slash == std::string_view::npos ? 0 : slash + 1;

    ttylist bit = r->tty_bit;
    char *names = debug_tty_names(&bit);
    if (names == nullptr) return DEBUG_ERR_SYSDB;
    char *leaf = dbg::alloc_strndup(flag_name + leaf_at, flag.size() - leaf_at);
    if (leaf == nullptr) {
        free(names);
        return DEBUG_ERR_NOMEM;
    }

    char pid[NUMBER_TEXT];
    snprintf(pid, sizeof pid, "%d", static_cast<int>(debug_pid));
    item.cut(leaf_at);
    for (std::string_view piece : {std::string_view(kTty), std::string_view(names),
                                   std::string_view(SEP), std::string_view(kProc),
                                   std::string_view(pid), std::string_view(SEP),
                                   std::string_view(leaf), std::string_view(SEP)})
        item.append(piece);
    free(leaf);
    free(names);

    return value_form(r, &item, d);
}

}  // namespace

extern "C" {

uint32_t debug_publish_request(uint64_t conn, const char *flag_name, uint32_t op,
                               debug_request *r) {
    if (flag_name == nullptr || r == nullptr) return DEBUG_ERR_INVALID_ARG;
    if (op != DEBUG_OP_ADD && op != DEBUG_OP_REMOVE) return DEBUG_ERR_INVALID_ARG;
    ItemName item;
    ItemData d;
    uint32_t rc = state_item(flag_name, r, &item, &d);
    if (rc != DEBUG_OK) return rc;
    if (op == DEBUG_OP_ADD)
        return sysdb_item_set(conn, item.c_str(), d.data_type, d.data, d.length, ITEM_SET_FLAGS);
    return sysdb_item_delete(conn, item.c_str(), ITEM_DELETE_FLAGS);
}

uint32_t debug_set_flag_local(debug_event *ev, uint32_t op, void *value, uint32_t type,
                              const char *tty, debug_request_callback cb, uint32_t immediate) {
    if (ev == nullptr) return DEBUG_ERR_INVALID_ARG;
    uint32_t event = 0;
    if (op == DEBUG_OP_ADD)
        event = SYSDB_EVENT_CHANGED;
    else if (op == DEBUG_OP_REMOVE)
        event = SYSDB_EVENT_DELETED;
    else
        return DEBUG_ERR_INVALID_ARG;

    const LocalType *lt = local_type(type);
    if (lt == nullptr) return DEBUG_ERR_INVALID_ARG;
    // The terminal (as far as it is kept) goes into item names: it may hold
    // no marker.
    if (tty != nullptr &&
        !itemname::held_marker({tty, strnlen(tty, sizeof(debug_request::tty) - 1)}).empty())
        return DEBUG_ERR_INVALID_ARG;
    // A boolean is on whatever the caller pointed at; other types need a value.
    uint32_t one = 1;
    char dotted[DOTTED_TEXT];
    if (type == DEBUG_TYPE_BOOLEAN) {
        value = &one;
    } else if (value == nullptr) {
        return DEBUG_ERR_INVALID_ARG;
    } else if (type == DEBUG_TYPE_IPADDR) {
        uint32_t addr;
        memcpy(&addr, value, sizeof addr);
        if (inet_ntoa_r(addr, dotted, sizeof dotted) == nullptr) return DEBUG_ERR_INVALID_ARG;
        value = dotted;
    }

    char *name = dbg::alloc_strndup(tty != nullptr ? tty : DEBUG_DEFAULT_TTY,
                                    sizeof(debug_request::tty) - 1);
    if (name == nullptr) return DEBUG_ERR_NOMEM;
    debug_request *r = nullptr;
    uint32_t rc = debug_create_request(ev, &r, name, event, lt->sysdb_type, value, value);
    free(name);
    if (rc != DEBUG_OK) return rc;
    r->publish = immediate;
    dbg::note_local_request(r, immediate == 1);

    reginfo *reg = ev->reginfo;
    if (reg == nullptr) return debug_process_request(op, ev, r, cb);

    // The immediate form writes the state now. An addition that is then
    // refused or fails is taken out again, so that the sysdb never shows a
    // setting the process does not hold; a write that fails leaves the mark
    // for the registration worker.
    uint64_t conn = 0;
    if (immediate == 1) {
        auto guard = dbg::lock(&reg->lock, "debug_set_flag_local", __LINE__);
        if (guard) conn = reg->connid;
    }
    ItemName item;
    bool written = false;
    if (conn != 0) {
        ItemData d;
        if (state_item(ev->name, r, &item, &d) == DEBUG_OK) {
            if (op == DEBUG_OP_ADD)
                written = sysdb_item_set(conn, item.c_str(), d.data_type, d.data, d.length,
                                         ITEM_SET_FLAGS) == PLAT_OK;
            else
                (void)sysdb_item_delete(conn, item.c_str(), ITEM_DELETE_FLAGS);
        }
    }

    uint32_t result;
    {
        auto guard = dbg::lock(&reg->lock, "debug_set_flag_local", __LINE__);
        if (!guard) {
            debug_free_request(r);
            result = guard.code();
        } else {
            result = debug_process_request(op, ev, r, cb);
        }
    }
    if (written && result != DEBUG_OK && result != DEBUG_INFO_DUPLICATE)
        (void)sysdb_item_delete(conn, item.c_str(), ITEM_DELETE_FLAGS);
    return result;
}

DEBUG_API uint32_t debug_set_flag_internal(debug_event *ev, uint32_t op, void *value,
                                           uint32_t type, const char *tty,
                                           debug_request_callback cb) {
    return debug_set_flag_local(ev, op, value, type, tty, cb, 0);
}

DEBUG_API uint32_t debug_set_flag_immediate(debug_event *ev, uint32_t op, void *value,
                                            uint32_t type, const char *tty,
                                            debug_request_callback cb) {
    return debug_set_flag_local(ev, op, value, type, tty, cb, 1);
}

DEBUG_API uint32_t debug_set_generic(uint32_t op, const char *tty) {
    uint32_t on = 1;
    return debug_set_flag_local(&debug_generic_event, op, &on, DEBUG_TYPE_BOOLEAN, tty, nullptr,
                                1);
}

}  // extern "C"
