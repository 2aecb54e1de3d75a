// Placeholder bodies until this subsystem is written; delete this file then.
#include "internal.h"

#pragma GCC diagnostic ignored "-Wunused-parameter"

extern "C" {

DEBUG_API uint32_t debug_unregister_condition(debug_condition **handle) { return DEBUG_ERR_INVALID_ARG; }

}
