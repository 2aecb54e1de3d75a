// Tuple names: the sysdb item names that carry an operator's setting.
//
// A name holds, besides its optional leading keywords, the marker fields of
// terminal, rack, process and job (item_names.h) anywhere among the flag
// path's components, and the value as its last component. Names come from
// operators, so nothing here trusts their length: short names are worked on
// in a stack buffer, long ones in a heap copy.
#include <stdlib.h>
#include <string.h>

#include <string_view>

#include "alloc.h"
#include "internal.h"

namespace {

using namespace std::string_view_literals;

constexpr std::string_view KW_DEBUG = "debug"sv;
constexpr std::string_view KW_NODE_DIR = "node/"sv;
constexpr std::string_view KW_LR = "LR"sv;
constexpr std::string_view KW_ADMIN = "ADMIN"sv;
constexpr std::string_view KW_ALL = "ALL"sv;
constexpr std::string_view KW_NODE = "NODE"sv;
constexpr std::string_view KW_UNDEBUG_ALL = "undebug_all"sv;
constexpr std::string_view KW_CONDITION_DIR = "condition/"sv;
constexpr char SEP = '/';

using itemname::kJid;
using itemname::kProc;
using itemname::kRack;
using itemname::kTty;

// Names up to this length are parsed without an allocation.
constexpr size_t STACK_COPY = 512;

constexpr uint32_t U32_MAX = 0xffffffffu;
constexpr uint32_t DECIMAL = 10;

void skip_separator(std::string_view *s) {
    if (!s->empty() && s->front() == SEP) s->remove_prefix(1);
}

// Moves to the next separator (the position then stands on it); false when
// there is none.
bool to_next_separator(std::string_view *s) {
    const size_t at = s->find(SEP);
    if (at == std::string_view::npos) return false;
    s->remove_prefix(at);
    return true;
}

// Leading decimal digits; a number too large for 32 bits saturates.
uint32_t leading_decimal(const char *text) {
    uint64_t v = 0;
    for (const char *p = text; *p >= '0' && *p <= '9'; ++p) {
        v = v * DECIMAL + static_cast<uint64_t>(*p - '0');
        if (v > U32_MAX) return U32_MAX;
    }
    return static_cast<uint32_t>(v);
}

// Working copy of the name's remainder: on the stack when it fits.
class WorkCopy {
public:
    WorkCopy() = default;
    WorkCopy(const WorkCopy &) = delete;
    WorkCopy &operator=(const WorkCopy &) = delete;
    ~WorkCopy() {
        if (heap_ != nullptr) free(heap_);
    }

    char *take(std::string_view s) {
        char *dst = stack_;
        if (s.size() >= sizeof stack_) {
            heap_ = static_cast<char *>(dbg::alloc_bytes(s.size() + 1));
            if (heap_ == nullptr) return nullptr;
            dst = heap_;
        }
        memcpy(dst, s.data(), s.size());
        dst[s.size()] = '\0';
        return dst;
    }

private:
    char stack_[STACK_COPY];
    char *heap_ = nullptr;
};

}  // namespace

extern "C" {

uint32_t debug_parse_tuple_field(char *work, const char *marker, char *out, uint32_t size,
                                 int *found) {
    if (found != nullptr) *found = 0;
    if (work == nullptr || marker == nullptr || *marker == '\0' || out == nullptr ||
        found == nullptr)
        return DEBUG_ERR_INVALID_ARG;

    char *at = strstr(work, marker);
    if (at == nullptr) return DEBUG_OK;
    *found = 1;

    char *value = at + strlen(marker);
    char *end = strchr(value, SEP);
    const size_t len = end != nullptr ? static_cast<size_t>(end - value) : strlen(value);
    if (len + 1 > size) return DEBUG_ERR_INVALID_ARG;
    memcpy(out, value, len);
    out[len] = '\0';

    // Marker, value and their separator leave the working string.
    if (end != nullptr) {
        char *rest = end + 1;
        memmove(at, rest, strlen(rest) + 1);
    } else {
        *at = '\0';
    }
    return DEBUG_OK;
}

uint32_t debug_parse_tuple(const char *item, debug_tuple *out) {
    if (out == nullptr) return DEBUG_ERR_INVALID_ARG;
    out->job_id = 0;
    out->rate = 0;
    out->tty[0] = out->rack[0] = out->flag[0] = out->proc[0] = '\0';
    if (item == nullptr) return DEBUG_ERR_INVALID_ARG;

    std::string_view s(item);
    if (s.starts_with(KW_DEBUG)) s.remove_prefix(KW_DEBUG.size());
    skip_separator(&s);
    if (s.starts_with(KW_NODE_DIR)) s.remove_prefix(KW_NODE_DIR.size());
    skip_separator(&s);
    if ((s.starts_with(KW_LR) || s.starts_with(KW_ADMIN)) && !to_next_separator(&s))
        return DEBUG_ERR_SYSDB;
    // After a plane keyword the position stands on "/", so these are taken
    // only when no plane came first.
    if ((s.starts_with(KW_ALL) || s.starts_with(KW_NODE) || s.starts_with(KW_UNDEBUG_ALL)) &&
        !to_next_separator(&s))
        return DEBUG_ERR_SYSDB;
    skip_separator(&s);
    if (s.starts_with(KW_CONDITION_DIR)) s.remove_prefix(KW_CONDITION_DIR.size());
    skip_separator(&s);

    WorkCopy copy;
    char *work = copy.take(s);
    if (work == nullptr) {
        vo_syslog(LOG_NOMEM, "%s: Cannot alloc %d bytes for tuple name", "debug_parse_tuple",
                  static_cast<int>(s.size() + 1));
        return DEBUG_ERR_NOMEM;
    }

    // The value is the last component; it is not needed here.
    char *last = strrchr(work, SEP);
    if (last == nullptr) return DEBUG_ERR_SYSDB;
    *last = '\0';

    int found = 0;
    uint32_t rc = debug_parse_tuple_field(work, kTty, out->tty, sizeof out->tty, &found);
    if (rc != DEBUG_OK) return rc;
    if (!found) return DEBUG_ERR_SYSDB;
    // A terminal is named without markers, as every other part is.
    if (!itemname::held_marker(out->tty).empty()) return DEBUG_ERR_SYSDB;
    rc = debug_parse_tuple_field(work, kRack, out->rack, sizeof out->rack, &found);
    if (rc != DEBUG_OK) return rc;
    if (!found) return DEBUG_ERR_SYSDB;
    rc = debug_parse_tuple_field(work, kProc, out->proc, sizeof out->proc, &found);
    if (rc != DEBUG_OK) return rc;
    char jid[itemname::kJidBuf] = "";
    rc = debug_parse_tuple_field(work, kJid, jid, sizeof jid, &found);
    if (rc != DEBUG_OK) return rc;
    if (found) out->job_id = leading_decimal(jid);
    char rate[itemname::kJidBuf] = "";
    rc = debug_parse_tuple_field(work, itemname::kRate, rate, sizeof rate, &found);
    if (rc != DEBUG_OK) return rc;
    if (found) {
        out->rate = leading_decimal(rate);
        // The limit stands last, before the value: its separator goes with it.
        const size_t end = strlen(work);
        if (end > 0 && work[end - 1] == SEP) work[end - 1] = '\0';
    }

    const size_t len = strlen(work);
    if (len >= sizeof out->flag) return DEBUG_ERR_SYSDB;
    memcpy(out->flag, work, len + 1);
    return DEBUG_OK;
}

}  // extern "C"
