// URL and settings of the etcd store, and how items are kept in its values.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "codec.h"
#include "config.h"
#include "etcd/etcd_fixture.h"

namespace {

using namespace sysdb::etcd;

// Each input is what follows "etcd:" in a URL, so the leading slashes are still there. target()
// gives back host and port as written, and an IPv6 address keeps its brackets, without which its
// own colons would run into the port's.
TEST(EtcdUrl, EndpointLists) {
    struct Case {
        const char *rest;
        std::vector<std::string> targets;
    } cases[] = {
        {"//127.0.0.1:2379", {"127.0.0.1:2379"}},
        {"//a:1,b.example:65535", {"a:1", "b.example:65535"}},
        {"//[::1]:2379,[fe80::1]:4001", {"[::1]:2379", "[fe80::1]:4001"}},
        {"//node-1:2379,10.0.0.2:2379,node-3:2379", {"node-1:2379", "10.0.0.2:2379", "node-3:2379"}},
    };
    for (const Case &c : cases) {
        std::vector<Endpoint> eps;
        std::string why;
        ASSERT_TRUE(parse_endpoints(c.rest, &eps, &why)) << c.rest << ": " << why;
        // Asserted rather than expected: the next loop indexes both lists with the same i, so a
        // shorter result must end the test first.
        ASSERT_EQ(eps.size(), c.targets.size()) << c.rest;
        for (size_t i = 0; i < eps.size(); ++i) EXPECT_EQ(eps[i].target(), c.targets[i]) << c.rest;
    }
}

// The cause is only a fragment of the message, so the rest of the wording may change. A comma
// always starts another entry: "//a:1," leaves an empty second one, reported as having no port,
// while "//" alone counts as no endpoint. 65535 passes in the test above and 65536 is refused
// here, which fixes the upper limit of a port; 0 is refused as well.
TEST(EtcdUrl, MalformedUrlsNameTheirFault) {
    struct Case {
        const char *rest, *cause;
    } cases[] = {
        {"", "etcd://HOST:PORT"},
        {"127.0.0.1:2379", "etcd://HOST:PORT"},
        {"//", "no endpoint"},
        {"//host", "has no port"},
        {"//host:", "bad port"},
        {"//host:0", "bad port"},
        {"//host:65536", "bad port"},
        {"//host:12ab", "bad port"},
        {"//:2379", "bad host"},
        {"//a:1,", "has no port"},
        {"//a:1,,b:2", "has no port"},
        {"//ho st:1", "bad host"},
        {"//[::1:2379", "[ADDRESS]:PORT"},
        {"//[::1]2379", "[ADDRESS]:PORT"},
        {"//host:1/path", "bad port"},
        {"//us$er:1", "bad host"},
    };
    for (const Case &c : cases) {
        std::vector<Endpoint> eps;
        std::string why;
        EXPECT_FALSE(parse_endpoints(c.rest, &eps, &why)) << c.rest;
        EXPECT_NE(why.find(c.cause), std::string::npos) << c.rest << ": " << why;
    }
}

// Global because table_env is a plain function and can capture nothing. Each test fills it before
// calling read_settings, and a pointer table_env returned lasts only until the map is changed
// again.
std::map<std::string, std::string> g_env;
const char *table_env(const char *name) {
    auto it = g_env.find(name);
    // An unset name gives null, as getenv does, so that unset and set to nothing stay distinct.
    return it == g_env.end() ? nullptr : it->second.c_str();
}

TEST(EtcdSettings, DefaultsAndValues) {
    g_env.clear();
    Config cfg;
    std::string why;
    ASSERT_TRUE(read_settings(table_env, &cfg, &why)) << why;
    EXPECT_EQ(cfg.timeout_ms, kDefaultTimeoutMs);
    EXPECT_EQ(cfg.lease_ttl, kDefaultLeaseTtl);
    EXPECT_FALSE(cfg.tls);
    // Assigning replaces the whole table, so no setting of an earlier step lingers.
    g_env = {{"SYSDB_LEASE_TTL", "3"}};
    ASSERT_TRUE(read_settings(table_env, &cfg, &why)) << why;
    EXPECT_EQ(cfg.lease_ttl, 3u);
}

// Refusals come from three places: a lease time that is no number or out of range, TLS settings
// that lack their partner, and files that are missing or not PEM. Each message has to name the
// setting or the trouble.
TEST(EtcdSettings, RefusedSettingsNameTheSetting) {
    testetcd::TempDir dir("settings");
    const std::string pem = dir.path() + "/x.pem", junk = dir.path() + "/junk";
    FILE *f = fopen(pem.c_str(), "w");
    // Only the BEGIN and END lines matter here. The body is too short for a certificate, yet the
    // last step of this test accepts the file, so read_settings checks the form and leaves the
    // certificate itself to the TLS library.
    fputs("-----BEGIN CERTIFICATE-----\nAA==\n-----END CERTIFICATE-----\n", f);
    fclose(f);
    f = fopen(junk.c_str(), "w");
    fputs("not a certificate", f);
    fclose(f);
    struct Case {
        std::map<std::string, std::string> env;
        const char *cause;
    } cases[] = {
        {{{"SYSDB_LEASE_TTL", "soon"}}, "SYSDB_LEASE_TTL"},
        {{{"SYSDB_LEASE_TTL", "99999"}}, "SYSDB_LEASE_TTL"},
        {{{"SYSDB_LEASE_TTL", "1"}}, "SYSDB_LEASE_TTL"},
        {{{"SYSDB_LEASE_TTL", "-5"}}, "SYSDB_LEASE_TTL"},
        {{{"SYSDB_TLS_CERT", pem}}, "go together"},
        {{{"SYSDB_TLS_CERT", pem}, {"SYSDB_TLS_KEY", pem}}, "needs SYSDB_TLS_CA"},
        {{{"SYSDB_TLS_CA", dir.path() + "/missing.pem"}}, "cannot open"},
        {{{"SYSDB_TLS_CA", junk}}, "not a PEM file"},
        {{{"SYSDB_TLS_CA", pem}, {"SYSDB_TLS_CERT", pem}, {"SYSDB_TLS_KEY", junk}},
         "SYSDB_TLS_KEY"},
    };
    for (const Case &c : cases) {
        g_env = c.env;
        // A new Config for each case, so that nothing a refused case had already stored can help
        // the next one.
        Config cfg;
        std::string why;
        EXPECT_FALSE(read_settings(table_env, &cfg, &why)) << c.cause;
        EXPECT_NE(why.find(c.cause), std::string::npos) << why;
    }
    // A CA alone is enough to turn TLS on; the client certificate is optional and stays empty.
    g_env = {{"SYSDB_TLS_CA", pem}};
    Config cfg;
    std::string why;
    EXPECT_TRUE(read_settings(table_env, &cfg, &why)) << why;
    EXPECT_TRUE(cfg.tls);
    EXPECT_TRUE(cfg.cert_pem.empty());
}

// Lengths are given explicitly because the bytes hold NULs, at which a plain literal would end.
// Strings carry their closing NUL as part of the value; the longest one here is 65536 bytes with
// it.
TEST(EtcdCodec, ItemsKeepTypeAndExactBytes) {
    const std::string with_nuls("a\0b\0", 4);
    sysdb::Value cases[] = {
        {SYSDB_TYPE_UINT32, std::string("\x01\x00\x00\x80", 4)},
        {SYSDB_TYPE_UINT64, std::string("\xff\x00\x01\x02\x03\x04\x05\x06", 8)},
        {SYSDB_TYPE_STRING, std::string("x\0", 2)},
        {SYSDB_TYPE_STRING, std::string(65535, 'z') + std::string(1, '\0')},
        {SYSDB_TYPE_CLIENT, std::string("\0\0\0\0", 4)},
    };
    for (const sysdb::Value &v : cases) {
        sysdb::Value back;
        ASSERT_TRUE(decode_value(encode_value(v), &back)) << v.type;
        EXPECT_EQ(back.type, v.type);
        EXPECT_EQ(back.bytes, v.bytes);
    }
}

TEST(EtcdCodec, ValuesThatAreNoItemsAreRefused) {
    // A well-formed uint32 item, which the cases below cut, extend or relabel. Adding "x", for
    // instance, leaves five value bytes where the type needs four. encode_value also builds some
    // of the bad ones, so refusing them is up to decode_value.
    const std::string ok = encode_value({SYSDB_TYPE_UINT32, std::string(4, '\x07')});
    const std::string cases[] = {
        "",
        std::string(1, kFormat),
        ok.substr(0, 4),                       // truncated header
        ok.substr(0, ok.size() - 1),           // truncated value
        ok + "x",                              // length wrong for the type
        "plain text someone else stored",
        std::string("\x02", 1) + ok.substr(1), // another format
        encode_value({99, "abcd"}),            // unknown type
        encode_value({SYSDB_TYPE_STRING, "no nul"}),
        encode_value({SYSDB_TYPE_STRING, std::string(SYSDB_MAX_VALUE + 1, 'a') + '\0'}),
    };
    for (const std::string &raw : cases) {
        sysdb::Value v;
        EXPECT_FALSE(decode_value(raw, &v)) << raw.size();
    }
}

// A tree key starts with a slash, holds no NUL and has a bounded length; the last refused key is
// one byte over SYSDB_MAX_PATH. prefix_end gives the first key past all those with the prefix by
// raising the last byte: '/' becomes '0'. A 0xff cannot be raised, so it is dropped and the byte
// before it goes up, turning "a\xff" into "b".
TEST(EtcdCodec, TreeKeysAndRanges) {
    EXPECT_TRUE(in_tree("/debug/x"));
    EXPECT_FALSE(in_tree(""));
    EXPECT_FALSE(in_tree("debug/x"));
    EXPECT_FALSE(in_tree(std::string("/a\0b", 4)));
    EXPECT_FALSE(in_tree("/" + std::string(SYSDB_MAX_PATH, 'a')));
    EXPECT_EQ(prefix_end("/"), "0");
    EXPECT_EQ(prefix_end("/a/"), "/a0");
    EXPECT_EQ(prefix_end("a\xff"), "b");
    EXPECT_EQ(prefix_end(""), std::string(1, '\0'));
}

}  // namespace
