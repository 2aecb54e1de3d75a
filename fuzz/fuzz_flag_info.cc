// The flag_info reader on arbitrary bytes and lengths: it never reads or
// writes outside the buffer, and whatever it stores writes out as text that
// reads back into the same setting.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "internal.h"

namespace {

// Parses fuzz input into requests on one chain of events, writes each request back out as text,
// parses that text into a second chain and demands an equal setting there. A broken expectation
// traps, which the fuzzer reports as a crash. Both chains are static and outlive a single input,
// so their requests are freed at the end of each run that parsed something.
debug_event ev_bool = DEBUG_EVENT_INIT("b", DEBUG_TYPE_BOOLEAN | DEBUG_TYPE_UINT32);
debug_event ev_handle = DEBUG_EVENT_INIT("h", DEBUG_TYPE_HANDLE);
debug_event ev_string = DEBUG_EVENT_INIT("s", DEBUG_TYPE_STRING | DEBUG_TYPE_STRING2);
debug_event ev_u64 = DEBUG_EVENT_INIT("u", DEBUG_TYPE_UINT64);
debug_event ev_ip = DEBUG_EVENT_INIT("i", DEBUG_TYPE_IPADDR);
debug_event ev_any = DEBUG_EVENT_INIT("a", 0xffffffffu);

// A second chain of the same names receives the written text.
debug_event copy_bool = DEBUG_EVENT_INIT("b", DEBUG_TYPE_BOOLEAN | DEBUG_TYPE_UINT32);
debug_event copy_handle = DEBUG_EVENT_INIT("h", DEBUG_TYPE_HANDLE);
debug_event copy_string = DEBUG_EVENT_INIT("s", DEBUG_TYPE_STRING | DEBUG_TYPE_STRING2);
debug_event copy_u64 = DEBUG_EVENT_INIT("u", DEBUG_TYPE_UINT64);
debug_event copy_ip = DEBUG_EVENT_INIT("i", DEBUG_TYPE_IPADDR);
debug_event copy_any = DEBUG_EVENT_INIT("a", 0xffffffffu);

// Strings are compared over this many bytes only, so two that differ from byte 256 on still count
// as the same setting.
constexpr size_t STRING_WRITTEN_MAX = 255;

// Both chains are linked in the same order because the entry point walks them in step, pairing
// each event with its namesake.
bool init() {
    ev_bool.next = &ev_handle;
    ev_handle.next = &ev_string;
    ev_string.next = &ev_u64;
    ev_u64.next = &ev_ip;
    ev_ip.next = &ev_any;
    copy_bool.next = &copy_handle;
    copy_handle.next = &copy_string;
    copy_string.next = &copy_u64;
    copy_u64.next = &copy_ip;
    copy_ip.next = &copy_any;
    syslog_set_sink(SYSLOG_SINK_NONE, nullptr);
    return true;
}

// The types must match before a value is read, since the type selects which member of value is
// compared.
bool same_setting(const debug_request *a, const debug_request *b) {
    if (strcmp(a->tty, b->tty) != 0 || a->type != b->type) return false;
    if (a->type == DEBUG_TYPE_STRING || a->type == DEBUG_TYPE_STRING2)
        return strncmp(a->value.str, b->value.str, STRING_WRITTEN_MAX) == 0;
    if (a->type == DEBUG_TYPE_UINT64) return a->value.u64 == b->value.u64;
    return a->value.u32 == b->value.u32;
}

void check_round_trip(debug_event *ev, debug_event *copy) {
    for (debug_request *r = ev->requests; r != nullptr; r = r->next) {
        char *text = nullptr;
        uint64_t size = 0;
        if (debug_get_flag_info(1, ev, r, &text, &size) != DEBUG_OK) __builtin_trap();
        // The reported size includes the terminating NUL: a text of 10 characters must give 11.
        if (strlen(text) + 1 != size) __builtin_trap();
        const uint32_t rc = debug_set_flag_info(copy, text, size, nullptr);
        free(text);
        // A duplicate is accepted because an equal setting may already be on the copy; the search
        // below still has to find it.
        if (rc != DEBUG_OK && rc != DEBUG_INFO_DUPLICATE) __builtin_trap();
        bool found = false;
        for (debug_event *e = copy; e != nullptr && !found; e = e->next)
            for (const debug_request *c = e->requests; c != nullptr && !found; c = c->next)
                found = strcmp(e->name, ev->name) == 0 && same_setting(r, c);
        if (!found) __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // A static local is initialised once, so the chains are linked on the first input only.
    static const bool ready = init();
    (void)ready;
    if (size == 0) return 0;
    // The first byte chooses how much of the buffer the length claims, so that
    // lengths short of the text are read as well.
    const size_t cut = data[0] % 4;
    std::vector<char> buf(data + 1, data + size);
    if (buf.empty()) return 0;
    // With a first byte of 7 the cut is 3, and a 10-byte buffer claims 7. A buffer no longer than
    // the cut claims its full size, so length is at least 1 and length - 1 cannot wrap.
    const uint64_t length = buf.size() > cut ? buf.size() - cut : buf.size();
    // The result is ignored because arbitrary bytes may well be refused; whatever was stored is
    // still checked.
    debug_set_flag_info(&ev_bool, buf.data(), length, nullptr);
    if (buf[length - 1] != '\0') __builtin_trap();

    for (debug_event *e = &ev_bool, *c = &copy_bool; e != nullptr; e = e->next, c = c->next)
        check_round_trip(e, c);
    debug_free_requests_internal(&ev_bool);
    debug_free_requests_internal(&copy_bool);
    // Requests on both chains name terminals, so the count can be tested only after both are
    // freed.
    if (known_tty_count != 0) __builtin_trap();
    return 0;
}
