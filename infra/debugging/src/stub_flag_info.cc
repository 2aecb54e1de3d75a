// Placeholder bodies until this subsystem is written; delete this file then.
#include "internal.h"

#pragma GCC diagnostic ignored "-Wunused-parameter"

extern "C" {

// Answers the flag text calls and the number parsers with fixed results, reading no text and
// writing no output parameter.
DEBUG_API uint32_t debug_get_flag_info(int32_t action, debug_event *ev, debug_request *r, char **text, uint64_t *size) { return DEBUG_ERR_INVALID_ARG; }
DEBUG_API uint32_t debug_set_flag_info(debug_event *first, char *text, uint64_t length, debug_request_callback cb) { return DEBUG_ERR_INVALID_ARG; }
// Returns 0 without setting *end, so a caller that compares it with text must initialise it first.
DEBUG_API uint64_t debug_VELTO_STRTOU32l(const char *text, char **end, int32_t base) { return 0; }
uint32_t debug_parse_u32(const char *text, uint32_t *out) { return DEBUG_ERR_INVALID_ARG; }

}
