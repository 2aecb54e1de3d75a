// The library's number parsers on arbitrary text: the end pointer never
// leaves the text, and where the text is plain digits of the chosen base the
// value agrees with the C library's.
#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "internal.h"

namespace {

constexpr int32_t BASES[] = {0, 2, 8, 10, 16, 36, 1, -1};
constexpr size_t NO_OVERFLOW_DIGITS = 15;

bool digit_of_base(char c, int base) {
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    return d >= 0 && d < base;
}

// The text is only digits of base (after an optional 0x for base 16), short
// enough not to overflow, and starts with a non-zero digit, so both parsers
// read it the same way.
bool comparable(const std::string &s, int base) {
    if (base != 8 && base != 10 && base != 16) return false;
    if (s.empty() || s.size() > NO_OVERFLOW_DIGITS || s[0] == '0') return false;
    for (char c : s)
        if (!digit_of_base(c, base)) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const int32_t base = BASES[data[0] % (sizeof BASES / sizeof BASES[0])];
    const std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    const char *c = text.c_str();
    const size_t len = strlen(c);

    char *end = nullptr;
    const uint64_t v = debug_VELTO_STRTOU32l(c, &end, base);
    if (end < c || end > c + len) __builtin_trap();
    if (end == c && v != 0) __builtin_trap();
    if (comparable(std::string(c), base)) {
        char *ref_end = nullptr;
        errno = 0;
        const unsigned long long ref = strtoull(c, &ref_end, base);
        if (ref != v || ref_end != end) __builtin_trap();
    }

    uint32_t out = 0;
    const uint32_t rc = debug_parse_u32(c, &out);
    char *ref_end = nullptr;
    const unsigned long ref = strtoul(c, &ref_end, 0);
    const bool whole = ref_end != c && *ref_end == '\0';
    if ((rc == DEBUG_OK) != whole) __builtin_trap();
    if (whole && out != static_cast<uint32_t>(ref)) __builtin_trap();
    return 0;
}
