// System log (vo_syslog and its sinks) and the terminal router behind
// evsyslog and rsyslog.
//
// The print road of debug text runs on any thread, often: it formats into a
// stack buffer, reads the router's switches with atomics, and copies the
// sink table onto the stack under a short lock, so that with one sink (or
// the discarding mode) nothing is allocated and no lock is held while user
// code runs.
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "fdio.h"
#include "item_names.h"
#include "fault_internal.h"
#include "platform/syslog.h"
#include "platform/test/syslog_ctl.h"
#include "tty_router.h"

static_assert(offsetof(syslog_record, tag) == 48, "syslog_record tag at byte 48");
static_assert(offsetof(syslog_record, severity) == 116, "syslog_record severity at byte 116");
static_assert(offsetof(syslog_record, ttys) == 164, "syslog_record ttys at byte 164");
static_assert(sizeof(syslog_record) == SYSLOG_RECORD_SIZE, "syslog_record is 416 bytes");

namespace {

constexpr size_t kStackText = 4096;
constexpr uint32_t kMaxTtySinks = 16;

bool valid_severity(int severity) { return severity >= 0 && severity <= 7; }

// Formatted text: on the stack when it fits, else on the heap.
class Text {
public:
    Text(const char *fmt, va_list ap) {
        va_list copy;
        va_copy(copy, ap);
        int n = vsnprintf(stack_, sizeof stack_, fmt, copy);
        va_end(copy);
        if (n < 0) {
            stack_[0] = '\0';
            len_ = 0;
        } else if (static_cast<size_t>(n) < sizeof stack_) {
            len_ = static_cast<size_t>(n);
        } else {
            heap_ = static_cast<char *>(malloc(static_cast<size_t>(n) + 1));
            if (heap_ != nullptr) {
                va_copy(copy, ap);
                vsnprintf(heap_, static_cast<size_t>(n) + 1, fmt, copy);
                va_end(copy);
                len_ = static_cast<size_t>(n);
            } else {
                len_ = sizeof stack_ - 1;  // out of memory: keep what fit
            }
        }
    }
    ~Text() { free(heap_); }
    Text(const Text &) = delete;
    Text &operator=(const Text &) = delete;
    const char *c_str() const { return heap_ ? heap_ : stack_; }
    size_t size() const { return len_; }

private:
    char stack_[kStackText];
    char *heap_ = nullptr;
    size_t len_ = 0;
};

// ---------------------------------------------------------------- log sink

struct LogSink {
    std::mutex mu;
    bool configured = false;
    int kind = SYSLOG_SINK_STDERR;
    int fd = -1;  // the file sink's descriptor
};

LogSink &log_sink() {
    static LogSink *s = new LogSink;  // usable from any destructor
    return *s;
}

int open_log_file(const char *path) {
    return open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
}

void configure_from_env_locked(LogSink &s) {
    s.configured = true;
    const char *v = getenv("PLATFORM_LOG");
    if (v == nullptr || strcmp(v, "stderr") == 0) {
        s.kind = SYSLOG_SINK_STDERR;
    } else if (strcmp(v, "syslog") == 0) {
        s.kind = SYSLOG_SINK_SYSLOG;
    } else if (strcmp(v, "none") == 0) {
        s.kind = SYSLOG_SINK_NONE;
    } else if (strncmp(v, "file:", 5) == 0 && v[5] != '\0') {
        int fd = open_log_file(v + 5);
        s.kind = fd >= 0 ? SYSLOG_SINK_FILE : SYSLOG_SINK_STDERR;
        s.fd = fd;
    } else {
        s.kind = SYSLOG_SINK_STDERR;
    }
}

using plat::write_all;

// Writes text plus a newline (unless it has one) in one write, so that lines
// of concurrent writers do not interleave.
void write_line(int fd, const char *prefix, const char *text, size_t len) {
    size_t plen = strlen(prefix);
    bool nl = len == 0 || text[len - 1] != '\n';
    char stack[kStackText];
    size_t total = plen + len + (nl ? 1 : 0);
    char *buf = total <= sizeof stack ? stack : static_cast<char *>(malloc(total));
    if (buf == nullptr) {
        write_all(fd, prefix, plen);
        write_all(fd, text, len);
        if (nl) write_all(fd, "\n", 1);
        return;
    }
    memcpy(buf, prefix, plen);
    memcpy(buf + plen, text, len);
    if (nl) buf[plen + len] = '\n';
    write_all(fd, buf, total);
    if (buf != stack) free(buf);
}

// ------------------------------------------------------------- log capture

struct LogLine {
    std::string text;
    int severity;
};

struct Capture {
    std::atomic<bool> log_on{false};
    std::atomic<bool> tty_on{false};
    std::atomic<bool> discard{false};
    std::mutex mu;
    // deque: elements never move, so pointers handed out stay valid until clear
    std::deque<LogLine> log;
    std::deque<syslog_test_tty_rec> ttys;
    std::map<std::string, uint32_t, std::less<>> lines_for;
};

Capture &capture() {
    static Capture *c = new Capture;
    return *c;
}

// The log road of vo_syslog and rsyslog.
void emit_log(int severity, const char *text, size_t len) {
    Capture &c = capture();
    if (c.log_on.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> g(c.mu);
        // Checked again under the lock: capture may have been switched off.
        if (c.log_on.load(std::memory_order_relaxed)) {
            c.log.push_back(LogLine{std::string(text, len), severity});
            return;
        }
    }
    LogSink &s = log_sink();
    std::lock_guard<std::mutex> g(s.mu);
    if (!s.configured) configure_from_env_locked(s);
    char prefix[64];
    switch (s.kind) {
    case SYSLOG_SINK_NONE:
        return;
    case SYSLOG_SINK_SYSLOG:
        syslog(LOG_USER | severity, "%.*s", static_cast<int>(len), text);
        return;
    case SYSLOG_SINK_FILE:
        snprintf(prefix, sizeof prefix, "<%d> ", severity);
        write_line(s.fd, prefix, text, len);
        return;
    default:
        snprintf(prefix, sizeof prefix, "%s[%d]: <%d> ", program_invocation_short_name,
                 static_cast<int>(getpid()), severity);
        write_line(STDERR_FILENO, prefix, text, len);
        return;
    }
}

// ------------------------------------------------------ terminal router

struct SinkSlot {
    // 0: free. Atomic so that a thread walking its copy of the table can see
    // that one of its own sink calls removed a later sink.
    std::atomic<uint32_t> id{0};
    syslog_tty_sink_fn fn = nullptr;
    void *ctx = nullptr;
    uint32_t in_flight = 0;
};

struct Router {
    std::mutex mu;
    std::condition_variable idle;  // a sink's in_flight dropped
    SinkSlot slots[kMaxTtySinks];
    uint32_t next_id = 1;
    std::atomic<uint32_t> active{0};
};

Router &router() {
    static Router *r = new Router;
    return *r;
}

// How many deliveries of the current thread hold each slot in flight, so
// that a sink may remove itself (or another sink) without waiting for its
// own thread.
thread_local uint32_t t_in_slot[kMaxTtySinks];

struct SinkCall {
    uint32_t slot;
    uint32_t id;
    syslog_tty_sink_fn fn;
    void *ctx;
};

// Takes the active sinks, marking each in flight; answers how many.
uint32_t enter_sinks(SinkCall (&calls)[kMaxTtySinks]) {
    Router &r = router();
    uint32_t n = 0;
    std::lock_guard<std::mutex> g(r.mu);
    for (uint32_t i = 0; i < kMaxTtySinks; i++) {
        SinkSlot &s = r.slots[i];
        uint32_t id = s.id.load(std::memory_order_relaxed);
        if (id == 0) continue;
        s.in_flight++;
        t_in_slot[i]++;
        calls[n++] = SinkCall{i, id, s.fn, s.ctx};
    }
    return n;
}

void leave_sinks(const SinkCall (&calls)[kMaxTtySinks], uint32_t n) {
    Router &r = router();
    {
        std::lock_guard<std::mutex> g(r.mu);
        for (uint32_t i = 0; i < n; i++) {
            r.slots[calls[i].slot].in_flight--;
            t_in_slot[calls[i].slot]--;
        }
    }
    r.idle.notify_all();
}

bool valid_tty_name(std::string_view name) { return itemname::tty_name_ok(name); }

// Without registered sinks: a file per terminal, or standard output.
void default_terminal(std::string_view tty, const char *text, size_t len) {
    const char *dir = getenv("PLATFORM_TTY_DIR");
    if (dir == nullptr || dir[0] == '\0') {
        // The router has the line already; standard output only on request.
        const char *copy = getenv("PLATFORM_TTY_STDOUT");
        if (copy == nullptr || copy[0] == '\0' || strcmp(copy, "0") == 0) return;
        char prefix[300];
        snprintf(prefix, sizeof prefix, "%.*s: ", static_cast<int>(tty.size()), tty.data());
        write_line(STDOUT_FILENO, prefix, text, len);
        return;
    }
    if (!valid_tty_name(tty)) {
        // Shown with unprintable bytes masked; never used in a path.
        char shown[64];
        size_t n = tty.size() < sizeof shown - 1 ? tty.size() : sizeof shown - 1;
        for (size_t i = 0; i < n; i++) {
            unsigned char ch = static_cast<unsigned char>(tty[i]);
            shown[i] = ch >= 0x20 && ch < 0x7f ? static_cast<char>(ch) : '?';
        }
        shown[n] = '\0';
        vo_syslog(3, "evsyslog: terminal name \"%s\" refused, line dropped", shown);
        return;
    }
    char path[4096 + 64];
    int pn = snprintf(path, sizeof path, "%s/%.*s", dir, static_cast<int>(tty.size()), tty.data());
    if (pn < 0 || static_cast<size_t>(pn) >= sizeof path) {
        vo_syslog(3, "evsyslog: terminal directory path too long");
        return;
    }
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        vo_syslog(3, "evsyslog: cannot open terminal file %s: %s", path, strerror(errno));
        return;
    }
    write_line(fd, "", text, len);
    close(fd);
}

