/*
 * Turns the text of an etcd URL and the process's settings into checked Config fields, stopping at
 * the first fault with a sentence in *why. parse_endpoints splits the list at commas and passes
 * each part through valid_host and parse_number. read_settings checks the lease time and which TLS
 * settings occur together before read_pem loads a file. The two calls fill different fields and do
 * not depend on each other. After a failure the output may be partly filled, so it is usable only
 * when the answer is true.
 */
#include "config.h"

#include <stdio.h>
#include <stdlib.h>

#include <charconv>

namespace sysdb::etcd {
namespace {

// The whole text must be digits: from_chars skips no blanks and takes no sign for an unsigned
// number, and the check of end refuses a tail as in "80x". A number beyond 64 bits comes back as
// an error in ec. *out is written only on success.
bool parse_number(std::string_view text, uint64_t max, uint64_t *out) {
    if (text.empty()) return false;
    uint64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || v > max) return false;
    *out = v;
    return true;
}

// Checks length and characters, not whether the name is well formed or resolves. A colon passes
// only for a host that stood in brackets.
bool valid_host(std::string_view h, bool bracketed) {
    if (h.empty() || h.size() > 253) return false;
    for (char c : h) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '.' || (bracketed && c == ':');
        if (!ok) return false;
    }
    return true;
}

// A PEM file of at most 1 MiB, read whole.
bool read_pem(const char *setting, const char *path, std::string *out, std::string *why) {
    FILE *f = fopen(path, "rb");
    if (!f) {
        *why = std::string(setting) + ": cannot open " + path;
        return false;
    }
    std::string data;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
        data.append(buf, n);
        // Bounds the memory used for an oversized file: data ends at most one buffer above 1 MiB,
        // and the size check below then refuses it.
        if (data.size() > (1u << 20)) break;
    }
    // A read error ends the loop just as the end of the file does, and f can no longer be asked
    // once it is closed.
    bool err = ferror(f) != 0;
    fclose(f);
    if (err || data.size() > (1u << 20) || data.find("-----BEGIN ") == std::string::npos) {
        *why = std::string(setting) + ": " + path + " is not a PEM file";
        return false;
    }
    *out = std::move(data);
    return true;
}

}  // namespace

std::string Endpoint::target() const {
    if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
    return host + ":" + std::to_string(port);
}

bool parse_endpoints(std::string_view rest, std::vector<Endpoint> *out, std::string *why) {
    out->clear();
    if (rest.substr(0, 2) != "//") {
        *why = "etcd URL must be etcd://HOST:PORT[,HOST:PORT...]";
        return false;
    }
    rest.remove_prefix(2);
    if (rest.empty()) {
        *why = "etcd URL names no endpoint";
        return false;
    }
    while (true) {
        size_t comma = rest.find(',');
        std::string_view one = rest.substr(0, comma);
        Endpoint ep;
        std::string_view host, port;
        bool bracketed = !one.empty() && one.front() == '[';
        if (bracketed) {
            size_t close = one.find(']');
            // For "[::1]:2379" close is 4, the host is the 3 characters from 1 and the port starts
            // at 6. The size test comes first so that one[close + 1] is not read past the end.
            if (close == std::string_view::npos || close + 1 >= one.size() || one[close + 1] != ':') {
                *why = "etcd endpoint '" + std::string(one) + "' is not [ADDRESS]:PORT";
                return false;
            }
            host = one.substr(1, close - 1);
            port = one.substr(close + 2);
        } else {
            // Splitting at the last colon leaves "::1" as the host of an unbracketed "::1:2379",
            // which valid_host then refuses for its colons.
            size_t colon = one.rfind(':');
            if (colon == std::string_view::npos) {
                *why = "etcd endpoint '" + std::string(one) + "' has no port";
                return false;
            }
            host = one.substr(0, colon);
            port = one.substr(colon + 1);
        }
        if (!valid_host(host, bracketed)) {
            *why = "etcd endpoint '" + std::string(one) + "' has a bad host";
            return false;
        }
        uint64_t p = 0;
        // parse_number has only an upper bound, so port 0 is refused separately. The bound of
        // 65535 keeps the cast below lossless.
        if (!parse_number(port, 65535, &p) || p == 0) {
            *why = "etcd endpoint '" + std::string(one) + "' has a bad port";
            return false;
        }
        ep.host.assign(host);
        ep.port = static_cast<uint16_t>(p);
        out->push_back(std::move(ep));
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
        // Reached only when a comma followed, so 64 endpoints pass and a 65th is refused. A
        // trailing comma on a shorter list leaves an empty part, which fails in the next round as
        // having no port.
        if (out->size() >= 64) {
            *why = "etcd URL names more than 64 endpoints";
            return false;
        }
    }
    return true;
}

bool read_settings(GetSetting get, Config *cfg, std::string *why) {
    uint64_t v = 0;
    // An unset and an empty setting both leave the lease time already in cfg.
    if (const char *t = get(kLeaseTtlSetting); t && *t) {
        if (!parse_number(t, kMaxLeaseTtl, &v) || v < kMinLeaseTtl) {
            *why = std::string(kLeaseTtlSetting) + " must be a number of seconds from " +
                   std::to_string(kMinLeaseTtl) + " to " + std::to_string(kMaxLeaseTtl);
            return false;
        }
        cfg->lease_ttl = static_cast<uint32_t>(v);
    }
    const char *ca = get(kTlsCaSetting), *cert = get(kTlsCertSetting), *key = get(kTlsKeySetting);
    bool has_ca = ca && *ca, has_cert = cert && *cert, has_key = key && *key;
    if (has_cert != has_key) {
        *why = std::string(kTlsCertSetting) + " and " + kTlsKeySetting + " go together";
        return false;
    }
    // has_key equals has_cert by now, so this covers the key as well. A CA alone is accepted and
    // gives TLS without a client certificate.
    if (has_cert && !has_ca) {
        *why = std::string(kTlsCertSetting) + " needs " + kTlsCaSetting;
        return false;
    }
    cfg->tls = has_ca;
    if (has_ca && !read_pem(kTlsCaSetting, ca, &cfg->ca_pem, why)) return false;
    if (has_cert && !read_pem(kTlsCertSetting, cert, &cfg->cert_pem, why)) return false;
    if (has_key && !read_pem(kTlsKeySetting, key, &cfg->key_pem, why)) return false;
    return true;
}

}  // namespace sysdb::etcd
