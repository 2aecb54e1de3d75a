// The entry of the etcd store's shared object: libplatform loads it when a
// SYSDB_URL names an etcd cluster, so that no other process maps gRPC.
#include <stdlib.h>

#include <memory>
#include <string>

#include "config.h"
#include "module.h"
#include "platform/errors.h"
#include "platform/syslog.h"
#include "store.h"

extern "C" __attribute__((visibility("default"))) uint32_t platform_etcd_open(
    uint32_t abi, const char *rest, size_t len, sysdb::Listener *listener,
    sysdb::LegacyBackend **out, char *why, size_t why_size) {
    using namespace sysdb::etcd;
    auto report = [&](uint32_t rc, const std::string &text) {
        vo_syslog(3, "sysdb: %s", text.c_str());
        if (why && why_size) {
            size_t n = std::min(text.size(), why_size - 1);
            text.copy(why, n);
            why[n] = '\0';
        }
        return rc;
    };
    if (abi != PLATFORM_ETCD_ABI)
        return report(SYSDB_ERR_BACKEND, "the etcd store module was built for another libplatform");
    Config cfg;
    std::string text;
    if (!parse_endpoints(std::string_view(rest, len), &cfg.endpoints, &text))
        return report(SYSDB_ERR_INVALID_ARG, text);
    auto env = [](const char *name) -> const char * { return getenv(name); };
    if (!read_settings(env, &cfg, &text)) return report(SYSDB_ERR_INVALID_ARG, text);
    auto store = std::make_unique<Store>(std::move(cfg), listener);
    if (uint32_t rc = store->start(&text)) return report(rc, text);
    *out = store.release();
    return PLAT_OK;
}