void keep_tty_record(const char *tag, int severity, std::string_view ttys, const char *text,
                     size_t len, uint32_t road) {
    Capture &c = capture();
    std::lock_guard<std::mutex> g(c.mu);
    if (!c.tty_on.load(std::memory_order_relaxed)) return;
    syslog_test_tty_rec &rec = c.ttys.emplace_back();
    memset(&rec, 0, sizeof rec);
    snprintf(rec.tag, sizeof rec.tag, "%s", tag);
    rec.severity = severity;
    snprintf(rec.ttys, sizeof rec.ttys, "%.*s", static_cast<int>(ttys.size()), ttys.data());
    size_t n = len < sizeof rec.text - 1 ? len : sizeof rec.text - 1;
    memcpy(rec.text, text, n);
    rec.text[n] = '\0';
    rec.road = road;
    // Count per terminal of the group.
    size_t pos = 0;
    while (pos < ttys.size()) {
        size_t end = ttys.find(' ', pos);
        if (end == std::string_view::npos) end = ttys.size();
        if (end > pos) {
            std::string_view name = ttys.substr(pos, end - pos);
            auto it = c.lines_for.find(name);
            if (it == c.lines_for.end())
                c.lines_for.emplace(std::string(name), 1u);
            else
                it->second++;
        }
        pos = end + 1;
    }
}

