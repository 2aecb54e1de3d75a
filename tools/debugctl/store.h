// The sysdb as the tool sees it: connections bound on first use, writes and
// deletes that throw on failure, and a listing of the items present.
#ifndef DEBUGCTL_STORE_H
#define DEBUGCTL_STORE_H

#include <stdint.h>

#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace debugctl {

// A store operation failed; the message names the item and the reason.
class StoreError : public std::runtime_error {
public:
    StoreError(const std::string &what, uint32_t code) : std::runtime_error(what), code_(code) {}
    uint32_t code() const { return code_; }

private:
    uint32_t code_;
};

struct StoredItem {
    std::string path;  // absolute
    uint32_t data_type = 0;
    std::string bytes;
};

class Store {
public:
    Store() = default;
    ~Store();
    Store(const Store &) = delete;
    Store &operator=(const Store &) = delete;

    // Item names are relative to the bind path (an absolute path ending in "/").
    void set(std::string_view bind, const std::string &item, uint32_t data_type, const std::string &bytes);
    // Writes every item or none, in one transaction of the store.
    struct Write {
        std::string item;
        uint32_t data_type = 0;
        std::string bytes;
    };
    void set_all(std::string_view bind, const std::vector<Write> &writes);
    // Deletes the items named (one not there is no error) and writes the
    // others, all or nothing, in one transaction of the store.
    void commit(std::string_view bind, const std::vector<std::string> &deletes, const std::vector<Write> &writes);
    // False when there was no such item.
    bool remove(std::string_view bind, const std::string &item);
    // False when nothing matched.
    bool remove_matching(std::string_view bind, const std::string &pattern);
    // Every item whose path begins with prefix, in path order.
    std::vector<StoredItem> list(std::string_view prefix);

private:
    uint64_t conn(std::string_view bind);
    std::map<std::string, uint64_t, std::less<>> conns_;
};

// Whether SYSDB_URL selects a store that other processes share (the
// in-process store lives and dies with this process).
bool shared_store_selected();

}  // namespace debugctl

#endif
