/*
 * Runs the tool's reads and writes against sysdb. Writes and deletes get their connection from
 * conn(), which binds a path on first use and keeps the handle in conns_ until the destructor
 * unbinds it; a failing code becomes a StoreError. A listing goes another way: list() registers
 * for notifications on an event loop made for that call, on_item() gathers the replayed items into
 * a Listing, and check_round() ends it after a quiet round.
 */
#include "store.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "platform/errors.h"
#include "platform/event.h"
#include "platform/sysdb.h"

namespace debugctl {
namespace {

constexpr uint32_t kBindFlags = SYSDB_BIND_PLAIN;
// Notification events wanted by a listing: the "created" bit, which brings
// the replay of the items present with it.
constexpr uint32_t kPresentItems = SYSDB_NOTIFY_CREATED;
// Rounds of the loop a listing may take; each round runs what is ready.
constexpr int kListRounds = 100000;
constexpr int kListRoundMs = 2000;

std::string fail_text(std::string_view what, std::string_view item, uint32_t code) {
    return std::string(what) + " " + std::string(item) + ": " + verr_strerror(code);
}

// The listing: the registration replays the items present, in batches, on
// our own loop; a round of the loop in which none arrived ends it.
struct Listing {
    std::string bind;
    std::vector<StoredItem> items;
    uint64_t evh = 0;
    bool arrived = false;
    bool done = false;
};

// Sets arrived before looking at the event, so a notification that is skipped here still earns the
// listing another round.
uint32_t on_item(sysdb_notification *n, void *ctx) {
    auto *l = static_cast<Listing *>(ctx);
    l->arrived = true;
    if (n->event != SYSDB_EVENT_PRESENT || n->item == nullptr) return 0;
    StoredItem it;
    it.path = l->bind + n->item;
    it.data_type = n->data_type;
    // Copied by length, since values are binary: a uint32 of 1 holds zero bytes that would end a C
    // string. A null value leaves bytes empty.
    if (n->new_value != nullptr) it.bytes.assign(static_cast<const char *>(n->new_value), n->new_length);
    l->items.push_back(std::move(it));
    return 0;
}

// Posts itself again as long as something arrived since the last check. If items come before the
// first check and none before the second, the first clears arrived and the second sets done.
void check_round(void *ctx) {
    auto *l = static_cast<Listing *>(ctx);
    if (!l->arrived) {
        l->done = true;
        return;
    }
    l->arrived = false;
    if (event_manager_post(l->evh, check_round, l) != PLAT_OK) l->done = true;
}

}  // namespace

Store::~Store() {
    for (auto &[path, c] : conns_) _sysdb_unbind(c);
}

uint64_t Store::conn(std::string_view bind) {
    auto it = conns_.find(bind);
    if (it != conns_.end()) return it->second;
    uint64_t c = 0;
    std::string path(bind);
    // Only a successful bind reaches conns_, so a path that failed is tried afresh on the next
    // call.
    uint32_t rc = _sysdb_bind(&c, path.c_str(), kBindFlags);
    if (rc != PLAT_OK) {
        // The platform knows why it refused the store; that says more than
        // the place we bound.
        char why[512];
        uint32_t len = 0;
        if (sysdb_store_problem(why, sizeof why, &len) == PLAT_OK && len != 0) throw StoreError(why, rc);
        throw StoreError(fail_text("cannot bind to", path, rc), rc);
    }
    conns_.emplace(path, c);
    return c;
}

void Store::set(std::string_view bind, const std::string &item, uint32_t data_type, const std::string &bytes) {
    uint32_t rc = sysdb_item_set(conn(bind), item.c_str(), data_type, bytes.data(),
                                 static_cast<uint32_t>(bytes.size()), 0);
    if (rc != PLAT_OK) throw StoreError(fail_text("cannot write", std::string(bind) + item, rc), rc);
}

void Store::set_all(std::string_view bind, const std::vector<Write> &writes) { commit(bind, {}, writes); }

void Store::commit(std::string_view bind, const std::vector<std::string> &deletes,
                   const std::vector<Write> &writes) {
    // The operations point into deletes and writes without copying, so both must stay unchanged
    // until sysdb_commit returns. Deletes come first in the array.
    std::vector<sysdb_op> ops;
    ops.reserve(deletes.size() + writes.size());
    for (const std::string &d : deletes) ops.push_back(sysdb_op{SYSDB_OP_DELETE, d.c_str(), 0, nullptr, 0, 0});
    for (const Write &w : writes)
        ops.push_back(sysdb_op{SYSDB_OP_SET, w.item.c_str(), w.data_type, w.bytes.data(),
                               static_cast<uint32_t>(w.bytes.size()), 0});
    uint32_t rc = sysdb_commit(conn(bind), ops.data(), static_cast<uint32_t>(ops.size()));
    if (rc != PLAT_OK)
        throw StoreError(fail_text("cannot write", std::to_string(ops.size()) + " items below " + std::string(bind), rc),
                         rc);
}

bool Store::remove(std::string_view bind, const std::string &item) {
    uint32_t rc = sysdb_item_delete(conn(bind), item.c_str(), SYSDB_DELETE_ONE);
    if (rc == SYSDB_NO_MATCH) return false;
    if (rc != PLAT_OK) throw StoreError(fail_text("cannot delete", std::string(bind) + item, rc), rc);
    return true;
}

bool Store::remove_matching(std::string_view bind, const std::string &pattern) {
    uint32_t rc = sysdb_item_delete(conn(bind), pattern.c_str(), SYSDB_DELETE_PATTERN);
    if (rc == SYSDB_NO_MATCH) return false;
    if (rc != PLAT_OK) throw StoreError(fail_text("cannot delete", std::string(bind) + pattern, rc), rc);
    return true;
}

std::vector<StoredItem> Store::list(std::string_view prefix) {
    // Bound where the listing is wanted, up to the last "/" of the prefix.
    std::string bind(prefix.substr(0, prefix.rfind('/') + 1));
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, which leaves the bind path empty.
    if (bind.empty()) bind = "/";
    // Comes before the loop is created: conn() may throw, and then there is no loop to destroy.
    uint64_t c = conn(bind);
    Listing l;
    l.bind = bind;
    l.evh = event_manager_create();
    if (l.evh == 0) throw StoreError("cannot list " + bind + ": no event loop", EVENT_ERR_NOMEM);
    uint32_t handle = 0;
    uint32_t rc = _sysdb_register_notification(c, "", kPresentItems, SYSDB_SCOPE_DEFAULT, on_item, l.evh, 0, &l,
                                               SYSDB_DELIVER_LOOP, &handle);
    if (rc == PLAT_OK) rc = event_manager_post(l.evh, check_round, &l);
    int rounds = 0;
    while (rc == PLAT_OK && !l.done && rounds++ < kListRounds) {
        if (event_manager_run_once(l.evh, kListRoundMs) <= 0) rc = SYSDB_ERR_BACKEND;
    }
    // Unregistered before the loop goes, since the registration delivers on that loop and holds a
    // pointer to the local l.
    if (handle != 0) sysdb_notification_unregister(c, handle);
    event_manager_destroy(l.evh);
    // Running out of rounds without a quiet one is a failure, not a shorter list.
    if (rc == PLAT_OK && !l.done) rc = SYSDB_ERR_BACKEND;
    if (rc != PLAT_OK) throw StoreError(fail_text("cannot list", bind, rc), rc);
    std::vector<StoredItem> out;
    // The bind path can be shorter than the prefix: /debug/&&/LR/__TTY__vty0/__RACK__ binds at
    // /debug/&&/LR/__TTY__vty0/, and the remaining __RACK__ is matched here.
    for (StoredItem &it : l.items)
        if (it.path.compare(0, prefix.size(), prefix) == 0) out.push_back(std::move(it));
    std::sort(out.begin(), out.end(), [](const StoredItem &a, const StoredItem &b) { return a.path < b.path; });
    return out;
}

bool shared_store_selected() {
    // Unset is the machine's default store, the one the processes use too.
    const char *url = getenv("SYSDB_URL");
    // The colon form matches by its first seven characters, the bare word only as a whole, so
    // memory:x is in-process while memoryx counts as shared.
    return url == nullptr || (strncmp(url, "memory:", 7) != 0 && strcmp(url, "memory") != 0);
}

}  // namespace debugctl
