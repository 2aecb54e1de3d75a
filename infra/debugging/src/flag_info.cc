// flag_info: one flag setting as one line of text,
//   "<version> <action> <flag name> <terminal> <type> <value>",
// written from a request and read back into one.
//
// The reader never trusts the text: it stops at the terminator it writes at
// length - 1, walks fields as views into the caller's buffer, and terminates a
// field in place only for the one conversion call that needs a C string,
// putting the byte back at once, so that messages can quote the text whole.
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string_view>

#include "alloc.h"
#include "guard.h"
#include "internal.h"
#include "list.h"
#include "value_types.h"

namespace {

constexpr const char *GET_FN = "debug_get_flag_info";
constexpr const char *SET_FN = "debug_set_flag_info";

constexpr uint32_t FLAG_INFO_VERSION = 1;
constexpr int32_t ACTION_ADD = static_cast<int32_t>(DEBUG_OP_ADD);
constexpr int32_t ACTION_REMOVE = static_cast<int32_t>(DEBUG_OP_REMOVE);
constexpr char SEPARATOR = ' ';

// A terminal field may be this long; the request keeps one character less.
constexpr size_t TTY_FIELD_MAX = 32;
constexpr size_t TTY_KEPT = sizeof(debug_request::tty) - 1;
// Value text written by debug_get_flag_info: at most 255 characters.
constexpr size_t VALUE_TEXT_SIZE = 256;
constexpr size_t NUMBER_TEXT_SIZE = 16;
// An address text from inet_ntoa_r fits in 16 bytes.
constexpr uint32_t REFUSED_ADDR = 0xffffffffu;
constexpr size_t HANDLE_BYTES = dbg::kHandleBytes;
constexpr int HEX_BASE = 16;

// The fields in their order, with the names their "missing" message uses.
enum class Field { version, action, flag_name, ttyname, type, value };
constexpr const char *FIELD_NAMES[] = {"version", "action", "flag name",
                                       "ttyname", "type",   "value"};

// One field of the caller's buffer.
struct Span {
    char *begin = nullptr;
    size_t len = 0;
    std::string_view view() const { return {begin, len}; }
    int width() const { return static_cast<int>(len); }
};

// Fields separated by runs of spaces; other white space belongs to a field.
class FieldReader {
public:
    explicit FieldReader(char *text) : pos_(text), end_(text + strlen(text)) {}

