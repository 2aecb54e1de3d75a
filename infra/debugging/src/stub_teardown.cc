// Placeholder bodies until this subsystem is written; delete this file then.
#include "internal.h"

#pragma GCC diagnostic ignored "-Wunused-parameter"

extern "C" {

DEBUG_API uint32_t debug_cleanup(const char *path) { return DEBUG_ERR_INVALID_ARG; }
uint32_t debug_cleanup_activelist(const char *path) { return DEBUG_ERR_INVALID_ARG; }
uint32_t debug_free_reginfo(reginfo *r, uint32_t list) { return DEBUG_ERR_INVALID_ARG; }

}
