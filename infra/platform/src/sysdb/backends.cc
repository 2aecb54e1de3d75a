// SYSDB_URL schemes and the backend each one opens.
#include "sysdb/backend.h"

#include "platform/errors.h"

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
    {"etcd", open_etcd_backend},
};

}  // namespace

uint32_t open_backend(const char *url, Listener *listener, std::unique_ptr<Backend> *out) {
    std::string_view u = url ? url : "";
    // With no setting the process joins the machine's shared store.
    if (u.empty()) return open_sqlite_backend("", listener, out);
    size_t colon = u.find(':');
    std::string_view scheme = u.substr(0, colon);
    std::string_view rest = colon == std::string_view::npos ? "" : u.substr(colon + 1);
    for (const Scheme &s : kSchemes)
        if (s.name == scheme) return s.open(rest, listener, out);
    return SYSDB_ERR_BACKEND;
}

}  // namespace sysdb
