// Settings this process was given and could not apply (libdebug/debug_catalog.h,
// DEBUG_REFUSED_ROOT): each is reported in the store as an item the process
// owns, with the reason, and kept here so that one refused for want of a
// free terminal slot is applied again once a slot frees.
//
// Every call is made with r->lock held: the records of a registration are
// only touched under its lock, and the teardown forgets them under it.
#ifndef DEBUG_SRC_REFUSED_H
#define DEBUG_SRC_REFUSED_H

#include <stdint.h>

#include "internal.h"

namespace dbg {

// The outcome rc of applying item (event, values as notified, client values
// already in host order) for registration r. A refusal is recorded and
// reported; a success or a deletion withdraws the report of the item.
// After a deletion that freed a terminal slot, r's settings refused for
// want of a slot are applied again.
void refused_outcome(reginfo *r, uint32_t event, const char *item, const void *new_value,
                     uint32_t data_type, uint32_t rc);
// Forgets r's records and withdraws their reports (teardown).
void refused_forget(reginfo *r);

}  // namespace dbg

#endif
