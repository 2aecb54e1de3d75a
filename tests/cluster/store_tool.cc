// cluster_store: bulk work on the store for the cluster tests and
// benchmarks, as a process of its own on a node (the store is the one
// SYSDB_URL names).
//
//   cluster_store fill BIND COUNT SIZE    COUNT string items BIND/k<i>, SIZE bytes each
//   cluster_store delete BIND PATTERN     deletes what PATTERN (relative to BIND) matches
//
// Exit status 0, or 1 with a message naming the call that failed.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "platform/errors.h"
#include "platform/sysdb.h"

namespace {

int fail(const char *what, uint32_t rc) {
    fprintf(stderr, "cluster_store: %s: %s\n", what, verr_strerror(rc));
    return 1;
}

bool number(const char *text, unsigned long max, unsigned long *out) {
    char *end = nullptr;
    *out = strtoul(text, &end, 10);
    return end != text && *end == '\0' && *out <= max;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: cluster_store fill BIND COUNT SIZE | delete BIND PATTERN\n");
        return 2;
    }
    uint64_t conn = 0;
    uint32_t rc = _sysdb_bind(&conn, argv[2], 0);
    if (rc != 0) return fail("bind", rc);
    if (strcmp(argv[1], "fill") == 0 && argc == 5) {
        unsigned long count = 0, size = 0;
        if (!number(argv[3], 1000000, &count) || !number(argv[4], SYSDB_MAX_VALUE - 1, &size) || size == 0) {
            fprintf(stderr, "cluster_store: bad COUNT or SIZE\n");
            return 2;
        }
        std::string value(size - 1, 'x');
        for (unsigned long i = 0; i < count; i++) {
            const std::string name = "k" + std::to_string(i);
            rc = sysdb_item_set(conn, name.c_str(), SYSDB_TYPE_STRING, value.c_str(), uint32_t(size), 0);
            if (rc != 0) return fail("set", rc);
        }
    } else if (strcmp(argv[1], "delete") == 0 && argc == 4) {
        rc = sysdb_item_delete(conn, argv[3], SYSDB_DELETE_PATTERN);
        if (rc != 0 && rc != SYSDB_NO_MATCH) return fail("delete", rc);
    } else {
        fprintf(stderr, "cluster_store: unknown verb \"%s\"\n", argv[1]);
        return 2;
    }
    _sysdb_unbind(conn);
    return 0;
}
