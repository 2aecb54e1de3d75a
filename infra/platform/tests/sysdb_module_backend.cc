// A backend of its own shared object, built as an outside backend is: the
// in-process store's code behind the one exported factory, loaded for the
// URL scheme "plugtest".
#include "sysdb/backend.h"

extern "C" __attribute__((visibility("default"))) uint32_t sysdb_backend_open(
    const sysdb::OpenArgs *args, std::unique_ptr<sysdb::Backend> *out) {
    static_assert(std::is_same_v<decltype(&sysdb_backend_open), sysdb::FactoryFn>);
    return sysdb::open_memory_backend(args, out);
}
