// The in-process store: an ordered map, so that a prefix is a range.
#include <map>
#include <utility>
#include <vector>

#include "sysdb/backend.h"
#include "sysdb/names.h"

namespace sysdb {
namespace {

class MemoryBackend final : public Backend {
public:
    explicit MemoryBackend(Listener *listener) : listener_(listener) {}

    uint32_t get(std::string_view path, Value *out) override {
        auto it = items_.find(path);
        if (it == items_.end()) return SYSDB_NO_MATCH;
        *out = it->second;
        return PLAT_OK;
    }

    uint32_t set(std::string_view path, const Value &value) override {
        Change c;
        c.path.assign(path);
        c.now = value;
        auto it = items_.find(path);
        if (it == items_.end()) {
            c.event = SYSDB_EVENT_CREATED;
            items_.emplace(c.path, value);
        } else {
            c.event = SYSDB_EVENT_CHANGED;
            c.prev = std::move(it->second);
            it->second = value;
        }
        listener_->changed(c);
        return PLAT_OK;
    }

    uint32_t remove(std::string_view path) override {
        auto it = items_.find(path);
        if (it == items_.end()) return SYSDB_NO_MATCH;
        erase(it);
        return PLAT_OK;
    }

    uint32_t remove_matching(std::string_view prefix, std::string_view pattern) override {
        std::string scan(prefix);
        scan.append(pattern_literal_prefix(pattern));
        std::vector<Map::iterator> hits;
        for (auto it = items_.lower_bound(scan); it != items_.end() && starts_with(it->first, scan);
             ++it) {
            if (pattern_match(pattern, std::string_view(it->first).substr(prefix.size())))
                hits.push_back(it);
        }
        if (hits.empty()) return SYSDB_NO_MATCH;
        for (auto it : hits) erase(it);
        return PLAT_OK;
    }

    uint32_t list(std::string_view prefix, const ItemFn &fn) override {
        for (auto it = items_.lower_bound(prefix);
             it != items_.end() && starts_with(it->first, prefix); ++it)
            fn(it->first, it->second);
        return PLAT_OK;
    }

    void clear() override { items_.clear(); }

private:
    using Map = std::map<std::string, Value, std::less<>>;

    void erase(Map::iterator it) {
        Change c;
        c.event = SYSDB_EVENT_DELETED;
        c.path = it->first;
        c.prev = std::move(it->second);
        items_.erase(it);
        listener_->changed(c);
    }

    Listener *listener_;
    Map items_;
};

}  // namespace

uint32_t open_memory_backend(std::string_view, Listener *listener, std::unique_ptr<Backend> *out) {
    *out = std::make_unique<MemoryBackend>(listener);
    return PLAT_OK;
}

}  // namespace sysdb
