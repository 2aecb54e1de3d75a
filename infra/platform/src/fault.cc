// Failure injection and call counting for the platform's calls.
//
// Every faultable call asks plat_fault_check() at entry, so the unarmed path
// must stay cheap: one lock-free lookup of the call's slot by the address of
// its name (a string literal at each call site) and one atomic increment.
// Arming, clearing and lookups by name take the registry mutex.
#include <stdint.h>
#include <string.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "fault_internal.h"
#include "platform/test/fault.h"

namespace {

enum class ArmKind { fail, answer };

struct Arm {
    ArmKind kind;
    uint32_t remaining;  // calls until it fires; 1 = the next one
    uint32_t code;
};

struct Slot {
    const char *name = nullptr;  // the registry's key, stable for the process
    std::atomic<uint32_t> count{0};
    std::atomic<bool> armed{false};
    // Guarded by Registry::mu.
    std::vector<Arm> arms;
    bool always = false;
    uint32_t always_code = 0;
};

// Call-site cache: name address -> slot. Written only under Registry::mu, the
// slot before the key (release), so a reader that sees the key sees the slot.
constexpr size_t kSiteSlots = 512;
struct Site {
    std::atomic<const char *> key{nullptr};
    std::atomic<Slot *> slot{nullptr};
};

struct Registry {
    std::mutex mu;
    std::map<std::string, Slot *, std::less<>> by_name;  // slots live for the process
    Site sites[kSiteSlots];
};

Registry &registry() {
    // Never destroyed: calls may arrive from other libraries' destructors.
    static Registry *r = new Registry;
    return *r;
}

size_t site_hash(const char *p) {
    uintptr_t v = reinterpret_cast<uintptr_t>(p);
    v ^= v >> 17;
    v *= 0x9e3779b97f4a7c15ull;
    return static_cast<size_t>(v >> 40) % kSiteSlots;
}

Slot *slot_by_name_locked(Registry &r, const char *name) {
    auto it = r.by_name.find(std::string_view(name));
    if (it != r.by_name.end()) return it->second;
    Slot *s = new Slot;
    auto ins = r.by_name.emplace(std::string(name), s);
    s->name = ins.first->first.c_str();
    return s;
}

Slot *slot_for_site(const char *call) {
    Registry &r = registry();
    size_t h = site_hash(call);
    for (size_t i = 0; i < kSiteSlots; i++) {
        Site &site = r.sites[(h + i) % kSiteSlots];
        const char *k = site.key.load(std::memory_order_acquire);
        if (k == call) {
            // The address may be reused for another text if a caller passed
            // a buffer instead of a literal: confirm by name.
            Slot *s = site.slot.load(std::memory_order_relaxed);
            if (strcmp(s->name, call) == 0) return s;
            break;
        }
        if (k == nullptr) break;
    }
    std::lock_guard<std::mutex> g(r.mu);
    Slot *s = slot_by_name_locked(r, call);
    for (size_t i = 0; i < kSiteSlots; i++) {
        Site &site = r.sites[(h + i) % kSiteSlots];
        const char *k = site.key.load(std::memory_order_relaxed);
        if (k == call) return s;  // cached by another thread, or stale: skip
        if (k == nullptr) {
            site.slot.store(s, std::memory_order_relaxed);
            site.key.store(call, std::memory_order_release);
            return s;
        }
    }
    return s;  // cache full: still correct, only slower
}

bool valid_name(const char *call) {
    return call != nullptr && call[0] != '\0' && strlen(call) < 256;
}

void refresh_armed_locked(Slot *s) {
    s->armed.store(s->always || !s->arms.empty(), std::memory_order_release);
}

void arm(const char *call, ArmKind kind, uint32_t nth, uint32_t code) {
    if (!valid_name(call) || nth == 0) return;
    Registry &r = registry();
    std::lock_guard<std::mutex> g(r.mu);
    Slot *s = slot_by_name_locked(r, call);
    s->arms.push_back(Arm{kind, nth, code});
    refresh_armed_locked(s);
}

}  // namespace

PlatFault plat_fault_check(const char *call, uint32_t *forced) {
    if (call == nullptr) return PlatFault::none;
    Slot *s = slot_for_site(call);
    s->count.fetch_add(1, std::memory_order_relaxed);
    if (!s->armed.load(std::memory_order_acquire)) return PlatFault::none;

    Registry &r = registry();
    std::lock_guard<std::mutex> g(r.mu);
    bool fail = false, answer = false;
    uint32_t fail_code = 0, answer_code = 0;
    for (size_t i = 0; i < s->arms.size();) {
        Arm &a = s->arms[i];
        if (--a.remaining == 0) {
            if (a.kind == ArmKind::fail) {
                if (!fail) fail_code = a.code;
                fail = true;
            } else {
                if (!answer) answer_code = a.code;
                answer = true;
            }
            s->arms.erase(s->arms.begin() + static_cast<long>(i));
        } else {
            i++;
        }
    }
    refresh_armed_locked(s);
    if (fail) {
        if (forced) *forced = fail_code;
        return PlatFault::fail;
    }
    if (s->always) {
        if (forced) *forced = s->always_code;
        return PlatFault::fail;
    }
    if (answer) {
        if (forced) *forced = answer_code;
        return PlatFault::answer;
    }
    return PlatFault::none;
}

extern "C" {

PLAT_TESTCTL_API void plat_fault_fail(const char *call, uint32_t nth, uint32_t code) {
    arm(call, ArmKind::fail, nth, code);
}

PLAT_TESTCTL_API void plat_fault_answer(const char *call, uint32_t nth, uint32_t code) {
    arm(call, ArmKind::answer, nth, code);
}

PLAT_TESTCTL_API void plat_fault_fail_always(const char *call, uint32_t code) {
    if (!valid_name(call)) return;
    Registry &r = registry();
    std::lock_guard<std::mutex> g(r.mu);
    Slot *s = slot_by_name_locked(r, call);
    s->always = true;
    s->always_code = code;
    refresh_armed_locked(s);
}

PLAT_TESTCTL_API void plat_fault_clear(void) {
    Registry &r = registry();
    std::lock_guard<std::mutex> g(r.mu);
    for (auto &kv : r.by_name) {
        kv.second->arms.clear();
        kv.second->always = false;
        refresh_armed_locked(kv.second);
    }
}

PLAT_TESTCTL_API uint32_t plat_call_count(const char *call) {
    if (!valid_name(call)) return 0;
    Registry &r = registry();
    std::lock_guard<std::mutex> g(r.mu);
    auto it = r.by_name.find(std::string_view(call));
    return it == r.by_name.end() ? 0 : it->second->count.load(std::memory_order_relaxed);
}

PLAT_TESTCTL_API void plat_call_count_reset(void) {
    Registry &r = registry();
    std::lock_guard<std::mutex> g(r.mu);
    for (auto &kv : r.by_name) kv.second->count.store(0, std::memory_order_relaxed);
}

}  // extern "C"