// Hands one message to its terminals. ttys: names separated by spaces; empty
// on the rsyslog road (sinks then get tty NULL once).
void route(const char *tag, int severity, std::string_view ttys, const char *text, size_t len,
           uint32_t road) {
    Capture &c = capture();
    bool kept = c.tty_on.load(std::memory_order_acquire);
    if (kept) keep_tty_record(tag, severity, ttys, text, len, road);

    SinkCall calls[kMaxTtySinks];
    uint32_t n = 0;
    if (router().active.load(std::memory_order_acquire) > 0) n = enter_sinks(calls);
    if (n == 0 && kept) return;
    if (n == 0 && road == SYSLOG_ROAD_RSYSLOG) {
        // No terminal: the machine's debug log only (the log road has it too).
        syslog_tty_line line{tag, severity, nullptr, text, road};
        tty_router_deliver(&line);
        return;
    }

    auto deliver = [&](const char *tty) {
        syslog_tty_line line{tag, severity, tty, text, road};
        Router &r = router();
        for (uint32_t i = 0; i < n; i++) {
            // Removed since the copy was taken: only this thread can have
            // done it (others wait for our in-flight mark), so skipping is safe.
            if (r.slots[calls[i].slot].id.load(std::memory_order_relaxed) != calls[i].id) continue;
            calls[i].fn(&line, calls[i].ctx);
        }
    };

    if (road == SYSLOG_ROAD_RSYSLOG) {
        deliver(nullptr);
    } else {
        size_t pos = 0;
        while (pos < ttys.size()) {
            size_t end = ttys.find(' ', pos);
            if (end == std::string_view::npos) end = ttys.size();
            if (end > pos) {
                std::string_view name = ttys.substr(pos, end - pos);
                if (n > 0) {
                    char one[sizeof(syslog_record::ttys) + 1];
                    memcpy(one, name.data(), name.size());
                    one[name.size()] = '\0';
                    deliver(one);
                } else {
                    // Live monitors and the debug log; a refused name is
                    // reported once, by default_terminal.
                    if (valid_tty_name(name)) {
                        char one[sizeof(syslog_record::ttys) + 1];
                        memcpy(one, name.data(), name.size());
                        one[name.size()] = '\0';
                        syslog_tty_line line{tag, severity, one, text, road};
                        tty_router_deliver(&line);
                    }
                    default_terminal(name, text, len);
                }
            }
            pos = end + 1;
        }
    }
    if (n > 0) leave_sinks(calls, n);
}

}  // namespace

