/*
 * Turns stored catalogue items into sorted Offer records and judges an operator's setting against
 * them. read_catalog lists the store below the catalogue root, catalog_of passes what it gets
 * through parse_offer and drops what does not fit, and the Catalog methods answer from the
 * resulting vector without going back to the store. check_against builds on those answers and
 * throws UsageError with a message that suggests what would have been accepted. Text taken from
 * items goes through printable before it is kept, so messages can quote it as it stands.
 */
#include "catalog.h"

#include <stdlib.h>

#include <algorithm>
#include <set>
#include <string_view>

#include "libdebug/debug_catalog.h"
#include "libdebug/debug_types.h"
#include "platform/sysdb.h"

namespace debugctl {
namespace {

struct TypeBit {
    ValueType type;
    uint32_t bit;
};
// The order here is the order of names in types_text. String covers two bits, so a mask with
// either of them reads as "string" once, and type_bit gives both.
constexpr TypeBit kTypeBits[] = {
    {ValueType::boolean, DEBUG_TYPE_BOOLEAN}, {ValueType::uint32, DEBUG_TYPE_UINT32},
    {ValueType::handle, DEBUG_TYPE_HANDLE},   {ValueType::string, DEBUG_TYPE_STRING | DEBUG_TYPE_STRING2},
    {ValueType::uint64, DEBUG_TYPE_UINT64},   {ValueType::ipaddr, DEBUG_TYPE_IPADDR},
};

// Counts the insertions, deletions and replacements that turn a into b, keeping one row of the
// table. For "ab" and "b" the row starts as 0 1, becomes 1 1 after 'a' and 2 1 after 'b', so the
// result is 1.
size_t distance(const std::string &a, const std::string &b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); j++) row[j] = j;
    for (size_t i = 1; i <= a.size(); i++) {
        size_t diag = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); j++) {
            // The old value is saved before it is overwritten: it is the diagonal neighbour of the
            // next column.
            size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diag = up;
        }
    }
    return row[b.size()];
}

std::string joined(const std::vector<std::string> &v) {
    std::string out;
    for (const std::string &s : v) out += (out.empty() ? "" : ", ") + s;
    return out;
}

}  // namespace

// Expects the root, then node/pid/flag, where the flag is all that follows the second slash and
// may hold slashes itself. *out is written only on success, so a refused item leaves the caller's
// Offer as it was.
bool parse_offer(const StoredItem &item, Offer *out) {
    std::string_view path(item.path);
    std::string_view root(DEBUG_CATALOG_ROOT);
    if (path.substr(0, root.size()) != root || item.data_type != SYSDB_TYPE_STRING) return false;
    path.remove_prefix(root.size());
    size_t a = path.find('/');
    if (a == std::string_view::npos) return false;
    size_t b = path.find('/', a + 1);
    if (b == std::string_view::npos || b + 1 >= path.size()) return false;
    Offer o;
    o.node = printable(path.substr(0, a));
    std::string pid(path.substr(a + 1, b - a - 1));
    // strtol would accept a sign or leading blanks, so the text must be digits alone before it is
    // converted.
    if (pid.empty() || pid.size() > 10 || pid.find_first_not_of("0123456789") != std::string::npos) return false;
    o.pid = static_cast<int32_t>(strtol(pid.c_str(), nullptr, 10));
    o.flag = printable(path.substr(b + 1));
    std::string_view text(item.bytes);
    // One closing NUL may be part of the stored bytes; left in, it would end up in the last
    // field's value.
    if (!text.empty() && text.back() == '\0') text.remove_suffix(1);
    while (!text.empty()) {
        size_t semi = text.find(';');
        std::string_view field = text.substr(0, semi);
        text = semi == std::string_view::npos ? "" : text.substr(semi + 1);
        size_t eq = field.find('=');
        // Fields without '=' and keys not named below are passed over, so an item with further
        // fields still parses.
        if (eq == std::string_view::npos) continue;
        std::string_view key = field.substr(0, eq), value = field.substr(eq + 1);
        if (key == DEBUG_CATALOG_PROCESS) {
            o.process = printable(value);
        } else if (key == DEBUG_CATALOG_TYPES) {
            // Read as hexadecimal. Text that is no number gives 0, an offer that takes no type.
            o.types = static_cast<uint32_t>(strtoul(std::string(value).c_str(), nullptr, 16));
        } else if (key == DEBUG_CATALOG_DEBUG_ALL) {
            o.debug_all = value == "1";
        } else if (key == DEBUG_CATALOG_PLANE) {
            o.plane = printable(value);
        } else if (key == DEBUG_CATALOG_CONDITIONS) {
            while (!value.empty()) {
                size_t comma = value.find(',');
                // Empty names are skipped: "a,,b" gives a and b.
                if (comma != 0) o.conditions.push_back(printable(value.substr(0, comma)));
                value = comma == std::string_view::npos ? "" : value.substr(comma + 1);
            }
        }
    }
    *out = std::move(o);
    return true;
}

