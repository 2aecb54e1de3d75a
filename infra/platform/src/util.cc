// Bounded strings, IPv4 text, blocked-wait bookkeeping, stack capture and the
// unload-or-exit question.
#include <arpa/inet.h>
#include <execinfo.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

#include "fault_internal.h"
#include "platform/test/proc_ctl.h"
#include "platform/util.h"

namespace {

// --- explicit unload versus process exit -----------------------------------
//
// exit() runs the exiting thread's thread_local destructors first, then the
// atexit list, whose oldest entry is the loader's finaliser that runs every
// library destructor. A library's own dlclose runs its destructors without
// any of that. So a thread_local guard of the main thread, made in our
// constructor, marks "exiting" before any destructor can ask. Our
// constructor runs before main() has registered the loader's finaliser when
// we are linked in, so an atexit handler alone would fire too late; it still
// covers the case of being loaded later with dlopen, where it comes first.
std::atomic<bool> g_exiting{false};

struct ExitWatch {
    ~ExitWatch() { g_exiting.store(true, std::memory_order_release); }
};

void mark_exiting() { g_exiting.store(true, std::memory_order_release); }

__attribute__((constructor)) void watch_for_exit() {
    atexit(mark_exiting);
    if (static_cast<pid_t>(syscall(SYS_gettid)) == getpid()) {
        static thread_local ExitWatch watch;
        (void)watch;
    }
}

// --- blocked-wait bookkeeping ----------------------------------------------

// Everything a wait announcement records lives with the waiting thread: no
// lock and no copy on the way into a contended wait. The name is kept as the
// caller's pointer (a function-name literal) and copied only when a test asks.
struct Blocked {
    void *mutex = nullptr;
    const char *name = nullptr;
    uint32_t line = 0;
};
thread_local Blocked t_blocked;

// The thread's last announcement, and the reset generation it was made in.
struct LastWait {
    const char *name = nullptr;
    uint32_t line = 0;
    uint32_t generation = 0;
};
thread_local LastWait t_last_wait;

struct PtdStats {
    std::atomic<uint32_t> sets{0};
    std::atomic<uint32_t> unsets{0};
    std::atomic<uint32_t> waiting{0};  // threads between set and unset now
    std::atomic<uint32_t> generation{0};  // ptd_test_reset calls
};

PtdStats &ptd_stats() {
    static PtdStats *s = new PtdStats;  // usable from any destructor
    return *s;
}

// --- IPv4 text ---------------------------------------------------------------

constexpr uint32_t kInetRefused = 0xffffffffu;

// Strict dotted quad: four decimal numbers 0..255 without leading zeros, nothing
// else. A leading zero would read as octal to other parsers, so it is refused
// rather than guessed.
uint32_t parse_dotted_quad(const char *text) {
    uint32_t host = 0;
    const char *p = text;
    for (int part = 0; part < 4; part++) {
        if (part > 0) {
            if (*p != '.') return kInetRefused;
            p++;
        }
        if (*p < '0' || *p > '9') return kInetRefused;
        if (p[0] == '0' && p[1] >= '0' && p[1] <= '9') return kInetRefused;
        uint32_t v = 0;
        int digits = 0;
        while (*p >= '0' && *p <= '9') {
            if (++digits > 3) return kInetRefused;
            v = v * 10 + static_cast<uint32_t>(*p - '0');
            p++;
        }
        if (v > 255) return kInetRefused;
        host = host << 8 | v;
    }
    if (*p != '\0') return kInetRefused;
    return htonl(host);
}

}  // namespace

