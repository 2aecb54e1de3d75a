// How an item is kept in an etcd value: one format byte, the data type
// (4 bytes, little-endian), then the value's exact bytes. A value that does
// not decode (another writer's key, a truncated value, a length wrong for
// its type) is no item at all, so that nothing the store holds can reach a
// process's handlers malformed.
#ifndef PLATFORM_ETCD_CODEC_H
#define PLATFORM_ETCD_CODEC_H

#include <stdint.h>

#include <string>
#include <string_view>

#include "sysdb/backend.h"
#include "sysdb/names.h"

namespace sysdb::etcd {

inline constexpr char kFormat = 0x01;
inline constexpr size_t kHeaderSize = 5;

inline std::string encode_value(const Value &v) {
    std::string out;
    out.reserve(kHeaderSize + v.bytes.size());
    out.push_back(kFormat);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v.type >> (8 * i)) & 0xff));
    out.append(v.bytes);
    return out;
}

inline bool decode_value(std::string_view raw, Value *out) {
    if (raw.size() < kHeaderSize || raw[0] != kFormat) return false;
    uint32_t type = 0;
    for (int i = 0; i < 4; ++i)
        type |= static_cast<uint32_t>(static_cast<unsigned char>(raw[1 + i])) << (8 * i);
    std::string_view bytes = raw.substr(kHeaderSize);
    if (bytes.size() > SYSDB_MAX_VALUE) return false;
    if (check_value(type, bytes.data(), static_cast<uint32_t>(bytes.size())) != PLAT_OK)
        return false;
    out->type = type;
    out->bytes.assign(bytes);
    return true;
}

// Keys of the tree: absolute paths within SYSDB_MAX_PATH. Anything else in
// the cluster belongs to someone else.
inline bool in_tree(std::string_view key) {
    return !key.empty() && key.front() == '/' && key.size() <= SYSDB_MAX_PATH &&
           key.find('\0') == std::string_view::npos;
}

// The end of the key range of every key that begins with prefix.
inline std::string prefix_end(std::string_view prefix) {
    std::string end(prefix);
    while (!end.empty()) {
        unsigned char c = static_cast<unsigned char>(end.back());
        if (c < 0xff) {
            end.back() = static_cast<char>(c + 1);
            return end;
        }
        end.pop_back();
    }
    return std::string(1, '\0');  // every key
}

}  // namespace sysdb::etcd

#endif
