// Error-code registry: one table gives every known code its text; message
// files of other components are recorded when registered.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <map>
#include <mutex>
#include <string>

#include "fault_internal.h"
#include "platform/errors.h"
#include "platform/syslog.h"

namespace {

struct CodeText {
    uint32_t code;
    const char *text;
};

// The debugging library's codes (component 710) are built in, beside ours.
constexpr CodeText kTexts[] = {
    {0x00000000u, "success"},
    // debugging library
    {0xa1630200u, "invalid argument or malformed input"},
    {0xa1630400u, "lock operation failed"},
    {0xa1630410u, "lock operation failed: lock held by another thread"},
    {0xc1630600u, "out of memory, or no free terminal slot"},
    {0xa1630800u, "value type not supported by the event, or value invalid for its type"},
    {0x41630a00u, "an identical request is already present"},
    {0x41630c00u, "no debug event matches the item"},
    {0x21630e00u, "debug registration already made"},
    {0x21631000u, "debug registration pending"},
    {0xa1631200u, "a debug event's mutex could not be initialised"},
    {0xa1633e00u, "system database operation failed or tuple name malformed"},
    // sysdb client
    {SYSDB_ERR_ABSENT, "system database not available"},
    {SYSDB_ERR_INVALID_ARG, "sysdb: invalid argument (null pointer, bad flags or data type)"},
    {SYSDB_ERR_UNKNOWN_CONN, "sysdb: no such connection"},
    {SYSDB_ERR_PATH_TOO_LONG, "sysdb: path or item name too long"},
    {SYSDB_ERR_BAD_LENGTH, "sysdb: value length wrong for its data type"},
    {SYSDB_ERR_NOMEM, "sysdb: out of memory"},
    {SYSDB_ERR_CONN_LOST, "sysdb: the connection was lost"},
    {SYSDB_ERR_UNKNOWN_REG, "sysdb: no such notification registration"},
    {SYSDB_ERR_BACKEND, "sysdb: the store failed"},
    {SYSDB_NO_MATCH, "sysdb: no item matched"},
    // event manager
    {EVENT_ERR_INVALID_ARG, "event manager: invalid argument"},
    {EVENT_ERR_UNKNOWN, "event manager: no such event manager or connection"},
    {EVENT_ERR_NOMEM, "event manager: out of memory"},
    {EVENT_ERR_STATE, "event manager: operation not allowed in this state"},
    {EVENT_CONN_OPEN_PENDING, "event connection: open accepted, connect scheduled"},
    // process manager
    {SYSMGR_ERR_NO_LAUNCHER, "process manager: not started by a launcher"},
    {SYSMGR_ERR_INVALID_ARG, "process manager: invalid argument"},
    {SYSMGR_ERR_NOT_FOUND, "process manager: no such process"},
    {SYSMGR_ERR_BAD_VALUE, "process manager: launcher setting is not a number"},
    {SYSMGR_ERR_TOO_SMALL, "process manager: buffer too small for the name"},
    // error registry
    {VERR_ERR_INVALID_ARG, "error registry: invalid argument"},
    {VERR_ERR_NOT_FOUND, "error registry: message file not found"},
};

constexpr uint32_t kDebugComponent = 710;
constexpr size_t kMaxFileName = 4096;
constexpr size_t kMaxComponent = 0x3ff;  // the component field of a code is 10 bits

struct Registered {
    std::mutex mu;
    std::map<uint32_t, std::string> files;
};

Registered &registered() {
    static Registered *r = new Registered;  // outlives other libraries' destructors
    return *r;
}

}  // namespace

extern "C" {

PLAT_API uint32_t verr_register_dll(uint32_t component, const char *file) {
    uint32_t forced = 0;
    PlatFault f = plat_fault_check("verr_register_dll", &forced);
    if (f == PlatFault::fail) return forced;
    if (component == 0 || component > kMaxComponent || file == nullptr ||
        strnlen(file, kMaxFileName) >= kMaxFileName)
        return VERR_ERR_INVALID_ARG;
    // Our own texts need no file; any other component must name one.
    if (component != kDebugComponent && file[0] == '\0') return VERR_ERR_NOT_FOUND;
    {
        Registered &r = registered();
        std::lock_guard<std::mutex> g(r.mu);
        r.files[component] = file;
    }
    return f == PlatFault::answer ? forced : PLAT_OK;
}

PLAT_API const char *verr_strerror(uint32_t code) {
    for (const CodeText &t : kTexts)
        if (t.code == code) return t.text;
    static thread_local char buf[32];
    snprintf(buf, sizeof buf, "error 0x%08x", code);
    return buf;
}

PLAT_API uint32_t zor_errmsg(const zor_msg_rec *rec, int severity, ...) {
    uint32_t forced = 0;
    PlatFault f = plat_fault_check("zor_errmsg", &forced);
    if (f == PlatFault::fail) return forced;
    if (rec == nullptr || rec->text == nullptr || severity < 0 || severity > 7)
        return VERR_ERR_INVALID_ARG;

    char body[2048];
    va_list ap;
    va_start(ap, severity);
    vsnprintf(body, sizeof body, rec->text, ap);
    va_end(ap);
    auto field = [](const char *s) { return s ? s : ""; };
    vo_syslog(severity, "%%%s-%%%s-%%%s: %s", field(rec->facility), field(rec->category),
              field(rec->mnemonic), body);
    return f == PlatFault::answer ? forced : PLAT_OK;
}

}  // extern "C"
