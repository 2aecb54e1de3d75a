// Item names, patterns and values: pure functions shared by the client and
// the backends (inline, so that tests compile them directly).
#ifndef PLATFORM_SRC_SYSDB_NAMES_H
#define PLATFORM_SRC_SYSDB_NAMES_H

#include <stdint.h>
#include <string.h>

#include <string>
#include <string_view>

#include "platform/errors.h"
#include "platform/sysdb.h"

namespace sysdb {

// Components that address a terminal, rack, process, job or sender rather
// than a place in the tree; notification matching looks through them.
inline constexpr std::string_view kMarkers[] = {"__TTY__", "__RACK__", "__PROC__", "__JID__",
                                                "__SENDER__"};

inline bool is_marker(std::string_view component) {
    for (std::string_view m : kMarkers)
        if (component.substr(0, m.size()) == m) return true;
    return false;
}

// Walks the "/"-separated components of a name. A trailing "/" ends the walk
// without an empty last component.
class Components {
public:
    explicit Components(std::string_view name) : rest_(name), done_(name.empty()) {}
    // Next component; *last tells whether no "/" followed it.
    bool next(std::string_view *component, bool *last) {
        if (done_) return false;
        size_t slash = rest_.find('/');
        if (slash == std::string_view::npos) {
            *component = rest_;
            *last = true;
            done_ = true;
            return true;
        }
        *component = rest_.substr(0, slash);
        *last = false;
        rest_.remove_prefix(slash + 1);
        done_ = rest_.empty();
        return true;
    }

private:
    std::string_view rest_;
    bool done_;
};

// The name with every marker component that a "/" follows taken out
// ("__TTY__t/__RACK__0/ipv4/x/1" -> "ipv4/x/1"). The last component is the
// item's own name and stays.
inline std::string strip_markers(std::string_view rel) {
    std::string out;
    out.reserve(rel.size());
    Components walk(rel);
    std::string_view c;
    bool last = false;
    while (walk.next(&c, &last)) {
        if (!last && is_marker(c)) continue;
        out.append(c);
        if (!last) out.push_back('/');
    }
    return out;
}

// Does a relative item name match a delete pattern? Each ".*" component of
// the pattern matches exactly one component, any other matches itself. A
// pattern ending in "/" also matches everything below what it names.
inline bool pattern_match(std::string_view pattern, std::string_view rel) {
    bool below = !pattern.empty() && pattern.back() == '/';
    Components pw(pattern), rw(rel);
    std::string_view p, r;
    bool plast = false, rlast = false;
    bool rel_left = true;
    while (pw.next(&p, &plast)) {
        if (!rw.next(&r, &rlast)) return false;
        if (p != ".*" && p != r) return false;
        if (rlast) rel_left = false;
    }
    if (!rel_left) return true;
    // Pattern used up while the name goes on: only a subtree pattern matches.
    return below && rw.next(&r, &rlast);
}

// Literal part of a pattern before its first ".*" component: every match
// begins with it. A pattern without ".*" that ends in "/" also matches the
// item it names, so that "/" is not part of the prefix.
inline std::string_view pattern_literal_prefix(std::string_view pattern) {
    size_t pos = 0;
    while (pos < pattern.size()) {
        size_t slash = pattern.find('/', pos);
        size_t end = slash == std::string_view::npos ? pattern.size() : slash;
        if (pattern.substr(pos, end - pos) == ".*") return pattern.substr(0, pos);
        if (slash == std::string_view::npos) break;
        pos = slash + 1;
    }
    if (!pattern.empty() && pattern.back() == '/') pattern.remove_suffix(1);
    return pattern;
}

inline std::string_view skip_slashes(std::string_view name) {
    while (!name.empty() && name.front() == '/') name.remove_prefix(1);
    return name;
}

// A bind path with exactly one "/" at its end, so that joining a relative
// name is a plain append.
inline std::string bind_prefix(std::string_view path) {
    std::string out(path);
    if (out.empty() || out.back() != '/') out.push_back('/');
    return out;
}

// 0, SYSDB_ERR_INVALID_ARG (unknown type) or SYSDB_ERR_BAD_LENGTH.
inline uint32_t check_value(uint32_t type, const void *value, uint32_t length) {
    if (length > SYSDB_MAX_VALUE) return SYSDB_ERR_BAD_LENGTH;
    switch (type) {
    case SYSDB_TYPE_UINT32:
    case SYSDB_TYPE_CLIENT:
        return length == 4 ? PLAT_OK : SYSDB_ERR_BAD_LENGTH;
    case SYSDB_TYPE_UINT64:
        return length == 8 ? PLAT_OK : SYSDB_ERR_BAD_LENGTH;
    case SYSDB_TYPE_STRING: {
        if (length == 0) return SYSDB_ERR_BAD_LENGTH;
        const void *nul = memchr(value, 0, length);
        return nul == static_cast<const char *>(value) + length - 1 ? PLAT_OK
                                                                    : SYSDB_ERR_BAD_LENGTH;
    }
    default:
        return SYSDB_ERR_INVALID_ARG;
    }
}

inline bool starts_with(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}

}  // namespace sysdb

#endif
