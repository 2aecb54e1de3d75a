// The flag catalogue of a registration (libdebug/debug_catalog.h).
#ifndef DEBUG_SRC_CATALOG_H
#define DEBUG_SRC_CATALOG_H

#include <stdint.h>

#include <string>

#include "internal.h"

namespace dbg {
// The node component of the process's catalogue and refusal items.
std::string node_name();
}  // namespace dbg

extern "C" {

// Writes one owned item per flag of the registration; the worker calls it
// each time the registration is made. Failures are logged.
uint32_t debug_catalog_publish(const reginfo *r);
// Removes them again (teardown); an item already gone is no failure.
uint32_t debug_catalog_withdraw(const reginfo *r);

}

#endif
