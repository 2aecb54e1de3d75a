// A process that owns one item of an etcd store and lives until killed:
//   etcd_owner_helper etcd://HOST:PORT /path TTL
// prints "ready" once the item is written.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "config.h"
#include "platform/errors.h"
#include "store.h"

namespace {

class Quiet final : public sysdb::Listener {
public:
    void changed(const sysdb::Change &) override {}
    void lost(uint32_t) override {}
};

}  // namespace

int main(int argc, char **argv) {
    if (argc != 4) return 2;
    using namespace sysdb::etcd;
    Config cfg;
    std::string why;
    if (!parse_endpoints(std::string(argv[1]).substr(5), &cfg.endpoints, &why)) return 3;
    cfg.lease_ttl = static_cast<uint32_t>(atoi(argv[3]));
    cfg.timeout_ms = 10000;  // sanitizer builds connect slowly
    Quiet quiet;
    Store store(cfg, &quiet);
    if (store.start(&why) != PLAT_OK) {
        fprintf(stderr, "%s\n", why.c_str());
        return 4;
    }
    uint32_t v = 1;
    if (store.set(argv[2], {SYSDB_TYPE_UINT32, std::string(reinterpret_cast<char *>(&v), 4)},
                  true) != PLAT_OK)
        return 5;
    printf("ready\n");
    fflush(stdout);
    for (;;) pause();
}
