// What an etcd store URL and the process's settings select: the endpoints,
// the deadline of every call, the lease of the process's own items, and the
// transport (plain, or TLS with a client certificate).
#ifndef PLATFORM_ETCD_CONFIG_H
#define PLATFORM_ETCD_CONFIG_H

#include <stdint.h>

#include <string>
#include <string_view>
#include <vector>

namespace sysdb::etcd {

// Settings (environment variables) of the etcd store.
inline constexpr const char *kLeaseTtlSetting = "SYSDB_LEASE_TTL";    // seconds
inline constexpr const char *kTlsCaSetting = "SYSDB_TLS_CA";          // PEM file
inline constexpr const char *kTlsCertSetting = "SYSDB_TLS_CERT";      // PEM file
inline constexpr const char *kTlsKeySetting = "SYSDB_TLS_KEY";        // PEM file

inline constexpr uint32_t kDefaultTimeoutMs = 2000;  // the client passes SYSDB_DEADLINE_MS
inline constexpr uint32_t kDefaultLeaseTtl = 10;
inline constexpr uint32_t kMinLeaseTtl = 2;
inline constexpr uint32_t kMaxLeaseTtl = 3600;

struct Endpoint {
    std::string host;  // name, IPv4 address, or IPv6 address without brackets
    uint16_t port = 0;
    std::string target() const;  // "host:port", IPv6 in brackets
};

struct Config {
    std::vector<Endpoint> endpoints;
    uint32_t timeout_ms = kDefaultTimeoutMs;
    uint32_t lease_ttl = kDefaultLeaseTtl;
    bool tls = false;
    std::string ca_pem, cert_pem, key_pem;  // contents, not paths
};

// Parses the part of "etcd://HOST:PORT[,HOST:PORT...]" after "etcd:"
// ("//HOST:PORT,..."). On failure answers false and a sentence naming the
// fault in *why.
bool parse_endpoints(std::string_view rest, std::vector<Endpoint> *out, std::string *why);

// Reads the settings through get (getenv in the process; a table in tests)
// and the TLS files they name. Same failure convention.
using GetSetting = const char *(*)(const char *name);
bool read_settings(GetSetting get, Config *cfg, std::string *why);

}  // namespace sysdb::etcd

#endif
