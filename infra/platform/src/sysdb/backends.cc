// SYSDB_URL schemes and the backend each one opens, and the reason the last
// opening was refused.
#include "sysdb/backend.h"

#include <string.h>

#include <algorithm>
#include <mutex>
#include <string>

#include "platform/errors.h"
#include "platform/sysdb.h"
#include "platform/syslog.h"

namespace sysdb {
namespace {

using OpenFn = uint32_t (*)(std::string_view rest, Listener *listener,
                            std::unique_ptr<Backend> *out);

struct Scheme {
    std::string_view name;
    OpenFn open;
};

constexpr Scheme kSchemes[] = {
    {"memory", open_memory_backend},
    {"sqlite", open_sqlite_backend},
};

// The opening under way (the client opens under its lock, so one at a time
// per process) and what the last one was told.
struct Opening {
    std::mutex mu;
    std::string url;      // as SYSDB_URL gave it
    std::string problem;  // "" after a success
    bool refused = false;
};

Opening &opening() {
    static Opening *o = new Opening;  // usable from any destructor
    return *o;
}

// How the URL is named in messages: unset is the default store.
std::string url_text(std::string_view url) {
    if (url.empty()) return "SYSDB_URL unset (the machine's default store)";
    return "SYSDB_URL \"" + std::string(url) + "\"";
}

void begin(std::string_view url) {
    Opening &o = opening();
    std::lock_guard<std::mutex> g(o.mu);
    o.url.assign(url);
    o.problem.clear();
    o.refused = false;
}

// A failure no backend explained still names the URL.
void finish(uint32_t rc) {
    Opening &o = opening();
    std::lock_guard<std::mutex> g(o.mu);
    if (rc == PLAT_OK || o.refused) return;
    o.problem = url_text(o.url) + ": " + verr_strerror(rc);
    o.refused = true;
}

std::string known_schemes() {
    std::string out;
    for (const Scheme &s : kSchemes) out += (out.empty() ? "" : ", ") + std::string(s.name) + ":";
    return out;
}

}  // namespace

uint32_t refuse_store(std::string_view what, std::string_view detail) {
    Opening &o = opening();
    std::string text;
    {
        std::lock_guard<std::mutex> g(o.mu);
        o.problem = url_text(o.url) + " refused: " + std::string(what) +
                    (detail.empty() ? "" : ": " + std::string(detail));
        o.refused = true;
        text = o.problem;
    }
    vo_syslog(3, "sysdb: %s", text.c_str());
    return SYSDB_ERR_BACKEND;
}

uint32_t open_backend(const char *url, Listener *listener, std::unique_ptr<Backend> *out) {
    std::string_view u = url ? url : "";
    begin(u);
    uint32_t rc;
    // With no setting the process joins the machine's shared store.
    if (u.empty()) {
        rc = open_sqlite_backend("", listener, out);
        finish(rc);
        return rc;
    }
    size_t colon = u.find(':');
    std::string_view scheme = u.substr(0, colon);
    std::string_view rest = colon == std::string_view::npos ? "" : u.substr(colon + 1);
    for (const Scheme &s : kSchemes) {
        if (s.name != scheme) continue;
        rc = s.open(rest, listener, out);
        finish(rc);
        return rc;
    }
    return refuse_store("unknown scheme \"" + std::string(scheme) + "\"", "known: " + known_schemes());
}

}  // namespace sysdb

PLAT_API uint32_t sysdb_store_problem(char *buf, uint32_t size, uint32_t *length) {
    if ((buf == nullptr && size != 0) || length == nullptr) return SYSDB_ERR_INVALID_ARG;
    sysdb::Opening &o = sysdb::opening();
    std::lock_guard<std::mutex> g(o.mu);
    *length = static_cast<uint32_t>(o.problem.size());
    if (size != 0) {
        size_t n = std::min<size_t>(o.problem.size(), size - 1);
        memcpy(buf, o.problem.data(), n);
        buf[n] = '\0';
    }
    return PLAT_OK;
}
