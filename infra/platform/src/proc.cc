// Process identity: executable path, launcher settings, platform type.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "fault_internal.h"
#include "platform/errors.h"
#include "platform/proc.h"
#include "platform/test/proc_ctl.h"

namespace {

// mu guards set and path as a pair. The flag is separate from the text so that an empty path can
// itself be the override.
struct NameOverride {
    std::mutex mu;
    bool set = false;
    std::string path;
};

// Allocated on first use and never destroyed, so the mutex stays valid for calls made while the
// process exits.
NameOverride &name_override() {
    static NameOverride *o = new NameOverride;
    return *o;
}

// Copies src into buf, cut and terminated when it does not fit.
uint32_t copy_name(const char *src, size_t len, char *buf, uint32_t size) {
    // size must be at least 1, or size - 1 wraps around; procfs_get_name turns 0 away. The
    // terminator counts: 4 characters fit a size of 5, while 5 characters are cut to 4 and answer
    // SYSMGR_ERR_TOO_SMALL.
    if (len + 1 > size) {
        memcpy(buf, src, size - 1);
        buf[size - 1] = '\0';
        return SYSMGR_ERR_TOO_SMALL;
    }
    memcpy(buf, src, len);
    buf[len] = '\0';
    return PLAT_OK;
}

uint32_t read_name(int32_t pid, char *buf, uint32_t size) {
    if (pid == getpid()) {
        NameOverride &o = name_override();
        std::lock_guard<std::mutex> g(o.mu);
        // The lock is held through the copy, so proc_test_set_name cannot replace the string
        // halfway.
        if (o.set) return copy_name(o.path.data(), o.path.size(), buf, size);
    }
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/exe", static_cast<int>(pid));
    char target[PATH_MAX];
    ssize_t n = readlink(path, target, sizeof target);
    // readlink neither terminates its result nor reports a cut. A result that fills target may be
    // incomplete, so it is passed over for the command name.
    if (n > 0 && static_cast<size_t>(n) < sizeof target)
        return copy_name(target, static_cast<size_t>(n), buf, size);

    // The link is unreadable for other users' processes and kernel threads;
    // the command name still is.
    snprintf(path, sizeof path, "/proc/%d/comm", static_cast<int>(pid));
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return SYSMGR_ERR_NOT_FOUND;
    char comm[64];
    ssize_t got;
    do {
        got = read(fd, comm, sizeof comm - 1);
    } while (got < 0 && errno == EINTR);
    close(fd);
    if (got <= 0) return SYSMGR_ERR_NOT_FOUND;
    // The kernel ends comm with a newline, which is not part of the name: "init\n" reads as 5
    // bytes and yields 4.
    size_t len = static_cast<size_t>(got);
    while (len > 0 && comm[len - 1] == '\n') len--;
    return copy_name(comm, len, buf, size);
}

// Strict decimal: digits only, fits in 32 bits.
bool parse_u32(const char *s, uint32_t *out) {
    // Null is accepted here so that callers can pass getenv's result straight in. *out is written
    // on success only.
    if (s == nullptr || *s == '\0') return false;
    uint64_t v = 0;
    for (const char *p = s; *p; p++) {
        if (*p < '0' || *p > '9') return false;
        v = v * 10 + static_cast<uint64_t>(*p - '0');
        // Checked after each digit, so v is at most UINT32_MAX before the next multiplication and
        // 64 bits cannot overflow. "4294967295" passes; "4294967296" fails on its last digit.
        if (v > UINT32_MAX) return false;
    }
    *out = static_cast<uint32_t>(v);
    return true;
}

// The fault check comes before the argument check, so a call with a null out is still counted and
// can still be forced to fail. An unset or malformed variable leaves *out at 0.
uint32_t launcher_setting(const char *call, const char *var, uint32_t *out) {
    uint32_t forced = 0;
    PlatFault f = plat_fault_check(call, &forced);
    if (f == PlatFault::fail) return forced;
    if (out == nullptr) return SYSMGR_ERR_INVALID_ARG;
    *out = 0;
    const char *text = getenv(var);
    uint32_t rc = PLAT_OK;
    if (text == nullptr)
        rc = SYSMGR_ERR_NO_LAUNCHER;
    else if (!parse_u32(text, out))
        rc = SYSMGR_ERR_BAD_VALUE;
    return f == PlatFault::answer ? forced : rc;
}

}  // namespace

extern "C" {

PLAT_API uint32_t procfs_get_name(int32_t pid, char *buf, uint32_t size) {
    uint32_t forced = 0;
    PlatFault f = plat_fault_check("procfs_get_name", &forced);
    if (f == PlatFault::fail) return forced;
    if (buf == nullptr || size == 0) return SYSMGR_ERR_INVALID_ARG;
    // Zero and negative pids are answered without looking in /proc, and buf is then left as it
    // was.
    uint32_t rc = pid > 0 ? read_name(pid, buf, size) : SYSMGR_ERR_NOT_FOUND;
    return f == PlatFault::answer ? forced : rc;
}

PLAT_API uint32_t sysmgr_get_job_id(uint32_t *job_id) {
    // The first string is the key that tests arm and count by, so it must stay equal to the name
    // they use.
    return launcher_setting("sysmgr_get_job_id", "SYSMGR_JOB_ID", job_id);
}

PLAT_API uint32_t sysmgr_get_respawn_count(uint32_t *count) {
    return launcher_setting("sysmgr_get_respawn_count", "SYSMGR_RESPAWN_COUNT", count);
}

PLAT_API uint32_t platform_get_type(void) {
    uint32_t type = 0;
    // 0 stands for unset and malformed values as well as a literal "0". This call does not consult
    // plat_fault_check.
    if (!parse_u32(getenv("PLATFORM_TYPE"), &type)) return 0;
    return type;
}

PLAT_API uint32_t platform_get_node(char *buf, uint32_t size) {
    if (buf == nullptr || size == 0) return 0;
    // The zero fill and the sizeof raw - 1 below keep the last byte NUL even if gethostname cuts a
    // long name without terminating it.
    char raw[256] = {};
    const char *env = getenv("PLATFORM_NODE");
    if (env != nullptr && env[0] != '\0')
        snprintf(raw, sizeof raw, "%s", env);
    else if (gethostname(raw, sizeof raw - 1) != 0 || raw[0] == '\0')
        snprintf(raw, sizeof raw, "localhost");
    // The cut is silent: the answer is the length stored, not the length needed. With size 1 the
    // result is an empty string and 0.
    size_t n = strnlen(raw, size - 1);
    memcpy(buf, raw, n);
    buf[n] = '\0';
    return static_cast<uint32_t>(n);
}

PLAT_TESTCTL_API void proc_test_set_name(const char *path) {
    NameOverride &o = name_override();
    std::lock_guard<std::mutex> g(o.mu);
    // Null removes the override, and procfs_get_name reads /proc again for this process.
    o.set = path != nullptr;
    o.path = path ? std::string(path, strnlen(path, PATH_MAX)) : std::string();
}

}  // extern "C"
