// Item names, patterns and values: pure functions shared by the client and
// the backends (inline, so that tests compile them directly).
#ifndef PLATFORM_SRC_SYSDB_NAMES_H
#define PLATFORM_SRC_SYSDB_NAMES_H

#include <stdint.h>
#include <string.h>

#include <string>
#include <string_view>

#include "item_names.h"
#include "platform/errors.h"
#include "platform/sysdb.h"

namespace sysdb {

// Markers, the component walk and the marker-free name come from the one
// module of item names.
using itemname::Components;
using itemname::is_marker;
using itemname::kMarkers;
using itemname::strip_markers;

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
