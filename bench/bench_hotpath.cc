// The hot path: what a process pays for a debug statement whose flag is off,
// on, or narrowed by values, and for printing one line to a terminal, on 1,
// 2, 4 and 8 threads at once. Beside it, in the same program, the nearest
// installable peer (spdlog) doing the same jobs: its level test, a disabled
// debug() call and an enabled call into a null sink.
//
// Threaded rows report real time, so that a row's time multiplied by its
// thread count is what each thread pays per call.
#include <benchmark/benchmark.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "libdebug/debug.h"
#include "libdebug/debug_condition.h"
#include "platform/platform.h"
#include "platform/test/syslog_ctl.h"

#ifdef HAVE_SPDLOG
#include <spdlog/logger.h>
#include <spdlog/sinks/null_sink.h>
#endif

namespace {

debug_event ev_empty = DEBUG_EVENT_INIT("bench_empty", DEBUG_TYPE_BOOLEAN);
debug_event ev_one = DEBUG_EVENT_INIT("bench_one", DEBUG_TYPE_BOOLEAN);
debug_event ev_mixed = DEBUG_EVENT_INIT("bench_mixed", DEBUG_TYPE_MASK);
// A boolean flag narrowed by an interface-like condition.
debug_event ev_narrow = DEBUG_EVENT_INIT("bench_narrow", DEBUG_TYPE_BOOLEAN);
// Flags with 1, 8 and 32 UINT32 requests, one per terminal.
debug_event ev_n1 = DEBUG_EVENT_INIT("bench_n1", DEBUG_TYPE_UINT32);
debug_event ev_n8 = DEBUG_EVENT_INIT("bench_n8", DEBUG_TYPE_UINT32);
debug_event ev_n32 = DEBUG_EVENT_INIT("bench_n32", DEBUG_TYPE_UINT32);
// One boolean setting limited to one line per second: nearly every line is
// suppressed.
debug_event ev_limited = DEBUG_EVENT_INIT("bench_limited", DEBUG_TYPE_BOOLEAN);
debug_condition *bench_condition = nullptr;
constexpr uint32_t NARROW_VALUE = 7;

debug_event *requests_event(int64_t n) {
    switch (n) {
    case 1: return &ev_n1;
    case 8: return &ev_n8;
    default: return &ev_n32;
    }
}

void die_on(uint32_t rc, const char *what) {
    if (rc == DEBUG_OK) return;
    fprintf(stderr, "bench setup: %s failed: %s\n", what, verr_strerror(rc));
    abort();
}

// A 100-character line once formatted.
constexpr const char *LINE_FMT = "adjacency %s changed state to %s on interface %s, area %u, ref %08x";
const char *const LINE_ARGS[] = {"10.200.30.4", "FULL/DR", "GigE0/0/0/12"};
constexpr unsigned LINE_AREA = 1234567;
constexpr unsigned LINE_REF = 0xdeadbeef;

void add_setting(debug_event *ev, const char *text) {
    std::string buf(text);
    uint32_t rc = debug_set_flag_info(ev, buf.data(), buf.size() + 1, nullptr);
    if (rc != DEBUG_OK) {
        fprintf(stderr, "bench setup: '%s' failed: %s\n", text, verr_strerror(rc));
        abort();
    }
}

struct Setup {
    Setup() {
        // A store of this process's own: the condition registers in it.
        setenv("SYSDB_URL", "memory:", 1);
        syslog_set_sink(SYSLOG_SINK_NONE, nullptr);
        syslog_test_discard_tty(1);
        add_setting(&ev_one, "1 1 bench_one vty0 1 1");
        uint32_t on = 1;
        die_on(debug_sysdb_special(SYSDB_EVENT_CREATED,
                                   "LR/__TTY__vty0/__RACK__0/bench_limited/__RATE__1/1", nullptr,
                                   &on, SYSDB_TYPE_UINT32, &ev_limited, nullptr),
               "setting a limited flag");
        // Eight settings of mixed types on one flag; the check below asks for
        // a UINT32 value that only the boolean one and one UINT32 match.
        const char *mixed[] = {
            "1 1 bench_mixed vty0 1 1",        "1 1 bench_mixed vty1 2 7",
            "1 1 bench_mixed vty2 2 9",        "1 1 bench_mixed vty3 8 eth0",
            "1 1 bench_mixed vty4 64 admin",   "1 1 bench_mixed vty5 16 123456789012",
            "1 1 bench_mixed vty6 32 10.0.0.1", "1 1 bench_mixed vty7 4 0A0B0C0D",
        };
        for (const char *m : mixed) add_setting(&ev_mixed, m);
        // One boolean request whose terminal holds the value the check asks
        // about, among three others.
        add_setting(&ev_narrow, "1 1 bench_narrow vty0 1 1");
        die_on(debug_register_condition("bench_ifc", DEBUG_TYPE_UINT32, 0, nullptr, nullptr,
                                        nullptr, &bench_condition),
               "registering the condition");
        die_on(debug_associate_condition(&ev_narrow, bench_condition), "associating");
        for (uint32_t v : {3u, 5u, NARROW_VALUE, 11u}) {
            uint32_t value = v;
            die_on(debug_set_condition_internal(DEBUG_OP_ADD, "bench_ifc", bench_condition, &value,
                                                DEBUG_TYPE_UINT32, "vty0"),
                   "setting a condition value");
        }
        // Terminal i asks for value 100 + i; the check asks for 100.
        for (int n : {1, 8, 32}) {
            for (int i = 0; i < n; ++i) {
                char text[64];
                snprintf(text, sizeof text, "1 1 %s vty%d 2 %d", requests_event(n)->name, i,
                         100 + i);
                add_setting(requests_event(n), text);
            }
        }
        char line[256];
        int n = snprintf(line, sizeof line, LINE_FMT, LINE_ARGS[0], LINE_ARGS[1], LINE_ARGS[2],
                         LINE_AREA, LINE_REF);
        if (n != 100) {
            fprintf(stderr, "bench setup: line is %d characters, not 100\n", n);
            abort();
        }
    }
} setup;

// The yardstick: a call that does as little as the off check may.
__attribute__((noinline)) uint32_t plain_call(debug_event *ev, void *data, uint32_t type,
                                              ttylist *out) {
    benchmark::DoNotOptimize(ev);
    benchmark::DoNotOptimize(data);
    benchmark::DoNotOptimize(type);
    *out = 0;
    return 0;
}

void BM_PlainCall(benchmark::State &state) {
    ttylist tl;
    for (auto _ : state) benchmark::DoNotOptimize(plain_call(&ev_empty, nullptr, 1, &tl));
}
BENCHMARK(BM_PlainCall);

// A trivial exported function: the cost of crossing into the shared library.
void BM_LibraryCall(benchmark::State &state) {
    ttylist tl = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(debug_list_empty(&tl));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_LibraryCall);

void BM_CheckflagNoRequests(benchmark::State &state) {
    ttylist tl;
    uint32_t value = 7;
    for (auto _ : state) {
        benchmark::DoNotOptimize(debug_checkflag(&ev_empty, &value, DEBUG_TYPE_UINT32, &tl));
        benchmark::DoNotOptimize(tl);
    }
}
BENCHMARK(BM_CheckflagNoRequests)->ThreadRange(1, 8)->UseRealTime();

void BM_CheckflagOneBoolean(benchmark::State &state) {
    ttylist tl;
    uint32_t value = 7;
    for (auto _ : state) {
        benchmark::DoNotOptimize(debug_checkflag(&ev_one, &value, DEBUG_TYPE_UINT32, &tl));
        benchmark::DoNotOptimize(tl);
    }
    if (tl == 0) state.SkipWithError("the boolean request did not match");
}
BENCHMARK(BM_CheckflagOneBoolean)->ThreadRange(1, 8)->UseRealTime();

void BM_CheckflagEightMixed(benchmark::State &state) {
    ttylist tl;
    uint32_t value = 7;
    for (auto _ : state) {
        benchmark::DoNotOptimize(debug_checkflag(&ev_mixed, &value, DEBUG_TYPE_UINT32, &tl));
        benchmark::DoNotOptimize(tl);
    }
    if (__builtin_popcount(tl) != 2) state.SkipWithError("expected two terminals");
}
BENCHMARK(BM_CheckflagEightMixed)->ThreadRange(1, 8)->UseRealTime();

// A boolean request narrowed by a condition: the check looks through the
// attached container's values.
void BM_CheckflagNarrowed(benchmark::State &state) {
    ttylist tl;
    uint32_t value = NARROW_VALUE;
    for (auto _ : state) {
        benchmark::DoNotOptimize(debug_checkflag(&ev_narrow, &value, DEBUG_TYPE_UINT32, &tl));
        benchmark::DoNotOptimize(tl);
    }
    if (tl == 0) state.SkipWithError("the narrowed request did not match");
}
BENCHMARK(BM_CheckflagNarrowed)->ThreadRange(1, 8)->UseRealTime();

// A flag with 1, 8 or 32 requests: the walk's length.
void BM_CheckflagRequests(benchmark::State &state) {
    debug_event *ev = requests_event(state.range(0));
    ttylist tl;
    uint32_t value = 100;
    for (auto _ : state) {
        benchmark::DoNotOptimize(debug_checkflag(ev, &value, DEBUG_TYPE_UINT32, &tl));
        benchmark::DoNotOptimize(tl);
    }
    if (__builtin_popcount(tl) != 1) state.SkipWithError("expected one terminal");
}
BENCHMARK(BM_CheckflagRequests)->Arg(1)->Arg(8)->Arg(32)->ThreadRange(1, 8)->UseRealTime();

void BM_InlineActiveOff(benchmark::State &state) {
    for (auto _ : state) {
        DEBUG_BUGINF(&ev_empty, nullptr, DEBUG_TYPE_BOOLEAN, LINE_FMT, LINE_ARGS[0], LINE_ARGS[1],
                     LINE_ARGS[2], LINE_AREA, LINE_REF);
        // Keeps the load of the request head inside the loop.
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_InlineActiveOff)->ThreadRange(1, 8)->UseRealTime();

void BM_BuginfOff(benchmark::State &state) {
    for (auto _ : state)
        buginf(&ev_empty, nullptr, DEBUG_TYPE_BOOLEAN, LINE_FMT, LINE_ARGS[0], LINE_ARGS[1],
               LINE_ARGS[2], LINE_AREA, LINE_REF);
}
BENCHMARK(BM_BuginfOff);

// Formatting and delivery of a 100-character line to one terminal whose sink
// discards it.
void BM_BuginfOn100Bytes(benchmark::State &state) {
    for (auto _ : state)
        buginf(&ev_one, nullptr, DEBUG_TYPE_BOOLEAN, LINE_FMT, LINE_ARGS[0], LINE_ARGS[1],
               LINE_ARGS[2], LINE_AREA, LINE_REF);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 100);
}
BENCHMARK(BM_BuginfOn100Bytes)->ThreadRange(1, 8)->UseRealTime();

// A line over its setting's rate limit: checked, counted, not formatted.
void BM_BuginfSuppressed(benchmark::State &state) {
    for (auto _ : state)
        buginf(&ev_limited, nullptr, DEBUG_TYPE_BOOLEAN, LINE_FMT, LINE_ARGS[0], LINE_ARGS[1],
               LINE_ARGS[2], LINE_AREA, LINE_REF);
}
BENCHMARK(BM_BuginfSuppressed)->ThreadRange(1, 8)->UseRealTime();

#ifdef HAVE_SPDLOG
std::shared_ptr<spdlog::logger> make_logger(spdlog::level::level_enum level) {
    auto logger = std::make_shared<spdlog::logger>("bench", std::make_shared<spdlog::sinks::null_sink_mt>());
    logger->set_level(level);
    return logger;
}

// spdlog's format of the same line.
constexpr const char *SPD_FMT = "adjacency {} changed state to {} on interface {}, area {}, ref {:08x}";

void BM_SpdlogShouldLog(benchmark::State &state) {
    static auto logger = make_logger(spdlog::level::info);
    for (auto _ : state) {
        benchmark::DoNotOptimize(logger->should_log(spdlog::level::debug));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_SpdlogShouldLog)->ThreadRange(1, 8)->UseRealTime();

void BM_SpdlogDebugDisabled(benchmark::State &state) {
    static auto logger = make_logger(spdlog::level::info);
    for (auto _ : state) {
        logger->debug(SPD_FMT, LINE_ARGS[0], LINE_ARGS[1], LINE_ARGS[2], LINE_AREA, LINE_REF);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_SpdlogDebugDisabled)->ThreadRange(1, 8)->UseRealTime();

void BM_SpdlogDebugNullSink100Bytes(benchmark::State &state) {
    static auto logger = make_logger(spdlog::level::debug);
    for (auto _ : state)
        logger->debug(SPD_FMT, LINE_ARGS[0], LINE_ARGS[1], LINE_ARGS[2], LINE_AREA, LINE_REF);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 100);
}
BENCHMARK(BM_SpdlogDebugNullSink100Bytes)->ThreadRange(1, 8)->UseRealTime();
#endif

}  // namespace

BENCHMARK_MAIN();
