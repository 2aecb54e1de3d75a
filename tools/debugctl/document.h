// `debugctl save` and `load`: the operators' settings and conditions as a
// versioned JSON document, for backing them up and restoring them.
//
//   {"format": "libdebug-settings", "version": 1,
//    "settings":   [{"terminal": "vty0", "flag": "routing/hello", "plane": "LR", "rack": "0",
//                    "process": "", "job": "", "type": "boolean", "value": "1"}, ...],
//    "conditions": [{"terminal": "vty0", "name": "interface", "type": "handle",
//                    "value": "0A000002"}, ...]}
//
// A document is read whole and every entry checked as the commands check
// their input before anything is written; one bad entry, or a version this
// program does not read, and nothing is.
#ifndef DEBUGCTL_DOCUMENT_H
#define DEBUGCTL_DOCUMENT_H

#include <string>
#include <vector>

#include "store.h"

namespace debugctl {

inline constexpr int kDocumentVersion = 1;
inline constexpr char kDocumentFormat[] = "libdebug-settings";

// The document of the operators' items among items.
std::string save_document(const std::vector<StoredItem> &items);

// One item a document asks for: absolute path, data type and bytes.
struct DocumentItem {
    std::string bind;  // kLrRoot or kAdminRoot
    std::string name;  // relative to bind
    uint32_t data_type = 0;
    std::string bytes;
};

// The items of a document; UsageError naming the entry and its fault.
std::vector<DocumentItem> read_document(const std::string &text);

}  // namespace debugctl

#endif