extern "C" {

PLAT_API int vvo_syslog(int severity, const char *fmt, va_list ap) {
    if (fmt == nullptr || !valid_severity(severity)) return -1;
    Text text(fmt, ap);
    emit_log(severity, text.c_str(), text.size());
    return static_cast<int>(text.size());
}

PLAT_API int vo_syslog(int severity, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = vvo_syslog(severity, fmt, ap);
    va_end(ap);
    return n;
}

PLAT_API int rsyslog(int severity, const char *text) {
    if (text == nullptr || !valid_severity(severity)) return -1;
    if (capture().discard.load(std::memory_order_acquire)) return 0;
    size_t len = strlen(text);
    emit_log(severity, text, len);
    route("", severity, std::string_view(), text, len, SYSLOG_ROAD_RSYSLOG);
    return 0;
}

PLAT_API int evsyslog(syslog_record *record, const char *fmt, va_list ap) {
    if (record == nullptr || fmt == nullptr) return -1;
    Text text(fmt, ap);
    if (capture().discard.load(std::memory_order_acquire)) return 0;
    // The record's texts are bounded by their fields even when not terminated.
    char tag[sizeof record->tag + 1];
    size_t tlen = strnlen(record->tag, sizeof record->tag);
    memcpy(tag, record->tag, tlen);
    tag[tlen] = '\0';
    std::string_view ttys(record->ttys, strnlen(record->ttys, sizeof record->ttys));
    route(tag, record->severity, ttys, text.c_str(), text.size(), SYSLOG_ROAD_EVSYSLOG);
    return 0;
}

PLAT_API int syslog_set_sink(int kind, const char *path) {
    int fd = -1;
    switch (kind) {
    case SYSLOG_SINK_STDERR:
    case SYSLOG_SINK_SYSLOG:
    case SYSLOG_SINK_NONE:
        break;
    case SYSLOG_SINK_FILE:
        if (path == nullptr || path[0] == '\0') return -1;
        fd = open_log_file(path);
        if (fd < 0) return -1;
        break;
    default:
        return -1;
    }
    LogSink &s = log_sink();
    std::lock_guard<std::mutex> g(s.mu);
    if (s.fd >= 0) close(s.fd);
    s.fd = fd;
    s.kind = kind;
    s.configured = true;
    return 0;
}

PLAT_API uint32_t syslog_add_tty_sink(syslog_tty_sink_fn fn, void *ctx) {
    uint32_t forced = 0;
    if (plat_fault_check("syslog_add_tty_sink", &forced) == PlatFault::fail) return 0;
    if (fn == nullptr) return 0;
    Router &r = router();
    std::lock_guard<std::mutex> g(r.mu);
    for (SinkSlot &s : r.slots) {
        // A removed slot is reused only once no call of its old sink runs.
        if (s.id.load(std::memory_order_relaxed) != 0 || s.in_flight != 0) continue;
        s.id.store(r.next_id++, std::memory_order_relaxed);
        if (r.next_id == 0) r.next_id = 1;
        s.fn = fn;
        s.ctx = ctx;
        r.active.fetch_add(1, std::memory_order_release);
        return s.id.load(std::memory_order_relaxed);
    }
    return 0;
}

PLAT_API void syslog_remove_tty_sink(uint32_t id) {
    if (id == 0) return;
    Router &r = router();
    std::unique_lock<std::mutex> g(r.mu);
    for (uint32_t i = 0; i < kMaxTtySinks; i++) {
        SinkSlot &s = r.slots[i];
        if (s.id.load(std::memory_order_relaxed) != id) continue;
        s.id.store(0, std::memory_order_relaxed);
        r.active.fetch_sub(1, std::memory_order_release);
        // Deliveries of this thread (a sink removing a sink) cannot be waited
        // for; they skip the removed slot.
        uint32_t own = t_in_slot[i];
        r.idle.wait(g, [&] { return s.in_flight <= own; });
        if (s.in_flight == 0) {
            s.fn = nullptr;
            s.ctx = nullptr;
        }
        return;
    }
}

PLAT_TESTCTL_API void syslog_test_capture_log(int on) {
    Capture &c = capture();
    std::lock_guard<std::mutex> g(c.mu);
    c.log_on.store(on != 0, std::memory_order_release);
}

PLAT_TESTCTL_API uint32_t syslog_test_log_count(void) {
    Capture &c = capture();
    std::lock_guard<std::mutex> g(c.mu);
    return static_cast<uint32_t>(c.log.size());
}

PLAT_TESTCTL_API const char *syslog_test_log_line(uint32_t i, int *severity) {
    Capture &c = capture();
    std::lock_guard<std::mutex> g(c.mu);
    if (i >= c.log.size()) return nullptr;
    if (severity) *severity = c.log[i].severity;
    return c.log[i].text.c_str();
}

PLAT_TESTCTL_API int syslog_test_log_find(const char *text) {
    if (text == nullptr) return -1;
    Capture &c = capture();
    std::lock_guard<std::mutex> g(c.mu);
    for (size_t i = 0; i < c.log.size(); i++)
        if (c.log[i].text.find(text) != std::string::npos) return static_cast<int>(i);
    return -1;
}

PLAT_TESTCTL_API uint32_t syslog_test_log_count_matching(const char *text) {
    if (text == nullptr) return 0;
    Capture &c = capture();
    std::lock_guard<std::mutex> g(c.mu);
    uint32_t n = 0;
    for (const LogLine &l : c.log)
        if (l.text.find(text) != std::string::npos) n++;
    return n;
}

PLAT_TESTCTL_API void syslog_test_log_clear(void) {
    Capture &c = capture();
    std::lock_guard<std::mutex> g(c.mu);
    c.log.clear();
}

PLAT_TESTCTL_API void syslog_test_capture_tty(int on) {
    Capture &c = capture();
    std::lock_guard<std::mutex> g(c.mu);
    c.tty_on.store(on != 0, std::memory_order_release);
}

PLAT_TESTCTL_API uint32_t syslog_test_tty_count(void) {
    Capture &c = capture();
    std::lock_guard<std::mutex> g(c.mu);
    return static_cast<uint32_t>(c.ttys.size());
}

PLAT_TESTCTL_API int syslog_test_tty_get(uint32_t i, syslog_test_tty_rec *out) {
    if (out == nullptr) return -1;
    Capture &c = capture();
    std::lock_guard<std::mutex> g(c.mu);
    if (i >= c.ttys.size()) return -1;
    *out = c.ttys[i];
    return 0;
}

PLAT_TESTCTL_API uint32_t syslog_test_tty_lines_for(const char *tty) {
    if (tty == nullptr) return 0;
    Capture &c = capture();
    std::lock_guard<std::mutex> g(c.mu);
    auto it = c.lines_for.find(std::string_view(tty));
    return it == c.lines_for.end() ? 0 : it->second;
}

PLAT_TESTCTL_API void syslog_test_tty_clear(void) {
    Capture &c = capture();
    std::lock_guard<std::mutex> g(c.mu);
    c.ttys.clear();
    c.lines_for.clear();
}

PLAT_TESTCTL_API void syslog_test_discard_tty(int on) {
    capture().discard.store(on != 0, std::memory_order_release);
}

}  // extern "C"
