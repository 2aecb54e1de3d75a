// Failure injection inside libplatform: every faultable call asks first.
//   uint32_t forced;
//   switch (plat_fault_check("sysdb_item_set", &forced)) {
//   case PlatFault::fail: return forced;          // do nothing, answer forced
//   case PlatFault::answer: ...do the work...; return forced;
//   case PlatFault::none: break;                  // normal path
//   }
// The call is counted in every case (plat_call_count).
#ifndef PLATFORM_SRC_FAULT_INTERNAL_H
#define PLATFORM_SRC_FAULT_INTERNAL_H

#include <stdint.h>

enum class PlatFault { none, fail, answer };

PlatFault plat_fault_check(const char *call, uint32_t *forced);

#endif
