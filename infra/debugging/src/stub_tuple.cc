// Placeholder bodies until this subsystem is written; delete this file then.
#include "internal.h"

#pragma GCC diagnostic ignored "-Wunused-parameter"

extern "C" {

uint32_t debug_parse_tuple(const char *item, char *tty, uint32_t tty_size, char *rack, uint32_t rack_size, char *flag, uint32_t flag_size, char *proc, uint32_t proc_size, char *extra, uint32_t extra_size, uint32_t *job_id, uint32_t *condition) { return DEBUG_ERR_INVALID_ARG; }
uint32_t debug_parse_tuple_field(char *work, const char *marker, char *out, uint32_t size, int *found) { return DEBUG_ERR_INVALID_ARG; }

}
