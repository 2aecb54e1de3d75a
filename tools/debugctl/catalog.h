// The flag catalogue as debugctl reads it (libdebug/debug_catalog.h): what
// every running process offers, and the checks an operator's setting must
// pass against it.
#ifndef DEBUGCTL_CATALOG_H
#define DEBUGCTL_CATALOG_H

#include <stdint.h>

#include <string>
#include <vector>

#include "items.h"
#include "store.h"

namespace debugctl {

struct Offer {
    std::string node;
    int32_t pid = 0;
    std::string process;  // short name
    std::string flag;     // path below /debug/
    uint32_t types = 0;   // DEBUG_TYPE_* bits
    bool debug_all = false;
    std::string plane;    // "LR" or "ADMIN"
    std::vector<std::string> conditions;  // names of the conditions that narrow it
};

struct Catalog {
    std::vector<Offer> offers;  // in node, pid, flag order

    // Offers of flag (by processes matching process when it is not "").
    std::vector<const Offer *> of_flag(const std::string &flag, const std::string &process = "") const;
    bool knows_process(const std::string &process) const;  // a name or a pid
    std::vector<std::string> flags() const;                // every flag, once
    std::vector<std::string> process_names() const;        // every process name, once
    // Up to n known flags nearest to flag (edit distance, then shared prefix).
    std::vector<std::string> nearest(const std::string &flag, size_t n = 3) const;
};

// Parses one item; false when it is no catalogue item.
bool parse_offer(const StoredItem &item, Offer *out);
Catalog read_catalog(Store &store);
Catalog catalog_of(const std::vector<StoredItem> &items);

// Whether a process (name or pid text) is the one an offer comes from.
bool offer_matches(const Offer &o, const std::string &process);

// The value types named in a DEBUG_TYPE_* mask ("boolean, handle").
std::string types_text(uint32_t types);
// The DEBUG_TYPE_* bit of a value type.
uint32_t type_bit(ValueType type);

// Refuses (UsageError) a setting of flag with a value of type for process
// ("" every process) that the running processes do not take.
void check_against(const Catalog &catalog, const std::string &flag, ValueType type, const std::string &process);

}  // namespace debugctl

#endif
