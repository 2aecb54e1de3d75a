/* System database client.
 *
 * Items are typed values at absolute paths ("/debug/&&/LR/x/1"). A connection
 * is bound at a path; item names in calls and notifications are relative to
 * it and joined to it with one "/" (leading slashes of a name are dropped).
 * The store sits behind a backend chosen by SYSDB_URL at the first bind and
 * kept for the process:
 *   unset or empty ...... the store shared by every process of the user on
 *                         this machine ($XDG_RUNTIME_DIR/libdebug/sysdb.db,
 *                         else /tmp/libdebug-<uid>/sysdb.db; owner-only)
 *   sqlite:PATH[?keep=N]  that shared store file (keep: change-log rows kept)
 *   memory: ............. the in-process store (the unit tests use it)
 *   etcd://HOST:PORT[,HOST:PORT...]  an etcd v3 cluster shared by many
 *                         machines (libplatform_sysdb_etcd.so); any endpoint
 *                         may serve. SYSDB_TLS_CA (with SYSDB_TLS_CERT and
 *                         SYSDB_TLS_KEY for a client certificate): TLS, PEM
 *                         files; SYSDB_LEASE_TTL: seconds a dead process's
 *                         own items outlive it (default 10, 2 to 3600)
 *   NAME:... ............ the backend of libplatform_sysdb_NAME.so, loaded
 *                         from beside libplatform or the loader's path;
 *                         none: binds answer SYSDB_ERR_BACKEND
 * A store refused (unknown scheme, a directory that does not exist: only the
 * default directory is made) is logged and told by sysdb_store_problem().
 * Every call into the store ends within SYSDB_DEADLINE_MS milliseconds
 * (default 2000): a store that is slow or busy answers SYSDB_ERR_RETRY, one
 * that is gone SYSDB_ERR_CONN_LOST (and every connection breaks).
 *
 * Every call may come from any thread, callbacks included. Callbacks run
 * without any lock of the sysdb held.
 *
 * Bad input never crashes and never changes the store:
 *   null pointer, unknown data type, bad flags .... SYSDB_ERR_INVALID_ARG
 *   connection never bound, or unbound ............ SYSDB_ERR_UNKNOWN_CONN
 *   connection broken (test control or store loss)  SYSDB_ERR_CONN_LOST
 *   absolute path or pattern over SYSDB_MAX_PATH .. SYSDB_ERR_PATH_TOO_LONG
 *   value length wrong for the data type .......... SYSDB_ERR_BAD_LENGTH
 *   delete that matches nothing ................... SYSDB_NO_MATCH
 * Store faults:
 *   busy or slow past the deadline: retry later ... SYSDB_ERR_RETRY
 *   the store is gone (connections broken) ........ SYSDB_ERR_CONN_LOST
 *   the store refuses (damaged file, bad URL) ..... SYSDB_ERR_BACKEND
 */
#ifndef PLATFORM_SYSDB_H
#define PLATFORM_SYSDB_H

#include <stdint.h>
#include <stddef.h>

#include "platform/export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Longest absolute path (bind path plus item name), without the NUL. */
#define SYSDB_MAX_PATH 1023u
/* Largest value of an item, in bytes. */
#define SYSDB_MAX_VALUE 65536u

/* Data types. */
#define SYSDB_TYPE_UINT32 1u /* length 4 */
#define SYSDB_TYPE_UINT64 2u /* length 8 */
#define SYSDB_TYPE_STRING 3u /* length = strlen + 1, NUL within the length */
#define SYSDB_TYPE_CLIENT 6u /* 4 opaque bytes */

/* Notification event codes. */
#define SYSDB_EVENT_CREATED 1u
#define SYSDB_EVENT_CHANGED 2u
#define SYSDB_EVENT_PRESENT 3u /* item existed when the registration was made */
#define SYSDB_EVENT_DELETED 4u

/* _sysdb_bind flags: recorded and otherwise ignored. The names say what the
 * debugging library binds each kind of connection for. */
#define SYSDB_BIND_PLAIN  0u  /* a short-lived connection (publication, operator tool) */
#define SYSDB_BIND_SHARED 50u /* a process's long-lived connection of a plane or condition */
#define SYSDB_BIND_CLEAR  16u /* a connection that only deletes by pattern */

