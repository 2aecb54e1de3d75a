// What a commit's ops do to a set of items: the planning every backend's
// commit shares (header-only, so that a backend of its own shared object
// uses it too).
#ifndef PLATFORM_SRC_SYSDB_PLAN_H
#define PLATFORM_SRC_SYSDB_PLAN_H

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sysdb/backend.h"
#include "sysdb/names.h"

namespace sysdb {

// lookup(path) answers the current value or null; range(prefix, fn) calls fn
// for the current items below prefix. The changes come out in the order
// their items were first touched, one per item with its final value, with
// revision 0; owned[i] tells whether changes[i] leaves an owned item.
// Answers SYSDB_NO_MATCH as Backend::commit does.
using LookupFn = std::function<const Value *(std::string_view path)>;
using RangeFn = std::function<void(std::string_view prefix, const ItemFn &fn)>;

inline uint32_t plan_commit(const std::vector<Op> &ops, const LookupFn &lookup, const RangeFn &range,
                     std::vector<Change> *changes, std::vector<bool> *owned) {
    struct Touched {
        std::optional<Value> now;
        bool owned = false;
    };
    std::map<std::string, Touched, std::less<>> overlay;
    std::vector<std::string> order;  // first touch
    auto current = [&](std::string_view path) -> const Value * {
        auto it = overlay.find(path);
        if (it != overlay.end()) return it->second.now ? &*it->second.now : nullptr;
        return lookup(path);
    };
    auto touch = [&](std::string_view path) -> Touched & {
        auto it = overlay.find(path);
        if (it != overlay.end()) return it->second;
        const Value *v = lookup(path);
        Touched t;
        if (v) t.now = *v;
        order.emplace_back(path);
        return overlay.emplace(std::string(path), std::move(t)).first->second;
    };
    bool any_set = false, any_found = false;
    for (const Op &op : ops) {
        switch (op.kind) {
        case Op::kSet: {
            Touched &t = touch(op.path);
            t.now = op.value;
            t.owned = op.owned;
            any_set = true;
            break;
        }
        case Op::kRemove:
            if (current(op.path)) {
                touch(op.path).now.reset();
                any_found = true;
            }
            break;
        case Op::kRemoveMatching: {
            std::string scan = op.path;
            scan.append(pattern_literal_prefix(op.pattern));
            std::vector<std::string> hits;
            auto consider = [&](std::string_view p) {
                if (!starts_with(p, op.path)) return;
                if (pattern_match(op.pattern, p.substr(op.path.size())) && current(p))
                    hits.emplace_back(p);
            };
            range(scan, [&](std::string_view p, const Value &) {
                if (overlay.find(p) == overlay.end()) consider(p);
            });
            for (auto it = overlay.lower_bound(scan);
                 it != overlay.end() && starts_with(it->first, scan); ++it)
                consider(it->first);
            for (const std::string &p : hits) touch(p).now.reset();
            if (!hits.empty()) any_found = true;
            break;
        }
        }
    }
    for (const std::string &path : order) {
        const Touched &t = overlay.find(path)->second;
        const Value *was = lookup(path);
        Change c;
        c.path = path;
        if (!was && !t.now) continue;
        if (!was) {
            c.event = SYSDB_EVENT_CREATED;
            c.now = *t.now;
        } else if (!t.now) {
            c.event = SYSDB_EVENT_DELETED;
            c.prev = *was;
        } else {
            c.event = SYSDB_EVENT_CHANGED;
            c.prev = *was;
            c.now = *t.now;
        }
        changes->push_back(std::move(c));
        owned->push_back(t.now && t.owned);
    }
    if (!ops.empty() && !any_set && !any_found) return SYSDB_NO_MATCH;
    return PLAT_OK;
}

}  // namespace sysdb

#endif