    bool next(Span *out) {
        while (pos_ != end_ && *pos_ == SEPARATOR) ++pos_;
        if (pos_ == end_) return false;
        char *start = pos_;
        while (pos_ != end_ && *pos_ != SEPARATOR) ++pos_;
        out->begin = start;
        out->len = static_cast<size_t>(pos_ - start);
        return true;
    }

private:
    char *pos_;
    char *end_;
};

// Terminates a field in place for one C-string call and puts the byte back.
// The byte after a field is a separator or the buffer's terminator.
class Terminated {
public:
    explicit Terminated(const Span &f) : at_(f.begin + f.len), saved_(*at_), begin_(f.begin) {
        *at_ = '\0';
    }
    ~Terminated() { *at_ = saved_; }
    Terminated(const Terminated &) = delete;
    Terminated &operator=(const Terminated &) = delete;
    const char *c_str() const { return begin_; }

private:
    char *at_;
    char saved_;
    const char *begin_;
};

bool parse_field_u32(const Span &f, uint32_t *out) {
    Terminated t(f);
    return debug_parse_u32(t.c_str(), out) == DEBUG_OK;
}

uint32_t missing_field(Field field, const char *text) {
    vo_syslog(LOG_FAIL, "%s: Incorrect flag_info format '%s' - No '%s'", SET_FN, text,
              FIELD_NAMES[static_cast<int>(field)]);
    return DEBUG_ERR_INVALID_ARG;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Byte i of a handle comes from characters 2i and 2i + 1 of the field, read
// as hexadecimal; a character that is no digit ends its pair, and a pair past
// the end of the field gives 0.
void parse_handle(const Span &f, uint8_t bytes[HANDLE_BYTES]) {
    for (size_t i = 0; i < HANDLE_BYTES; ++i) {
        unsigned v = 0;
        for (size_t k = 2 * i; k < 2 * i + 2 && k < f.len; ++k) {
            int d = hex_digit(f.begin[k]);
            if (d < 0) break;
            v = v * HEX_BASE + static_cast<unsigned>(d);
        }
        bytes[i] = static_cast<uint8_t>(v);
    }
}

// Frees a request under construction unless it was handed on.
class RequestOwner {
public:
    explicit RequestOwner(debug_request *r) : r_(r) {}
    ~RequestOwner() {
        if (r_ != nullptr) debug_free_request(r_);
    }
    RequestOwner(const RequestOwner &) = delete;
    RequestOwner &operator=(const RequestOwner &) = delete;
    debug_request *get() const { return r_; }
    debug_request *release() {
        debug_request *r = r_;
        r_ = nullptr;
        return r;
    }

private:
    debug_request *r_;
};

// Reads the value field into r by r->type.
uint32_t read_value(debug_request *r, const Span &f, const char *text) {
    switch (r->type) {
    case DEBUG_TYPE_BOOLEAN:
    case DEBUG_TYPE_UINT32:
        if (!parse_field_u32(f, &r->value.u32)) {
            vo_syslog(LOG_FAIL, "%s: Invalid value %.*s in flag_info '%s'", SET_FN, f.width(),
                      f.begin, text);
            return DEBUG_ERR_INVALID_ARG;
        }
        return DEBUG_OK;
    case DEBUG_TYPE_HANDLE:
        parse_handle(f, r->value.bytes);
        return DEBUG_OK;
    case DEBUG_TYPE_STRING:
    case DEBUG_TYPE_STRING2:
        r->value.str = dbg::alloc_strndup(f.begin, f.len);
        if (r->value.str == nullptr) {
            vo_syslog(LOG_NOMEM, "%s: Failed to alloc value buffer for %.*s", SET_FN, f.width(),
                      f.begin);
            return DEBUG_ERR_NOMEM;
        }
        return DEBUG_OK;
    case DEBUG_TYPE_UINT64: {
        bool whole;
        {
            Terminated t(f);
            char *end = nullptr;
            r->value.u64 = debug_VELTO_STRTOU32l(t.c_str(), &end, 0);
            whole = end != t.c_str() && *end == '\0';
        }
        if (!whole) {
            vo_syslog(LOG_FAIL, "%s: Invalid value %.*s in flag_info '%s'", SET_FN, f.width(),
                      f.begin, text);
            return DEBUG_ERR_INVALID_ARG;
        }
        return DEBUG_OK;
    }
    case DEBUG_TYPE_IPADDR: {
        {
            Terminated t(f);
            r->value.u32 = vo_inet_addr(t.c_str());
        }
        if (r->value.u32 == REFUSED_ADDR) {
            vo_syslog(LOG_FAIL, "%s: Invalid IP value %.*s in flag_info '%s'", SET_FN, f.width(),
                      f.begin, text);
            return DEBUG_ERR_SYSDB;
        }
        return DEBUG_OK;
    }
    default:
        vo_syslog(LOG_FAIL, "%s: Invalid type 0x%x in flag_info '%s'", SET_FN, r->type, text);
        return DEBUG_ERR_INVALID_ARG;
    }
}

// Writes the value of r as flag_info text; false for a type without a form.
bool write_value(const debug_request *r, char (&out)[VALUE_TEXT_SIZE]) {
    return dbg::value_text(r->type, r->value, out, sizeof out);
}

bool known_type(uint32_t type) { return dbg::value_type(type) != nullptr; }

}  // namespace

extern "C" {

DEBUG_API uint32_t debug_get_flag_info(int32_t action, debug_event *ev, debug_request *r,
                                       char **text, uint64_t *size) {
    if ((action != ACTION_ADD && action != ACTION_REMOVE) || ev == nullptr || r == nullptr ||
        text == nullptr || size == nullptr || ev->name == nullptr)
        return DEBUG_ERR_INVALID_ARG;

    char action_text[NUMBER_TEXT_SIZE];
    char type_text[NUMBER_TEXT_SIZE];
    char value_text[VALUE_TEXT_SIZE];
    snprintf(action_text, sizeof action_text, "%u", static_cast<uint32_t>(action));
    snprintf(type_text, sizeof type_text, "%u", r->type);
    if (!known_type(r->type)) {
        vo_syslog(LOG_FAIL, "%s: Invalid type %x in debug request %p\n", GET_FN, r->type,
                  static_cast<void *>(r));
        return DEBUG_ERR_INVALID_ARG;
    }
    if (!write_value(r, value_text)) {
        vo_syslog(LOG_FAIL, "%s: Cannot write address %x of debug request %p\n", GET_FN,
                  r->value.u32, static_cast<void *>(r));
        return DEBUG_ERR_INVALID_ARG;
    }

    // The request's terminal is a fixed field; never read past it.
    const size_t tty_len = strnlen(r->tty, sizeof r->tty);
    const size_t total = 1 + strlen(action_text) + 5 + strlen(ev->name) + tty_len +
                         strlen(type_text) + strlen(value_text) + 1;
    char *out = static_cast<char *>(dbg::alloc_zeroed(total));
    if (out == nullptr) {
        vo_syslog(LOG_CORRUPT, "%s: Failed to alloc %d bytes\n", GET_FN, static_cast<int>(total));
        return DEBUG_ERR_NOMEM;
    }
    snprintf(out, total, "%u %s %s %.*s %s %s", FLAG_INFO_VERSION, action_text, ev->name,
             static_cast<int>(tty_len), r->tty, type_text, value_text);
    *text = out;
    *size = total;
    return DEBUG_OK;
}

DEBUG_API uint32_t debug_set_flag_info(debug_event *first, char *text, uint64_t length,
                                       debug_request_callback cb) {
    if (first == nullptr || text == nullptr || length == 0) return DEBUG_ERR_INVALID_ARG;
    text[length - 1] = '\0';

    FieldReader fields(text);
    Span f;

    if (!fields.next(&f)) return missing_field(Field::version, text);
    uint32_t version = 0;
    if (!parse_field_u32(f, &version)) {
        vo_syslog(LOG_FAIL, "%s: Invalid version specifier %.*s in flag_info '%s'", SET_FN,
                  f.width(), f.begin, text);
        return DEBUG_ERR_INVALID_ARG;
    }
    if (version != FLAG_INFO_VERSION) {
        vo_syslog(LOG_FAIL, "%s: Unexpected version %u in flag_info '%s'", SET_FN, version, text);
        return DEBUG_ERR_INVALID_ARG;
    }

    if (!fields.next(&f)) return missing_field(Field::action, text);
    uint32_t action = 0;
    if (!parse_field_u32(f, &action)) {
        vo_syslog(LOG_FAIL, "%s: Invalid action specifier %.*s in flag_info '%s'", SET_FN,
                  f.width(), f.begin, text);
        return DEBUG_ERR_INVALID_ARG;
    }

    if (!fields.next(&f)) return missing_field(Field::flag_name, text);
    const std::string_view flag = f.view();
    debug_event *ev = dbg::list_find(
        first, [&](debug_event *e) { return e->name != nullptr && flag == e->name; });
    if (ev == nullptr) {
        vo_syslog(LOG_FAIL, "%s: Invalid keyword %.*s from flag_info '%s'", SET_FN, f.width(),
                  f.begin, text);
        return DEBUG_ERR_INVALID_ARG;
    }

    if (!fields.next(&f)) return missing_field(Field::ttyname, text);
    if (f.len > TTY_FIELD_MAX) {
        vo_syslog(LOG_FAIL, "%s: ttyname %.*s too long in flag_info '%s'", SET_FN, f.width(),
                  f.begin, text);
        return DEBUG_ERR_INVALID_ARG;
    }
    // The terminal, as far as a request keeps it, goes into item names: as in
    // every other name, no marker may stand in it.
    if (const std::string_view m = itemname::held_marker(f.view().substr(0, TTY_KEPT)); !m.empty()) {
        vo_syslog(LOG_FAIL, "%s: ttyname %.*s holds the marker %.*s in flag_info '%s'", SET_FN,
                  f.width(), f.begin, static_cast<int>(m.size()), m.data(), text);
        return DEBUG_ERR_INVALID_ARG;
    }

    auto *fresh = dbg::alloc_record<debug_request>();
    if (fresh == nullptr) {
        vo_syslog(LOG_NOMEM, "%s: failed to malloc request %m", SET_FN);
        return DEBUG_ERR_NOMEM;
    }
    const size_t kept = f.len < TTY_KEPT ? f.len : TTY_KEPT;
    memcpy(fresh->tty, f.begin, kept);
    fresh->tty[kept] = '\0';
    uint32_t rc = debug_find_assign_tty_flag(fresh->tty, &fresh->tty_bit);
    if (rc != DEBUG_OK) {
        // No bit is held yet, so there is nothing to give back.
        free(fresh);
        return rc;
    }
    // From here on every failure gives the request and its bit back.
    RequestOwner req(fresh);

    if (!fields.next(&f)) return missing_field(Field::type, text);
    if (!parse_field_u32(f, &req.get()->type)) {
        vo_syslog(LOG_FAIL, "%s: Invalid type %.*s in flag_info '%s'", SET_FN, f.width(), f.begin,
                  text);
        return DEBUG_ERR_INVALID_ARG;
    }
    if ((req.get()->type & ev->flags) == 0) {
        vo_syslog(LOG_FAIL, "%s: type 0x%x invalid for flag %s with type 0x%x", SET_FN,
                  req.get()->type, ev->name, ev->flags);
        return DEBUG_ERR_INVALID_ARG;
    }

    if (!fields.next(&f)) return missing_field(Field::value, text);
    rc = read_value(req.get(), f, text);
    if (rc != DEBUG_OK) return rc;

    // debug_process_request consumes the request whatever it answers.
    if (ev->reginfo != nullptr) {
        auto guard = dbg::lock(&ev->reginfo->lock, SET_FN, __LINE__);
        if (!guard) return guard.code();
        return debug_process_request(action, ev, req.release(), cb);
    }
    return debug_process_request(action, ev, req.release(), cb);
}

DEBUG_API uint64_t debug_VELTO_STRTOU32l(const char *text, char **end, int32_t base) {
    // The end pointer is the caller's to write through, as with strtoul.
    if (end != nullptr) *end = const_cast<char *>(text);
    if (text == nullptr) return 0;
    const char *p = text;
    const bool hex_prefix = p[0] == '0' && (p[1] == 'x' || p[1] == 'X');
    if (base == 0) {
        if (p[0] != '0')
            base = 10;
        else if (hex_prefix)
            base = HEX_BASE;
        else
            base = 8;  // the leading 0 is itself a digit
        if (hex_prefix) p += 2;
    } else if (base == HEX_BASE && hex_prefix) {
        p += 2;
    }
    const char *digits = p;
    uint64_t value = 0;
    for (;; ++p) {
        const int d = hex_digit(*p);
        if (d < 0 || d >= base) break;
        value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    }
    if (end != nullptr && p != digits) *end = const_cast<char *>(p);
    return value;
}

uint32_t debug_parse_u32(const char *text, uint32_t *out) {
    if (text == nullptr || out == nullptr) return DEBUG_ERR_INVALID_ARG;
    char *end = nullptr;
    const unsigned long v = strtoul(text, &end, 0);
    if (end == text || *end != '\0') return DEBUG_ERR_INVALID_ARG;
    *out = static_cast<uint32_t>(v);
    return DEBUG_OK;
}

}  // extern "C"
