/* A program outside the source tree: it finds libdebug as an installed
 * package, switches a flag on for a terminal and checks it. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <libdebug/debug.h>
#include <libdebug/debug_version.h>
#include <platform/platform.h>

/* Static, so it starts out zeroed and outlives the calls that are given its address. */
static debug_event hello;

int main(void)
{
    ttylist ttys = 0;
    uint32_t rc = debug_init_event(&hello, &hello, 0, NULL, "hello", DEBUG_TYPE_BOOLEAN);
    if (rc != 0) { printf("debug_init_event: %#x\n", rc); return 1; }
    /* Tested before the request as well, because a flag that is on from the start would make the
       second check pass without the request having done anything. */
    if (debug_checkflag(&hello, NULL, DEBUG_TYPE_BOOLEAN, &ttys) != 0 || !debug_list_empty(&ttys)) {
        printf("hello is on before any request\n");
        return 1;
    }
    rc = debug_set_flag_internal(&hello, DEBUG_OP_ADD, NULL, DEBUG_TYPE_BOOLEAN, "vty7", NULL);
    if (rc != 0) { printf("debug_set_flag_internal: %#x\n", rc); return 1; }
    if (debug_checkflag(&hello, NULL, DEBUG_TYPE_BOOLEAN, &ttys) != 0 || debug_list_empty(&ttys)) {
        printf("hello is off after the request\n");
        return 1;
    }
    char *names = debug_tty_names(&ttys);
    /* A NULL from debug_tty_names counts as a failure here and never reaches strstr; free accepts
       it. */
    int ok = names != NULL && strstr(names, "vty7") != NULL;
    printf("libdebug %s: hello on for %s\n", LIBDEBUG_VERSION_STRING, names ? names : "(none)");
    free(names);
    /* Exit status 0 needs both vty7 among the names and a version number above zero. */
    return ok && LIBDEBUG_VERSION_NUMBER > 0 ? 0 : 1;
}
