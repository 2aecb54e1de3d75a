// Error-code registry: one table gives every code of the platform its text;
// other components register the texts of theirs, and their message files.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "fault_internal.h"
#include "platform/errors.h"
#include "platform/syslog.h"

namespace {

// Turns 32-bit codes into text and formats log messages. The two registration calls check their
// arguments, then write to one shared registry under its mutex. Lookup tries the built-in table
// first, then the registered texts, and finally formats the bare number. Logging a message record
// does not touch the registry. A component can register an empty file name only after it has
// registered texts, so the order of those calls matters.
struct CodeText {
    uint32_t code;
    const char *text;
};

// Scanned before the registered texts, so a component that registers a code listed here is
// accepted but its text is not returned.
constexpr CodeText kTexts[] = {
    {0x00000000u, "success"},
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
    {SYSDB_ERR_RETRY, "sysdb: the store is busy, try again"},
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

// The check rejects lengths of 4096 and up, so the longest accepted name is 4095 bytes plus its
// terminator.
constexpr size_t kMaxFileName = 4096;
constexpr size_t kMaxComponent = 0x3ff;  // the component field of a code is 10 bits
constexpr size_t kMaxText = 1024;

struct Registered {
    std::mutex mu;
    std::map<uint32_t, std::string> files;
    // Texts are never freed: verr_strerror hands out their addresses without
    // a lock, so a replaced text moves to `retired` instead.
    std::map<uint32_t, std::unique_ptr<std::string>> texts;
    // Moving a unique_ptr here passes on ownership but leaves the string where it is, so pointers
    // already handed out stay valid.
    std::vector<std::unique_ptr<std::string>> retired;
    std::set<uint32_t> components_with_texts;
};

// The first call creates the registry; C++ makes that initialization thread-safe, so callers need
// the mutex only for the contents.
Registered &registered() {
    static Registered *r = new Registered;  // outlives other libraries' destructors
    return *r;
}

}  // namespace

extern "C" {

PLAT_API uint32_t verr_register_dll(uint32_t component, const char *file) {
    uint32_t forced = 0;
    // With fail, the forced code returns before the arguments are examined; with answer, the work
    // is done and the forced code replaces PLAT_OK at the end.
    PlatFault f = plat_fault_check("verr_register_dll", &forced);
    if (f == PlatFault::fail) return forced;
    if (component == 0 || component > kMaxComponent || file == nullptr ||
        strnlen(file, kMaxFileName) >= kMaxFileName)
        return VERR_ERR_INVALID_ARG;
    {
        Registered &r = registered();
        std::lock_guard<std::mutex> g(r.mu);
        // A component whose texts are registered needs no file.
        if (file[0] == '\0' && r.components_with_texts.count(component) == 0)
            return VERR_ERR_NOT_FOUND;
        // Copies the name, and replaces the one from an earlier call for the same component.
        r.files[component] = file;
    }
    return f == PlatFault::answer ? forced : PLAT_OK;
}

PLAT_API uint32_t verr_register_texts(uint32_t component, const verr_text *texts, size_t count) {
    uint32_t forced = 0;
    PlatFault f = plat_fault_check("verr_register_texts", &forced);
    if (f == PlatFault::fail) return forced;
    if (component == 0 || component > kMaxComponent || (texts == nullptr && count != 0))
        return VERR_ERR_INVALID_ARG;
    // The whole batch is checked before the first insert, so one bad entry leaves the registry
    // unchanged.
    for (size_t i = 0; i < count; i++)
        if (VERR_COMPONENT_OF(texts[i].code) != component || texts[i].text == nullptr ||
            strnlen(texts[i].text, kMaxText) >= kMaxText)
            return VERR_ERR_INVALID_ARG;
    {
        Registered &r = registered();
        std::lock_guard<std::mutex> g(r.mu);
        for (size_t i = 0; i < count; i++) {
            // For a new code this creates a null slot, hence the tests below; it is filled before
            // the lock is released.
            auto &slot = r.texts[texts[i].code];
            // Registering the same text again keeps its address and adds nothing to `retired`.
            if (slot && *slot == texts[i].text) continue;
            if (slot) r.retired.push_back(std::move(slot));
            slot = std::make_unique<std::string>(texts[i].text);
        }
        // Also reached with a count of 0, which marks the component as having texts without
        // storing one.
        r.components_with_texts.insert(component);
    }
    return f == PlatFault::answer ? forced : PLAT_OK;
}

// Table and registered texts stay valid for the life of the process, but the fallback only until
// the same thread asks for another unknown code.
PLAT_API const char *verr_strerror(uint32_t code) {
    for (const CodeText &t : kTexts)
        if (t.code == code) return t.text;
    {
        Registered &r = registered();
        std::lock_guard<std::mutex> g(r.mu);
        auto it = r.texts.find(code);
        if (it != r.texts.end()) return it->second->c_str();
    }
    static thread_local char buf[32];
    // Code 0x2a gives "error 0x0000002a", 16 characters plus the terminator, which fits the
    // buffer.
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
    // Arguments must match the conversions in the record's text; a result over 2047 characters is
    // cut there.
    vsnprintf(body, sizeof body, rec->text, ap);
    va_end(ap);
    auto field = [](const char *s) { return s ? s : ""; };
    // Fields A, B and C give "%A-%B-%C: " and then the body; a null field prints as empty.
    vo_syslog(severity, "%%%s-%%%s-%%%s: %s", field(rec->facility), field(rec->category),
              field(rec->mnemonic), body);
    return f == PlatFault::answer ? forced : PLAT_OK;
}

}  // extern "C"
