// Feeds arbitrary item names through debug_sysdb_special. The first byte
// picks the event code and the data type; the rest is the item name. Every
// request made is freed before the next input, and no terminal may stay known.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "internal.h"

namespace {

// Names that operators' items end in, so that inputs reach request building.
debug_event ev_text = DEBUG_EVENT_INIT("x/text", DEBUG_TYPE_STRING | DEBUG_TYPE_IPADDR);
debug_event ev_addr = DEBUG_EVENT_INIT("addr", DEBUG_TYPE_IPADDR);
debug_event ev_wide = DEBUG_EVENT_INIT("wide", DEBUG_TYPE_UINT64 | DEBUG_TYPE_HANDLE);
debug_event ev_int = DEBUG_EVENT_INIT("int", DEBUG_TYPE_UINT32 | DEBUG_TYPE_BOOLEAN);
debug_event ev_bool = DEBUG_EVENT_INIT("generic", DEBUG_TYPE_BOOLEAN);

constexpr uint32_t DATA_TYPES[] = {SYSDB_TYPE_UINT32, SYSDB_TYPE_UINT64, SYSDB_TYPE_STRING,
                                   SYSDB_TYPE_CLIENT, 0, 4};

void link_chain() {
    ev_text.next = &ev_addr;
    ev_addr.next = &ev_wide;
    ev_wide.next = &ev_int;
    ev_int.next = &ev_bool;
    ev_bool.next = nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    syslog_set_sink(SYSLOG_SINK_NONE, nullptr);
    link_chain();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const uint8_t selector = data[0];
    const uint32_t event = selector & 0x7;  // 0 and 5..7 test the refusals
    const uint32_t data_type = DATA_TYPES[(selector >> 3) % (sizeof DATA_TYPES / sizeof DATA_TYPES[0])];
    const std::string item(reinterpret_cast<const char *>(data + 1), size - 1);

    // The value: the item's own text for strings, its bytes for numbers.
    char text[64] = "10.0.0.1";
    uint64_t number = 1;
    if (size > 1) {
        memcpy(&number, data + 1, size - 1 < sizeof number ? size - 1 : sizeof number);
        if ((selector & 0x80) != 0) {
            const size_t n = size - 1 < sizeof text - 1 ? size - 1 : sizeof text - 1;
            memcpy(text, data + 1, n);
            text[n] = '\0';
        }
    }
    void *value = data_type == SYSDB_TYPE_STRING ? static_cast<void *>(text)
                                                 : static_cast<void *>(&number);
    // Half the inputs go as an add followed by a delete of the same item.
    debug_sysdb_special(event, item.c_str(), value, value, data_type, &ev_text, nullptr);
    if ((selector & 0x40) != 0)
        debug_sysdb_special(4, item.c_str(), value, value, data_type, &ev_text, nullptr);

    debug_free_requests_internal(&ev_text);
    link_chain();
    if (known_tty_count != 0 || known_ttys != nullptr || known_tty_bits != 0) abort();
    return 0;
}
