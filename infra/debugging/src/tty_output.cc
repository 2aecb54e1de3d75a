// Terminal output: debug text for a ttylist goes to the platform's system
// log, one message per group of terminal names.
//
// The print road allocates nothing: groups, record and formatted text live on
// the stack. The terminal table is read without a lock, inside a read-side
// section (rcu.h); the groups are copied out and the section has ended
// before any log call runs.
#include <alloca.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "alloc.h"
#include "guard.h"
#include "internal.h"
#include "list.h"
#include "rcu.h"

namespace {

// A terminal group holds at most this many characters of names.
constexpr size_t TTY_GROUP_CHARS = 32;
constexpr size_t TTY_GROUP_SIZE = TTY_GROUP_CHARS + 1;
// One bit per terminal: never more terminals, so never more groups.
constexpr size_t MAX_TTYS = 32;
// Room per known terminal in debug_tty_names.
constexpr size_t TTY_NAME_ROOM = 33;

constexpr int TTY_SEVERITY = 7;
constexpr const char *TTY_TAG = "DEBUGGING";
constexpr size_t TTY_TAG_BOUND = 9;

// The system-log road formats into (format length + this) bytes.
constexpr size_t RSYSLOG_EXTRA = 300;
// Upper bound of that buffer, so that an absurdly long format cannot exhaust
// the stack of the printing thread.
constexpr size_t RSYSLOG_TEXT_MAX = 8192;

static_assert(sizeof(syslog_record) == SYSLOG_RECORD_SIZE, "evsyslog record layout");
static_assert(offsetof(syslog_record, tag) == 48, "evsyslog record layout");
static_assert(offsetof(syslog_record, severity) == 116, "evsyslog record layout");
static_assert(offsetof(syslog_record, ttys) == 164, "evsyslog record layout");
static_assert(sizeof(syslog_record::ttys) >= TTY_GROUP_SIZE, "evsyslog record layout");

struct TtyGroups {
    char names[MAX_TTYS][TTY_GROUP_SIZE];
    size_t count = 0;
};

// Splits the selected terminals, in table order, into groups of at most 32
// characters. A name longer than that ends the walk: it and every terminal
// after it get nothing.
void collect_groups(ttylist selected, TtyGroups *out) {
    dbg::ReadSection section;
    char *group = nullptr;
    size_t used = 0;
    dbg::list_walk(
        dbg::head_load(&known_ttys),
        [&](known_tty *t) {
            if ((t->bit & selected) == 0) return true;
            const char *name = t->name != nullptr ? t->name : "";
            size_t n = strnlen(name, TTY_GROUP_CHARS + 1);
            if (n > TTY_GROUP_CHARS) return false;
            if (group != nullptr && used + 1 + n > TTY_GROUP_CHARS) group = nullptr;
            if (group == nullptr) {
                if (out->count == MAX_TTYS) return false;
                group = out->names[out->count++];
                group[0] = '\0';
                used = 0;
            }
            if (used != 0) group[used++] = ' ';
            memcpy(group + used, name, n);
            used += n;
            group[used] = '\0';
            return true;
        },
        MAX_TTYS);
}

void emit_group(const char *group, debug_event *ev, const char *fmt, va_list ap) {
    if (ev != nullptr && (ev->flags & DEBUG_FLAG_SYSLOG) != 0) {
        size_t size = strlen(fmt) + RSYSLOG_EXTRA;
        if (size > RSYSLOG_TEXT_MAX) size = RSYSLOG_TEXT_MAX;
        char *text = static_cast<char *>(alloca(size));
        vsnprintf(text, size, fmt, ap);
        rsyslog(static_cast<int>(static_cast<uint32_t>(ev->syslog_level)), text);
        return;
    }
    syslog_record record;
    memset(&record, 0, sizeof record);
    record.severity = TTY_SEVERITY;
    sstrncpy(record.ttys, group, TTY_GROUP_SIZE);
    sstrncpy(record.tag, TTY_TAG, TTY_TAG_BOUND);
    evsyslog(&record, fmt, ap);
}

}  // namespace

extern "C" {

DEBUG_API void debug_tty_vprintf_v2(ttylist *tl, debug_event *ev, const char *fmt, va_list ap) {
    if (fmt == nullptr) {
        vo_syslog(LOG_FAIL, "%s : NULL format not allowed\n", "debug_tty_vprintf_v2");
        return;
    }
    // An empty set selects nobody: spare the table walk.
    if (tl == nullptr || *tl == 0 || dbg::head_load(&known_ttys) == nullptr) return;

    TtyGroups groups;
    collect_groups(*tl, &groups);
    if (groups.count == 0) return;
    // Every group but the last gets its own copy of the arguments.
    for (size_t i = 0; i + 1 < groups.count; ++i) {
        va_list copy;
        va_copy(copy, ap);
        emit_group(groups.names[i], ev, fmt, copy);
        va_end(copy);
    }
    emit_group(groups.names[groups.count - 1], ev, fmt, ap);
}

DEBUG_API void debug_tty_vprintf(ttylist *tl, const char *fmt, va_list ap) {
    debug_tty_vprintf_v2(tl, nullptr, fmt, ap);
}

DEBUG_API void debug_ttyprintf(ttylist *tl, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    debug_tty_vprintf(tl, fmt, ap);
    va_end(ap);
}

DEBUG_API char *debug_tty_names(ttylist *tl) {
    if (tl == nullptr || dbg::head_load(&known_ttys) == nullptr) return nullptr;
    const ttylist selected = *tl;
    char *text = nullptr;
    size_t size = 0;
    {
        dbg::ReadSection section;
        // The entries are counted and then named in one section. Terminals
        // added meanwhile go to the tail: naming at most as many entries as
        // were counted keeps every name whole in the room allocated for them.
        known_tty *head = dbg::head_load(&known_ttys);
        size_t count = 0;
        dbg::list_walk(head, [&](known_tty *) { return ++count < MAX_TTYS; });
        if (head == nullptr || count == 0) return nullptr;
        size = count * TTY_NAME_ROOM;
        text = static_cast<char *>(dbg::alloc_bytes(size));
        if (text == nullptr) return nullptr;
        text[0] = '\0';
        dbg::list_walk(
            head,
            [&](known_tty *t) {
                if ((t->bit & selected) != 0) {
                    sstrncat(text, t->name, size);
                    sstrncat(text, " ", size);
                }
                return true;
            },
            count);
    }
    size_t len = strlen(text);
    if (len == 0) {
        free(text);
        return nullptr;
    }
    if (text[len - 1] == ' ') text[--len] = '\0';
    // Shrinking may fail; the larger buffer is still a valid answer.
    if (void *shrunk = dbg::alloc_resize(text, len + 1)) text = static_cast<char *>(shrunk);
    return text;
}

DEBUG_API void debug_opaque_to_hex_ascii(char *dst, size_t size, const uint8_t *src,
                                         size_t count) {
    if (dst == nullptr || size == 0) return;
    if (count == 0 || src == nullptr) {
        dst[0] = '\0';
        return;
    }
    // Two upper-case digits per byte, cut to what fits before the NUL (the
    // last byte may keep only its first digit).
    constexpr char digits[] = "0123456789ABCDEF";
    size_t room = size - 1;
    size_t out = 0;
    for (size_t i = 0; i < count && out < room; ++i) {
        dst[out++] = digits[src[i] >> 4];
        if (out < room) dst[out++] = digits[src[i] & 0xf];
    }
    dst[out] = '\0';
}

}  // extern "C"
