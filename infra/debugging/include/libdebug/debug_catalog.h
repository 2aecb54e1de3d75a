/* The flag catalogue: what each running process offers.
 *
 * Once a registration is made, its process publishes one item per flag of
 * it, an item the process owns (it vanishes when the process ends, however
 * it ends, and when the registration is cleaned up):
 *
 *   /debug/catalog/NODE/PID/FLAG-PATH     string
 *       "process=NAME;types=0xT;all=0|1;plane=LR|ADMIN;conditions=C1,C2"
 *
 * NODE is $PLATFORM_NODE, else the host name; PID the process id; FLAG-PATH
 * the registration's path below "/debug/" and the flag's name. types holds
 * the DEBUG_TYPE_* bits the flag accepts (hexadecimal), all whether it takes
 * part in "debug all", plane the plane it was registered on, and conditions
 * the names of the conditions associated with it (those that narrow it).
 *
 * A setting the process was given and cannot apply is reported the same
 * way, as an owned item named after the setting:
 *
 *   /debug/refused/NODE/PID/PLANE/SETTING    string
 *       "process=NAME;reason=TEXT"
 *
 * PLANE is LR or ADMIN and SETTING the setting's name below that plane's
 * root. The report goes when the setting is deleted or applied (a setting
 * refused for want of a free terminal slot is applied once one frees).
 */
#ifndef DEBUG_CATALOG_H
#define DEBUG_CATALOG_H

#define DEBUG_CATALOG_ROOT "/debug/catalog/"

#define DEBUG_REFUSED_ROOT "/debug/refused/"
#define DEBUG_REFUSED_REASON "reason"

#define DEBUG_CATALOG_PROCESS    "process"
#define DEBUG_CATALOG_TYPES      "types"
#define DEBUG_CATALOG_DEBUG_ALL  "all"
#define DEBUG_CATALOG_PLANE      "plane"
#define DEBUG_CATALOG_CONDITIONS "conditions"

#endif
