/* Compiles the umbrella headers of both libraries as C11. */
#include <libdebug/debug.h>
#include <platform/platform.h>

/* The umbrella leaves the library's machinery out: a caller may have names of
 * its own that the library also exports (libdebug/debug_private.h). */
static int sender_buf;
static const char *saved_evh = "caller's own";

static debug_event example_event = DEBUG_EVENT_INIT("example", DEBUG_TYPE_BOOLEAN);

int main(void)
{
    ttylist empty = 0;
    if (sizeof(syslog_record) != SYSLOG_RECORD_SIZE) return 1;
    if (debug_event_active(&example_event)) return 1;
    if (sender_buf != 0 || saved_evh[0] != 'c') return 1;
    return debug_list_empty(&empty) ? 0 : 1;
}