Catalog catalog_of(const std::vector<StoredItem> &items) {
    Catalog c;
    for (const StoredItem &it : items) {
        Offer o;
        if (parse_offer(it, &o)) c.offers.push_back(std::move(o));
    }
    // pid is compared as a number, so process 9 comes before process 10.
    std::sort(c.offers.begin(), c.offers.end(), [](const Offer &a, const Offer &b) {
        return std::tie(a.node, a.pid, a.flag) < std::tie(b.node, b.pid, b.flag);
    });
    return c;
}

Catalog read_catalog(Store &store) { return catalog_of(store.list(DEBUG_CATALOG_ROOT)); }

// An empty process matches any offer. A pid is compared as text, so "7" matches pid 7 but "007"
// does not.
bool offer_matches(const Offer &o, const std::string &process) {
    return process.empty() || o.process == process || std::to_string(o.pid) == process;
}

// The pointers lead into offers: they hold as long as this Catalog lives and its vector is not
// changed.
std::vector<const Offer *> Catalog::of_flag(const std::string &flag, const std::string &process) const {
    std::vector<const Offer *> out;
    for (const Offer &o : offers)
        if (o.flag == flag && offer_matches(o, process)) out.push_back(&o);
    return out;
}

bool Catalog::knows_process(const std::string &process) const {
    return std::any_of(offers.begin(), offers.end(), [&](const Offer &o) { return offer_matches(o, process); });
}

std::vector<std::string> Catalog::flags() const {
    // Several processes may offer the same flag; the set keeps one of each and sorts them.
    std::set<std::string> out;
    for (const Offer &o : offers) out.insert(o.flag);
    return {out.begin(), out.end()};
}

std::vector<std::string> Catalog::process_names() const {
    std::set<std::string> out;
    for (const Offer &o : offers) out.insert(o.process);
    return {out.begin(), out.end()};
}

// Ranks by distance and then by name. "routing/helo" has 12 characters, so the limit is max(3, 12
// / 3) = 4, and "routing/hello" at distance 1 is within it.
std::vector<std::string> Catalog::nearest(const std::string &flag, size_t n) const {
    std::vector<std::pair<size_t, std::string>> ranked;
    for (const std::string &f : flags()) {
        size_t d = distance(flag, f);
        // A flag that begins with what was typed, or ends with its last
        // component, is near whatever the distance.
        std::string_view last = std::string_view(flag).substr(flag.rfind('/') + 1);
        // Without a slash, rfind gives npos and adding 1 wraps to 0, so last is the whole text.
        // That is how a bare "spf" finds "routing/spf".
        bool related = f.compare(0, flag.size(), flag) == 0 ||
                       (f.size() >= last.size() && f.compare(f.size() - last.size(), last.size(), last) == 0);
        // Related flags rank as distance 0, ahead of those that merely look alike.
        if (d <= std::max<size_t>(3, flag.size() / 3) || related) ranked.emplace_back(related ? 0 : d, f);
    }
    std::sort(ranked.begin(), ranked.end());
    std::vector<std::string> out;
    for (size_t i = 0; i < ranked.size() && i < n; i++) out.push_back(ranked[i].second);
    return out;
}

std::string types_text(uint32_t types) {
    std::vector<std::string> names;
    for (const TypeBit &t : kTypeBits)
        if ((types & t.bit) != 0) names.emplace_back(type_name(t.type));
    return names.empty() ? "no type" : joined(names);
}

// A type missing from the table gives 0, which no offer's mask can match.
uint32_t type_bit(ValueType type) {
    for (const TypeBit &t : kTypeBits)
        if (t.type == type) return t.bit;
    return 0;
}

// Tests the process first, then the flag, then the type, so that the message names the first thing
// that is wrong. Returning without a throw means the setting is accepted.
void check_against(const Catalog &catalog, const std::string &flag, ValueType type, const std::string &process) {
    if (!process.empty() && !catalog.knows_process(process)) {
        std::vector<std::string> names = catalog.process_names();
        throw UsageError("no running process is \"" + printable(process) + "\"" +
                         (names.empty() ? std::string(" (none offers flags)") : " (running: " + joined(names) + ")") +
                         "; --force sets it all the same");
    }
    std::vector<const Offer *> offers = catalog.of_flag(flag, process);
    if (offers.empty()) {
        std::vector<std::string> near = catalog.nearest(flag);
        throw UsageError("unknown flag \"" + printable(flag) + "\": no running process" +
                         (process.empty() ? std::string() : " \"" + printable(process) + "\"") + " offers it" +
                         (near.empty() ? std::string() : " (did you mean " + joined(near) + "?)") +
                         "; --force sets it for a process not running yet");
    }
    uint32_t bit = type_bit(type);
    // One offer that takes the type is enough, even if other processes offer the flag with
    // different types. front() is there to use because an empty list has thrown above.
    if (std::none_of(offers.begin(), offers.end(), [&](const Offer *o) { return (o->types & bit) != 0; }))
        throw UsageError(printable(flag) + " takes " + types_text(offers.front()->types) + ", not " +
                         std::string(type_name(type)));
}

}  // namespace debugctl
