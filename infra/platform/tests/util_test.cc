// Utilities: bounded strings, IPv4 text, stack capture, blocked-wait
// bookkeeping, and telling an explicit unload from process exit.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <dlfcn.h>
#include <pthread.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "platform/test/fault.h"
#include "platform/test/proc_ctl.h"
#include "platform/util.h"

namespace {

// ------------------------------------------------------------ strings

struct CopyCase {
    const char *src;
    size_t size;
    const char *want;
};

TEST(Sstrncpy, CopiesAtMostSizeMinusOneAndTerminates) {
    const CopyCase cases[] = {
        {"hello", 16, "hello"}, {"hello", 6, "hello"}, {"hello", 5, "hell"},
        {"hello", 1, ""},       {"", 4, ""},           {nullptr, 4, ""},
    };
    for (const CopyCase &c : cases) {
        char buf[16];
        // The X fill leaves the buffer without a NUL, so the terminator found below must come from
        // sstrncpy itself.
        memset(buf, 'X', sizeof buf);
        size_t n = sstrncpy(buf, c.src, c.size);
        EXPECT_STREQ(buf, c.want) << c.size;
        // The return value is the stored length, not the source length: "hello" with size 5 stores
        // "hell" and returns 4.
        EXPECT_EQ(n, strlen(c.want));
        // The row with size 16 has to skip this check, since buf[16] lies outside the array. With
        // size 5 the text and NUL fill indexes 0 to 4, so buf[5] must still be X.
        if (c.size < sizeof buf) {
            EXPECT_EQ(buf[c.size], 'X') << "wrote past size";
        }
    }
}

TEST(Sstrncpy, NullTargetOrZeroSizeWritesNothing) {
    // There is no NUL here, hence the four-byte memcmp below rather than a string comparison.
    char buf[4] = {'a', 'b', 'c', 'd'};
    EXPECT_EQ(sstrncpy(nullptr, "x", 4), 0u);
    EXPECT_EQ(sstrncpy(buf, "x", 0), 0u);
    EXPECT_EQ(memcmp(buf, "abcd", 4), 0);
}

struct CatCase {
    const char *start;
    const char *src;
    size_t size;
    const char *want;
};

TEST(Sstrncat, AppendsWithinSizeAndTerminates) {
    const CatCase cases[] = {
        {"ab", "cd", 16, "abcd"}, {"ab", "cd", 5, "abcd"}, {"ab", "cd", 4, "abc"},
        {"ab", "cd", 3, "ab"},    {"", "cd", 2, "c"},      {"ab", nullptr, 8, "ab"},
        {"abc", "d", 1, ""},
    };
    for (const CatCase &c : cases) {
        char buf[16];
        memset(buf, 'X', sizeof buf);
        strcpy(buf, c.start);
        // Only the "abc" row has size 1. The first byte is then not a NUL, so sstrncat must cut
        // the text to "" and return 0.
        if (c.size == 1) buf[0] = 'q';  // not terminated within size
        size_t n = sstrncat(buf, c.src, c.size);
        EXPECT_STREQ(buf, c.want) << c.start << "+" << (c.src ? c.src : "(null)") << " size " << c.size;
        EXPECT_EQ(n, strlen(c.want));
    }
}

TEST(Sstrncat, UnterminatedTargetIsTerminatedNotOverrun) {
    char buf[8];
    memset(buf, 'a', sizeof buf);
    // None of the eight bytes is a NUL. With size 4 the call has no room to append and must put
    // the terminator at index 3, which also makes building the std::string below well defined.
    buf[7] = 'Z';
    EXPECT_EQ(sstrncat(buf, "more", 4), 3u);
    EXPECT_EQ(std::string(buf), "aaa");
    EXPECT_EQ(buf[7], 'Z');
    EXPECT_EQ(sstrncat(nullptr, "x", 4), 0u);
    EXPECT_EQ(sstrncat(buf, "x", 0), 0u);
}

// ------------------------------------------------------------ IPv4 text

TEST(VoInetAddr, AcceptsStrictDottedQuadsInNetworkOrder) {
    const char *good[] = {"0.0.0.0", "1.2.3.4", "10.0.0.1", "192.168.255.254", "255.255.255.254",
                          "127.0.0.1"};
    for (const char *t : good) {
        EXPECT_EQ(vo_inet_addr(t), inet_addr(t)) << t;
        EXPECT_NE(vo_inet_addr(t), 0xffffffffu) << t;
    }
    // This pins the byte order without relying on inet_addr: the bytes in memory are 1, 2, 3, 4 on
    // any host.
    EXPECT_EQ(vo_inet_addr("1.2.3.4"), htonl(0x01020304u));
}

TEST(VoInetAddr, RefusesEverythingElse) {
    // inet_addr cannot serve as the reference here, because it accepts short forms such as 1.2.3
    // and reads 01 as octal and 0x1 as hex. The last entry is well formed, but its value cannot be
    // told from a refusal.
    const char *bad[] = {nullptr,    "",          "1.2.3",      "1.2.3.4.",  ".1.2.3.4",   "1..2.3",
                         "256.1.1.1", "1.2.3.256", "1.2.3.4 ",   " 1.2.3.4",  "01.2.3.4",   "1.2.3.04",
                         "0x1.2.3.4", "1.2.3.-4",  "1.2.3.4/24", "a.b.c.d",   "1234.1.1.1", "1.2.3.4\n",
                         "1,2,3,4",   "255.255.255.255"};
    for (const char *t : bad) EXPECT_EQ(vo_inet_addr(t), 0xffffffffu) << (t ? t : "(null)");
}

TEST(InetNtoaR, WritesDottedTextOrNullWhenTooSmall) {
    char buf[16];
    EXPECT_EQ(inet_ntoa_r(htonl(0x0a000001u), buf, sizeof buf), buf);
    EXPECT_STREQ(buf, "10.0.0.1");
    // This is the longest possible text: 15 characters and the NUL use all 16 bytes.
    EXPECT_EQ(inet_ntoa_r(0xffffffffu, buf, 16), buf);
    EXPECT_STREQ(buf, "255.255.255.255");
    EXPECT_EQ(inet_ntoa_r(htonl(0x01020304u), buf, 8), buf) << "7 characters and the NUL fit";
    EXPECT_STREQ(buf, "1.2.3.4");
    memset(buf, 'X', sizeof buf);
    EXPECT_EQ(inet_ntoa_r(htonl(0x01020304u), buf, 7), nullptr);
    EXPECT_EQ(buf[0], 'X') << "nothing written when it does not fit";
    EXPECT_EQ(inet_ntoa_r(0, nullptr, 16), nullptr);
    EXPECT_EQ(inet_ntoa_r(0, buf, 0), nullptr);
    // Round trip.
    for (const char *t : {"0.0.0.0", "172.16.5.4", "255.255.255.254"}) {
        // Both functions use network order, so the value passes from one to the other without a
        // swap.
        EXPECT_STREQ(inet_ntoa_r(vo_inet_addr(t), buf, sizeof buf), t);
    }
}

TEST(InetFaults, InjectedAnswersAndCounts) {
    plat_fault_clear();
    plat_call_count_reset();
    // The injected value comes back exactly as given, with no byte swap, and only for the first
    // call; the second call parses its text again.
    plat_fault_fail("vo_inet_addr", 1, 0x7f000001u);
    EXPECT_EQ(vo_inet_addr("1.2.3.4"), 0x7f000001u);
    EXPECT_EQ(vo_inet_addr("1.2.3.4"), htonl(0x01020304u));
    char buf[16] = "untouched";
    plat_fault_fail("inet_ntoa_r", 1, 0);
    EXPECT_EQ(inet_ntoa_r(0, buf, sizeof buf), nullptr);
    EXPECT_STREQ(buf, "untouched");
    // Calls answered by an injected fault are counted too: one injected and one real call make 2.
    EXPECT_EQ(plat_call_count("vo_inet_addr"), 2u);
    EXPECT_EQ(plat_call_count("inet_ntoa_r"), 1u);
    plat_fault_clear();
}

// ------------------------------------------------------------ stack capture

__attribute__((noinline)) int capture_here(uint64_t *slots, int count) {
    // Keeping the result in a local and returning it after the barrier stops the compiler from
    // turning this into a tail call, which would drop this function's frame from the captured
    // stack.
    int n = traceback_v2(slots, count);
    asm volatile("" ::: "memory");  // keep this frame
    return n;
}

TEST(TracebackV2, FillsReturnAddressesAndZeroesTheRest) {
    uint64_t slots[30];
    // A nonzero fill proves that the zeros expected after slot n were written by traceback_v2.
    memset(slots, 0xaa, sizeof slots);
    int n = capture_here(slots, 30);
    ASSERT_GT(n, 1);
    ASSERT_LE(n, 30);
    for (int i = 0; i < n; i++) EXPECT_NE(slots[i], 0u) << i;
    for (int i = n; i < 30; i++) EXPECT_EQ(slots[i], 0u) << i;
    // The first slot is inside the caller, not inside traceback_v2.
    Dl_info self{}, first{};
    // dladdr reports which loaded object holds an address. The comparison works only while
    // traceback_v2 lives in a different object, such as a shared library, from this test program.
    ASSERT_NE(dladdr(reinterpret_cast<void *>(&traceback_v2), &self), 0);
    ASSERT_NE(dladdr(reinterpret_cast<void *>(slots[0]), &first), 0);
    EXPECT_STRNE(first.dli_fname, self.dli_fname);

    uint64_t few[3];
    memset(few, 0xaa, sizeof few);
    // Three slots exist but only two are offered, so a full capture must stop at 2 and leave the
    // third with its fill pattern.
    EXPECT_EQ(capture_here(few, 2), 2);
    EXPECT_EQ(few[2], 0xaaaaaaaaaaaaaaaau) << "wrote past count";
    // A null array or negative count is an error, while a count of zero is a valid request that
    // captures nothing.
    EXPECT_EQ(traceback_v2(nullptr, 30), -1);
    EXPECT_EQ(traceback_v2(few, -1), -1);
    EXPECT_EQ(traceback_v2(few, 0), 0);
}

// ------------------------------------------------------------ blocked waits

TEST(PtdMutexBlock, CountsAndRemembersTheLastWait) {
    ptd_test_reset();
    int m1 = 0, m2 = 0;
    EXPECT_EQ(ptd_test_set_count(), 0u);
    ptd_set_mutex_block(&m1, "first_caller", 11);
    ptd_unset_mutex_block();
    ptd_set_mutex_block(&m2, "debug_mutex_lock", 42);
    ptd_unset_mutex_block();
    ptd_set_mutex_block(nullptr, "ignored", 1);  // no mutex: nothing recorded
    EXPECT_EQ(ptd_test_set_count(), 2u);
    EXPECT_EQ(ptd_test_unset_count(), 2u);
    uint32_t line = 0;
    // The name and line survive ptd_unset_mutex_block, and the call with a null mutex has not
    // replaced them.
    EXPECT_STREQ(ptd_test_last_name(&line), "debug_mutex_lock");
    EXPECT_EQ(line, 42u);
    EXPECT_STREQ(ptd_test_last_name(nullptr), "debug_mutex_lock");
    // The mutex decides whether a wait is recorded, not the name: a null name still replaces the
    // previous one and reads back as an empty string.
    ptd_set_mutex_block(&m1, nullptr, 5);
    EXPECT_STREQ(ptd_test_last_name(&line), "");
    ptd_unset_mutex_block();
    ptd_test_reset();
    EXPECT_EQ(ptd_test_set_count(), 0u);
    EXPECT_EQ(ptd_test_unset_count(), 0u);
    EXPECT_STREQ(ptd_test_last_name(&line), "");
    EXPECT_EQ(line, 0u);
}

// Each thread keeps its own last announcement: another thread's waits never
// show, and the counts still add up over all threads.
TEST(PtdMutexBlock, LastWaitBelongsToTheAnnouncingThread) {
    ptd_test_reset();
    int m = 0;
    ptd_set_mutex_block(&m, "this_thread", 3);
    ptd_unset_mutex_block();
    std::string other;
    uint32_t other_line = 0;
    std::thread t([&] {
        // Starting at 1 shows that the query writes 0 when this thread has announced nothing.
        uint32_t line = 1;
        EXPECT_STREQ(ptd_test_last_name(&line), "") << "nothing announced on this thread yet";
        EXPECT_EQ(line, 0u);
        ptd_set_mutex_block(&m, "other_thread", 9);
        ptd_unset_mutex_block();
        // The text is copied while the thread is alive, so the check after join does not depend on
        // how long the returned pointer stays valid.
        other = ptd_test_last_name(&other_line);
    });
    t.join();
    EXPECT_EQ(other, "other_thread");
    EXPECT_EQ(other_line, 9u);
    uint32_t line = 0;
    EXPECT_STREQ(ptd_test_last_name(&line), "this_thread");
    EXPECT_EQ(line, 3u);
    EXPECT_EQ(ptd_test_set_count(), 2u);
    EXPECT_EQ(ptd_test_unset_count(), 2u);
    ptd_test_reset();
}

TEST(PtdMutexBlock, WaitingCountsThreadsBetweenSetAndUnset) {
    ptd_test_reset();
    ASSERT_EQ(ptd_test_waiting(), 0u);
    std::atomic<bool> release{false};
    int m = 0;
    std::thread waiter([&] {
        ptd_set_mutex_block(&m, "waiter", 7);
        ptd_set_mutex_block(&m, "waiter", 8);  // announced twice, one thread
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ptd_unset_mutex_block();
    });
    // The deadline turns a missing announcement into a failed check instead of a hang.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (ptd_test_waiting() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // A fatal assertion would return here with the thread still joinable, and destroying such a
    // std::thread ends the process. EXPECT lets the release and join below run.
    EXPECT_EQ(ptd_test_waiting(), 1u);
    release = true;
    waiter.join();
    EXPECT_EQ(ptd_test_waiting(), 0u);
    ptd_unset_mutex_block();  // without a wait: counted, nothing to withdraw
    EXPECT_EQ(ptd_test_waiting(), 0u);
    // The two are the waiter's single unset, which ended both of its announcements, and the stray
    // one above.
    EXPECT_EQ(ptd_test_unset_count(), 2u);
    ptd_test_reset();
}

// ------------------------------------------------------------ unload or exit

// Set in a forked child before it exits; this program's own destructor then
// reports what __in_dlclose() answers while the process exits.
int g_exit_report_fd = -1;

// This also runs when the test program itself exits; there the descriptor is still -1 and nothing
// is written. A child that leaves through _exit skips it.
__attribute__((destructor)) void report_at_exit() {
    if (g_exit_report_fd < 0) return;
    char c = __in_dlclose() ? '1' : '0';
    ssize_t n = write(g_exit_report_fd, &c, 1);
    (void)n;
}

// Runs body in a forked child that then calls exit(0); answers the bytes the
// child wrote to the pipe.
template <class Body>
std::string child_output(Body body) {
    int p[2];
    if (pipe(p) != 0) return "pipe failed";
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        body(p[1]);
        // exit rather than _exit, because the destructors that write the report run only on a
        // normal exit.
        exit(0);
    }
    // The parent must give up its write end, or the read loop below would never see end of file.
    close(p[1]);
    std::string out;
    char buf[16];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    close(p[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // The marker makes an exact comparison fail even if the child wrote the expected byte before
    // ending badly.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out += "(child failed)";
    return out;
}

// The probe shared object sits beside libplatform.so.
std::string probe_path() {
#ifdef PLATFORM_DLCLOSE_PROBE
    return PLATFORM_DLCLOSE_PROBE;
#else
    Dl_info info{};
    // The path is taken from whichever loaded object holds __in_dlclose. An empty answer makes the
    // caller skip its test.
    if (dladdr(reinterpret_cast<void *>(&__in_dlclose), &info) == 0 || info.dli_fname == nullptr) return "";
    std::string lib = info.dli_fname;
    size_t slash = lib.rfind('/');
    // A library at /x/lib/libplatform.so gives /x/lib/libplatform_dlclose_probe.so; a name without
    // a slash gives the current directory.
    return (slash == std::string::npos ? std::string(".") : lib.substr(0, slash)) +
           "/libplatform_dlclose_probe.so";
#endif
}

TEST(InDlclose, AnswersOneWhileTheProcessRuns) { EXPECT_EQ(__in_dlclose(), 1); }

TEST(InDlclose, AnswersZeroInDestructorsRunByExit) {
    // The assignment happens after the fork, so only the child's copy changes and only the child's
    // report_at_exit writes.
    EXPECT_EQ(child_output([](int fd) { g_exit_report_fd = fd; }), "0");
}

TEST(InDlclose, ExplicitDlcloseAnswersOneAndExitAnswersZero) {
    std::string path = probe_path();
    struct stat st;
    if (path.empty() || stat(path.c_str(), &st) != 0)
        GTEST_SKIP() << "probe library not built: " << path;

    // dlclose in this process: the probe's destructor sees an explicit unload.
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    void *h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(h, nullptr) << dlerror();
    auto report_to = reinterpret_cast<void (*)(int)>(dlsym(h, "dlclose_probe_report_to"));
    ASSERT_NE(report_to, nullptr);
    report_to(p[1]);
    ASSERT_EQ(dlclose(h), 0);
    // With this end closed, the read below returns 0 instead of blocking if the probe wrote
    // nothing.
    close(p[1]);
    char c = 0;
    EXPECT_EQ(read(p[0], &c, 1), 1);
    close(p[0]);
    EXPECT_EQ(c, '1');

    // Loaded and left loaded in a child that exits: the destructor runs at exit.
    std::string out = child_output([&](int fd) {
        void *ch = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        // Leaving with a nonzero status makes child_output append its failure marker, so the
        // comparison with "0" fails.
        if (ch == nullptr) _exit(3);
        auto rt = reinterpret_cast<void (*)(int)>(dlsym(ch, "dlclose_probe_report_to"));
        if (rt == nullptr) _exit(4);
        // g_exit_report_fd stays -1 in this child, so the single byte comes from the probe's
        // destructor and not from report_at_exit.
        rt(fd);
    });
    EXPECT_EQ(out, "0");
}

}  // namespace