extern "C" {

PLAT_API size_t sstrncpy(char *dst, const char *src, size_t size) {
    if (dst == nullptr || size == 0) return 0;
    if (src == nullptr) src = "";
    size_t n = strnlen(src, size - 1);
    memmove(dst, src, n);
    dst[n] = '\0';
    return n;
}

PLAT_API size_t sstrncat(char *dst, const char *src, size_t size) {
    if (dst == nullptr || size == 0) return 0;
    if (src == nullptr) src = "";
    size_t have = strnlen(dst, size);
    if (have == size) {
        // Not terminated within size: terminate it, there is no room to append.
        dst[size - 1] = '\0';
        return size - 1;
    }
    size_t n = strnlen(src, size - 1 - have);
    memmove(dst + have, src, n);
    dst[have + n] = '\0';
    return have + n;
}

PLAT_API uint32_t vo_inet_addr(const char *text) {
    uint32_t forced = 0;
    PlatFault f = plat_fault_check("vo_inet_addr", &forced);
    if (f == PlatFault::fail) return forced;
    uint32_t addr = text ? parse_dotted_quad(text) : kInetRefused;
    return f == PlatFault::answer ? forced : addr;
}

PLAT_API char *inet_ntoa_r(uint32_t addr, char *buf, size_t size) {
    uint32_t forced = 0;
    PlatFault f = plat_fault_check("inet_ntoa_r", &forced);
    if (f == PlatFault::fail || buf == nullptr) return nullptr;
    uint32_t host = ntohl(addr);
    char tmp[16];
    int n = snprintf(tmp, sizeof tmp, "%u.%u.%u.%u", host >> 24, (host >> 16) & 0xffu,
                     (host >> 8) & 0xffu, host & 0xffu);
    if (n < 0 || static_cast<size_t>(n) >= size) return nullptr;
    memcpy(buf, tmp, static_cast<size_t>(n) + 1);
    // A forced answer for a pointer call can only mean "failed".
    if (f == PlatFault::answer && forced == 0) return nullptr;
    return buf;
}

PLAT_API void ptd_set_mutex_block(void *mutex, const char *name, uint32_t line) {
    if (mutex == nullptr) return;
    if (name == nullptr) name = "";
    PtdStats &s = ptd_stats();
    if (t_blocked.mutex == nullptr) s.waiting.fetch_add(1, std::memory_order_acq_rel);
    t_blocked = Blocked{mutex, name, line};
    t_last_wait = LastWait{name, line, s.generation.load(std::memory_order_relaxed)};
    s.sets.fetch_add(1, std::memory_order_relaxed);
}

PLAT_API void ptd_unset_mutex_block(void) {
    PtdStats &s = ptd_stats();
    if (t_blocked.mutex != nullptr) s.waiting.fetch_sub(1, std::memory_order_acq_rel);
    t_blocked = Blocked{};
    s.unsets.fetch_add(1, std::memory_order_relaxed);
}

__attribute__((noinline)) PLAT_API int traceback_v2(uint64_t *slots, int count) {
    if (slots == nullptr || count < 0) return -1;
    constexpr int kMaxFrames = 128, kOwnFrames = 8;
    void *frames[kMaxFrames + kOwnFrames];
    int want = count < kMaxFrames ? count : kMaxFrames;
    int got = want > 0 ? backtrace(frames, want + kOwnFrames) : 0;
    // The caller's stack starts at our return address; frames before it are
    // this function and whatever wraps backtrace (a sanitizer, say).
    void *caller = __builtin_return_address(0);
    int skip = got > 0 ? 1 : 0;
    for (int i = 0; i < got && i < kOwnFrames; i++) {
        if (frames[i] == caller) {
            skip = i;
            break;
        }
    }
    int filled = got - skip;
    if (filled > want) filled = want;
    for (int i = 0; i < count; i++)
        slots[i] = i < filled ? reinterpret_cast<uintptr_t>(frames[i + skip]) : 0;
    return filled;
}

PLAT_API int __in_dlclose(void) {
    return g_exiting.load(std::memory_order_acquire) ? 0 : 1;
}

PLAT_TESTCTL_API void ptd_test_reset(void) {
    PtdStats &s = ptd_stats();
    s.sets.store(0, std::memory_order_relaxed);
    s.unsets.store(0, std::memory_order_relaxed);
    s.generation.fetch_add(1, std::memory_order_relaxed);
}

PLAT_TESTCTL_API uint32_t ptd_test_set_count(void) {
    return ptd_stats().sets.load(std::memory_order_relaxed);
}

PLAT_TESTCTL_API uint32_t ptd_test_unset_count(void) {
    return ptd_stats().unsets.load(std::memory_order_relaxed);
}

PLAT_TESTCTL_API const char *ptd_test_last_name(uint32_t *line) {
    // The calling thread's own announcement, copied so that the answer stays
    // valid until its next call.
    static thread_local char copy[256];
    const LastWait &w = t_last_wait;
    const bool current =
        w.name != nullptr && w.generation == ptd_stats().generation.load(std::memory_order_relaxed);
    sstrncpy(copy, current ? w.name : "", sizeof copy);
    if (line) *line = current ? w.line : 0;
    return copy;
}

PLAT_TESTCTL_API uint32_t ptd_test_waiting(void) {
    return ptd_stats().waiting.load(std::memory_order_acquire);
}

}  // extern "C"