/* _sysdb_register_notification events: one bit per event code. */
#define SYSDB_NOTIFY_CREATED 0x1u /* 1, and 3 for the items present at registration */
#define SYSDB_NOTIFY_CHANGED 0x2u /* 2 */
#define SYSDB_NOTIFY_DELETED 0x4u /* 4 */
#define SYSDB_NOTIFY_ALL     0x7u
/* _sysdb_register_notification scope: accepted and ignored. */
#define SYSDB_SCOPE_DEFAULT  0u
#define SYSDB_SCOPE_SUBTREE  1u

/* sysdb_item_set flags: SYSDB_SET_OWNED counts, the others are accepted and
 * ignored. */
#define SYSDB_SET_DEFAULT 0u
#define SYSDB_SET_CREATE  1u  /* the library's own writes say they create */
#define SYSDB_SET_OWNED 0x100u /* the item is the calling process's own: it vanishes
                                  from the store when the process dies */

/* sysdb_item_delete flags. */
#define SYSDB_DELETE_ONE     0u /* exactly the item named */
#define SYSDB_DELETE_PATTERN 4u /* ".*" components each match one path component */

/* _sysdb_register_notification delivery. */
#define SYSDB_DELIVER_LOOP   4u /* on evh's event loop */
#define SYSDB_DELIVER_THREAD 8u /* on the platform's notification thread (also when evh is 0) */

typedef struct sysdb_notification {
    const char *item;      /* item name relative to the connection's bind path */
    uint32_t event;        /* 1 created, 2 changed, 3 present when the registration was made, 4 deleted */
    uint32_t data_type;    /* 1 uint32, 2 uint64, 3 string, 6 client (4 opaque bytes) */
    void *prev_value; uint32_t prev_length;   /* set for 2 and 4 */
    void *new_value;  uint32_t new_length;    /* set for 1, 2 and 3 */
} sysdb_notification;

/* The record and its values belong to the platform and live for the call only;
 * the handler may change the value bytes (they are private copies). */
typedef uint32_t (*sysdb_notify_fn)(sysdb_notification *n, void *ctx);

/* Binds a connection at an absolute path ("/..."). The flags are recorded and
 * otherwise ignored. SYSDB_ERR_ABSENT when the presence file is unreadable.
 * The handle is an opaque id, never reused within the process. */
PLAT_API uint32_t _sysdb_bind(uint64_t *conn, const char *path, uint32_t flags);
/* Unbinds: its notification registrations end (as with unregister). A broken
 * connection is freed too (answers 0). */
PLAT_API uint32_t _sysdb_unbind(uint64_t conn);
/* The connection id: a positive number unique among live connections. The
 * event-connection service uses it to report the loss of this connection. */
PLAT_API uint32_t sysdb_conn_to_coid(uint64_t conn, int32_t *coid);

/* Registers fn for items below the bind path whose relative name, with its
 * marker components ("__TTY__x/", "__RACK__x/", "__PROC__x/", "__JID__x/",
 * "__SENDER__x/") taken out, begins with path ("" = every item). The items
 * present now are delivered once with event 3. events: bit set of the codes
 * 1 (bit 0x1), 2 (0x2), 4 (0x4); 3 comes with 1. scope and reserved are
 * accepted and ignored. The notification's item keeps its markers. Delivery:
 * SYSDB_DELIVER_LOOP with a live evh (else the process default loop) posts to
 * that loop; SYSDB_DELIVER_THREAD, or no loop, uses the platform's one
 * notification thread. Each registration sees its changes in the order they
 * were made. After unregister (or unbind) returns, no callback of
 * the registration starts; one running on another thread is waited for unless
 * the caller is that callback, so callers must not hold a lock that the
 * callback takes. */
PLAT_API uint32_t _sysdb_register_notification(uint64_t conn, const char *path, uint32_t events,
            uint32_t scope, sysdb_notify_fn fn, uint64_t evh, uint32_t reserved, void *ctx,
            uint32_t delivery, uint32_t *handle);
/* A registration of a broken connection still ends here, and a callback of
 * it that runs is still waited for; the answer is then SYSDB_ERR_CONN_LOST. */
PLAT_API uint32_t sysdb_notification_unregister(uint64_t conn, uint32_t handle);

