// integration_items: the store's items for the integration tests, read and
// written through libplatform by a process of its own (the test process keeps
// no store open, so each test's store stays its own).
//
//   integration_items list PREFIX              one line per item below PREFIX:
//                                              PATH <tab> TYPE <tab> HEX-BYTES
//   integration_items set PATH TYPE HEX-BYTES  writes one item (absolute PATH)
//
// The store is the one SYSDB_URL names. Exit status 0, or 1 with a message.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "platform/errors.h"
#include "platform/sysdb.h"
#include "platform/test/sysdb_ctl.h"

namespace {

void print_item(const char *path, uint32_t data_type, const void *value, uint32_t length, void *) {
    printf("%s\t%u\t", path, data_type);
    const auto *b = static_cast<const unsigned char *>(value);
    for (uint32_t i = 0; i < length; i++) printf("%02x", b[i]);
    printf("\n");
}

bool from_hex(const char *hex, std::string *out) {
    size_t n = strlen(hex);
    if (n % 2 != 0) return false;
    for (size_t i = 0; i < n; i += 2) {
        char pair[3] = {hex[i], hex[i + 1], 0};
        char *end = nullptr;
        unsigned long v = strtoul(pair, &end, 16);
        if (end != pair + 2) return false;
        out->push_back(static_cast<char>(v));
    }
    return true;
}

int fail(const char *what, uint32_t rc) {
    fprintf(stderr, "integration_items: %s: %s\n", what, verr_strerror(rc));
    return 1;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 3 && strcmp(argv[1], "list") == 0) {
        uint64_t conn = 0;
        uint32_t rc = _sysdb_bind(&conn, "/", 0);
        if (rc != PLAT_OK) return fail("bind", rc);
        sysdb_test_foreach(argv[2], print_item, nullptr);
        _sysdb_unbind(conn);
        return 0;
    }
    if (argc == 5 && strcmp(argv[1], "set") == 0) {
        std::string path = argv[2], bytes;
        size_t slash = path.rfind('/');
        char *end = nullptr;
        unsigned long type = strtoul(argv[3], &end, 10);
        if (path.empty() || path[0] != '/' || slash + 1 >= path.size() || *end != '\0' || !from_hex(argv[4], &bytes)) {
            fprintf(stderr, "integration_items: bad arguments\n");
            return 1;
        }
        uint64_t conn = 0;
        std::string bind = path.substr(0, slash + 1);
        uint32_t rc = _sysdb_bind(&conn, bind.c_str(), 0);
        if (rc != PLAT_OK) return fail("bind", rc);
        rc = sysdb_item_set(conn, path.c_str() + slash + 1, uint32_t(type), bytes.data(), uint32_t(bytes.size()), 0);
        _sysdb_unbind(conn);
        return rc == PLAT_OK ? 0 : fail("set", rc);
    }
    fprintf(stderr, "usage: integration_items list PREFIX | set PATH TYPE HEX-BYTES\n");
    return 1;
}
