// The in-process store: an ordered map, so that a prefix is a range. The
// process is its only owner: release_owned() is what its death would do.
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "sysdb/backend.h"
#include "sysdb/plan.h"
#include "sysdb/names.h"

namespace sysdb {
namespace {

// Keeps items in a sorted map and answers reads, prefix listings and commits from it under one
// mutex. A commit is planned first against the untouched map, then applied and reported to the
// listener as one step, so a commit that fails changes nothing. Listing callbacks and change
// reports run with the mutex held, so neither may call back into this object on the same thread.
class MemoryBackend final : public Backend {
public:
    explicit MemoryBackend(Listener *listener) : listener_(listener) {}

    uint32_t get(std::string_view path, Value *out) override {
        std::lock_guard<std::mutex> g(mu_);
        auto it = items_.find(path);
        if (it == items_.end()) return SYSDB_NO_MATCH;
        *out = it->second.value;
        return PLAT_OK;
    }

    uint32_t list(std::string_view prefix, const ItemFn &fn, Revision *revision) override {
        std::lock_guard<std::mutex> g(mu_);
        for (auto it = items_.lower_bound(prefix);
             it != items_.end() && starts_with(it->first, prefix); ++it)
            fn(it->first, it->second.value);
        // Read under the same lock as the items, so a change with a higher revision is not in this
        // listing.
        if (revision) *revision = revision_;
        return PLAT_OK;
    }

    uint32_t commit(const std::vector<Op> &ops) override {
        std::lock_guard<std::mutex> g(mu_);
        std::vector<Change> changes;
        std::vector<bool> owned;
        // The plan gets pointers into items_, which stay valid because nothing alters the map
        // until apply().
        uint32_t rc = plan_commit(
            ops,
            [&](std::string_view p) -> const Value * {
                auto it = items_.find(p);
                return it == items_.end() ? nullptr : &it->second.value;
            },
            [&](std::string_view prefix, const ItemFn &fn) {
                for (auto it = items_.lower_bound(prefix);
                     it != items_.end() && starts_with(it->first, prefix); ++it)
                    fn(it->first, it->second.value);
            },
            &changes, &owned);
        if (rc != PLAT_OK) return rc;
        apply(changes, owned);
        return PLAT_OK;
    }

    uint32_t release_owned() override {
        std::lock_guard<std::mutex> g(mu_);
        std::vector<Change> changes;
        // Deletions are collected first because apply() erases from the map this loop walks.
        for (auto &[path, item] : items_) {
            if (!item.owned) continue;
            Change c;
            c.path = path;
            c.event = SYSDB_EVENT_DELETED;
            c.prev = item.value;
            changes.push_back(std::move(c));
        }
        apply(changes, std::vector<bool>(changes.size(), false));
        return PLAT_OK;
    }

    // Reports no deletions and keeps revision_, so later commits still number upwards.
    void clear() override {
        std::lock_guard<std::mutex> g(mu_);
        items_.clear();
    }

private:
    struct Item {
        Value value;
        bool owned = false;
    };
    using Map = std::map<std::string, Item, std::less<>>;

    // Under mu_: reports in revision order, each commit one revision.
    void apply(std::vector<Change> &changes, const std::vector<bool> &owned) {
        // A set and a remove of the same new item cancel out and use no revision.
        if (changes.empty()) return;
        // At revision 4, a commit that sets two items reports both with 5.
        ++revision_;
        for (size_t i = 0; i < changes.size(); ++i) {
            Change &c = changes[i];
            c.revision = revision_;
            // The find must succeed: deletions are made only for items present under this same
            // lock.
            if (c.event == SYSDB_EVENT_DELETED)
                items_.erase(items_.find(c.path));
            else
                items_.insert_or_assign(c.path, Item{c.now, owned[i]});
        }
        // Reports start once the whole commit is in the map.
        for (const Change &c : changes) listener_->changed(c);
    }

    std::mutex mu_;
    Listener *listener_;
    Map items_;
    Revision revision_ = 0;
};

}  // namespace

uint32_t open_memory_backend(const OpenArgs *args, std::unique_ptr<Backend> *out) {
    *out = std::make_unique<MemoryBackend>(args->listener);
    return PLAT_OK;
}

}  // namespace sysdb