/* Creates or replaces one item. Notifies 1 or 2. A name ending in "/" names
 * no item: SYSDB_ERR_INVALID_ARG. flags: SYSDB_SET_OWNED marks the item as
 * written on the process's own behalf (a state it publishes about itself):
 * the store removes it when the process dies, and every registration hears
 * of that as a deletion. Without it the item is nobody's and outlives every
 * process (operators' settings); writing it again decides anew. Other bits
 * are accepted and ignored. */
PLAT_API uint32_t sysdb_item_set(uint64_t conn, const char *item, uint32_t data_type, const void *value,
                        uint32_t length, uint32_t flags);
/* Deletes one item (flags 0) or every item matching a pattern (flags 4).
 * A pattern's ".*" components match exactly one component each, any other
 * component only itself; a pattern ending in "/" matches what it names and
 * every item below it (so ".*" twice, then "x/", deletes the items whose
 * third component is x). Notifies 4 for each item deleted. */
PLAT_API uint32_t sysdb_item_delete(uint64_t conn, const char *item_or_pattern, uint32_t flags);

/* Reads one item (absolute path when conn is 0, else relative). Copies at
 * most size bytes into value; *length gets the full length. SYSDB_NO_MATCH
 * when there is no such item. */
PLAT_API uint32_t sysdb_item_get(uint64_t conn, const char *item, uint32_t *data_type, void *value,
                        uint32_t size, uint32_t *length);

/* One step of sysdb_commit. */
#define SYSDB_OP_SET            1u /* item, data_type, value, length, flags as sysdb_item_set */
#define SYSDB_OP_DELETE         2u /* item: one item (none there: nothing) */
#define SYSDB_OP_DELETE_PATTERN 3u /* item: a pattern, as sysdb_item_delete with flags 4 */

typedef struct sysdb_op {
    uint32_t op;           /* SYSDB_OP_* */
    const char *item;      /* relative to the connection's bind path */
    uint32_t data_type;    /* SYSDB_OP_SET only */
    const void *value;
    uint32_t length;
    uint32_t flags;        /* SYSDB_OP_SET: sysdb_item_set's flags (SYSDB_SET_OWNED) */
} sysdb_op;

/* Makes several changes as one: all of them or none, in order, in one
 * transaction of the store (one write of the SQLite file, one wake-up of
 * the others), each item changed notified once with its final value. For
 * commands that change many items at once ("undebug all", "debug all", a
 * load). Every op is checked first as its single call would check it; the
 * first bad one answers that call's code (SYSDB_ERR_INVALID_ARG for an
 * unknown op) and nothing is written. A delete that finds nothing is no
 * error; SYSDB_NO_MATCH when every op is a delete and none found anything.
 * count 0 answers 0. At most SYSDB_MAX_OPS ops. */
#define SYSDB_MAX_OPS 65536u
PLAT_API uint32_t sysdb_commit(uint64_t conn, const sysdb_op *ops, uint32_t count);

/* One item of a listing: its name (relative to the connection's bind path,
 * absolute when the listing's conn is 0), type and value (valid for the call
 * only). A result other than 0 ends the listing, which then answers it. */
typedef uint32_t (*sysdb_list_fn)(const char *item, uint32_t data_type, const void *value,
                                  uint32_t length, void *ctx);

/* Lists the items whose name begins with path (literally: markers are not
 * taken out; "" lists everything below the bind path; absolute when conn is
 * 0), in path order, calling fn for each with no lock of the sysdb held (fn
 * may call the sysdb). *revision (when not NULL) gets the store's revision
 * that the listing reflects: it grows with every change committed, so that
 * a listing and the notifications that follow it can be told apart. */
PLAT_API uint32_t sysdb_item_list(uint64_t conn, const char *path, sysdb_list_fn fn, void *ctx,
                                  uint64_t *revision);

/* Why this process's last attempt to open the store failed, naming the
 * SYSDB_URL and the reason ("SYSDB_URL \"bogus:\" refused: unknown scheme
 * ..."); "" when it succeeded or none was made. Copies at most size bytes,
 * NUL included, into buf; *length gets the text's full length. */
PLAT_API uint32_t sysdb_store_problem(char *buf, uint32_t size, uint32_t *length);

/* The file whose readability means that the system database is installed:
 * $SYSDB_PRESENCE_FILE when set, else libplatform's own shared object. */
PLAT_API const char *sysdb_presence_file(void);

#ifdef __cplusplus
}
#endif

#endif
