/*
 * Turns operator text into checked names, typed values and the item names built from them. The
 * check functions each return the accepted text or throw UsageError with a one-line message, in
 * which the offending input goes through printable. make_value gives a value both its stored bytes
 * and its canonical text, and the item builders put that text last in the name. The builders check
 * nothing themselves, so names must have passed the checks and values must come from make_value
 * before they get there. Apart from constant tables there is no shared state; only resolve_tty
 * looks at the environment and standard input.
 */
#include "items.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>

#include "platform/sysdb.h"
#include "platform/tty_monitor.h"

namespace debugctl {
namespace {

// Room the library gives each part of a parsed name (terminating NUL aside).
constexpr size_t kFlagPathMax = itemname::kFlagBuf - 1;
constexpr size_t kRackMax = itemname::kRackBuf - 1;
constexpr size_t kProcessMax = itemname::kProcBuf - 1;
constexpr size_t kJobMax = itemname::kJidBuf - 1;
// Counts characters without the NUL that text_value adds, so the stored bytes reach 256 at most.
constexpr size_t kValueTextMax = 255;
constexpr size_t kConditionNameMax = 63;

struct TypeName {
    ValueType type;
    std::string_view name;
};
// The one table for both directions between type and name, and the source of the order in
// type_names. A new ValueType needs a row here, or type_name answers "?", and a case in
// make_value, or it is read as a string.
constexpr TypeName kTypes[] = {
    {ValueType::boolean, "boolean"}, {ValueType::uint32, "uint32"}, {ValueType::uint64, "uint64"},
    {ValueType::string, "string"},   {ValueType::handle, "handle"}, {ValueType::ipaddr, "ipaddr"},
};

struct StandardCondition {
    std::string_view name;
    ValueType type;
};
// These names have a fixed type that condition_type enforces. Its error message and the one in
// parse_type spell their names out, so they must be changed along with the tables.
constexpr StandardCondition kStandardConditions[] = {
    {"interface", ValueType::handle}, {"ipaddr", ValueType::ipaddr}, {"username", ValueType::string}};

using itemname::name_char;

// Empty text is not a number here, so callers need no separate test for it.
bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

std::string quoted(std::string_view s) { return "\"" + printable(s) + "\""; }

// One component of a name: letters, digits, '_', '-', '.'; no marker.
void check_component(std::string_view what, std::string_view whole, std::string_view c,
                     std::string_view extra_chars = "") {
    // For a path this catches a leading, trailing or doubled slash: "a//b" has an empty part
    // between the two slashes. The message quotes the whole input, not just the part.
    if (c.empty()) throw UsageError("bad " + std::string(what) + " " + quoted(whole) + ": empty component");
    // The dot is an allowed character, so the character test below would let these two through.
    if (c == "." || c == "..")
        throw UsageError("bad " + std::string(what) + " " + quoted(whole) + ": \".\" and \"..\" are not names");
    for (char ch : c)
        if (!name_char(ch) && extra_chars.find(ch) == std::string_view::npos)
            throw UsageError("bad " + std::string(what) + " " + quoted(whole) + ": character " +
                             quoted(std::string_view(&ch, 1)) + " not allowed");
    // The library takes markers apart wherever they stand in a name.
    if (std::string_view m = itemname::held_marker(c); !m.empty())
        throw UsageError("bad " + std::string(what) + " " + quoted(whole) + ": " + std::string(m) +
                         " is reserved");
}

void check_length(std::string_view what, std::string_view s, size_t max) {
    if (s.size() > max)
        throw UsageError("bad " + std::string(what) + " " + quoted(s) + ": longer than " +
                         std::to_string(max) + " characters");
}

// Decimal, or hexadecimal after "0x".
uint64_t parse_unsigned(std::string_view text, uint64_t max, std::string_view type) {
    // Builds the error without throwing it, so that the throw stands visibly at each place of use.
    auto bad = [&] { return UsageError("bad " + std::string(type) + " value " + quoted(text)); };
    int base = 10;
    std::string_view digits = text;
    // At least one digit must follow the prefix. A bare "0x" stays decimal and is refused at the
    // "x".
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        base = 16;
        digits.remove_prefix(2);
    }
    if (digits.empty()) throw bad();
    uint64_t v = 0;
    for (char c : digits) {
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            throw bad();
        // Tests before multiplying, so v never wraps. With max 4294967295 and v 429496729, a next
        // digit 5 gives the limit 429496729 and passes, while 6 gives 429496728 and is refused.
        // max must be at least 15, or max - d could wrap; the callers pass UINT32_MAX or
        // UINT64_MAX.
        if (v > (max - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base))
            throw UsageError("bad " + std::string(type) + " value " + quoted(text) + ": too large");
        v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    }
    return v;
}

// Copies the number in the host's byte order, unlike handle_value, which fixes the order itself. T
// must be a plain number type.
template <class T>
std::string raw_bytes(T v) {
    return std::string(reinterpret_cast<const char *>(&v), sizeof v);
}

// Four opaque bytes, in the order the digits give them.
Value handle_value(std::string_view text) {
    auto bad = [&] {
        return UsageError("bad handle value " + quoted(text) + ": give 8 hexadecimal digits or 0x and up to 8");
    };
    std::string_view digits = text;
    // Bare digits must be exactly 8, so that a short number is not mistaken for a handle; after
    // "0x" 1 to 8 digits do. "0x1" becomes the text "00000001".
    bool prefixed = digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X');
    if (prefixed) digits.remove_prefix(2);
    if (digits.empty() || digits.size() > 8 || (!prefixed && digits.size() != 8)) throw bad();
    // The prefix is put back so that parse_unsigned reads base 16; it also refuses characters that
    // are not hexadecimal digits.
    uint32_t v = static_cast<uint32_t>(parse_unsigned("0x" + std::string(digits), UINT32_MAX, "handle"));
    Value out;
    out.type = ValueType::handle;
    out.data_type = SYSDB_TYPE_CLIENT;
    char hex[9];
    snprintf(hex, sizeof hex, "%08X", v);
    out.text = hex;
    // Takes the highest byte first whatever the host's order: "0A000002" is stored as 0A 00 00 02.
    for (int shift = 24; shift >= 0; shift -= 8) out.bytes.push_back(static_cast<char>((v >> shift) & 0xff));
    return out;
}

// Shared by strings and IPv4 addresses: type tells them apart, while the data type is the string
// one for both.
Value text_value(ValueType type, std::string_view text) {
    if (text.empty()) throw UsageError("bad string value: empty");
    check_length("string value", text, kValueTextMax);
    for (char c : text) {
        unsigned char u = static_cast<unsigned char>(c);
        // The text becomes the last component of an item name, where a slash would start another
        // component. Control characters and bytes from 0x7f up are refused too.
        if (c == '/' || u < 0x20 || u >= 0x7f)
            throw UsageError("bad string value " + quoted(text) + ": character " +
                             quoted(std::string_view(&c, 1)) + " not allowed");
    }
    Value out;
    out.type = type;
    out.data_type = SYSDB_TYPE_STRING;
    out.text = std::string(text);
    out.bytes = out.text;
    // The stored bytes include the terminating NUL and the text does not: "abc" is stored as 4
    // bytes.
    out.bytes.push_back('\0');
    return out;
}

}  // namespace

std::string printable(std::string_view text) {
    std::string out;
    for (char c : text) {
        unsigned char u = static_cast<unsigned char>(c);
        // The backslash is escaped as well, as \x5c, so an escape in the output cannot be confused
        // with the same characters in the input. The unsigned copy keeps bytes from 0x80 up at two
        // hexadecimal digits.
        if (u >= 0x20 && u < 0x7f && c != '\\') {
            out.push_back(c);
        } else {
            char esc[5];
            snprintf(esc, sizeof esc, "\\x%02x", u);
            out += esc;
        }
    }
    return out;
}

// Matches whole names only, with no prefixes and no change of case.
ValueType parse_type(std::string_view name) {
    for (const TypeName &t : kTypes)
        if (t.name == name) return t.type;
    throw UsageError("bad type " + quoted(name) + ": use boolean, uint32, uint64, string, handle or ipaddr");
}

std::vector<std::string_view> type_names() {
    std::vector<std::string_view> out;
    for (const TypeName &t : kTypes) out.push_back(t.name);
    return out;
}

std::vector<std::string_view> standard_condition_names() {
    std::vector<std::string_view> out;
    for (const StandardCondition &c : kStandardConditions) out.push_back(c.name);
    return out;
}

std::string_view type_name(ValueType type) {
    for (const TypeName &t : kTypes)
        if (t.type == type) return t.name;
    return "?";
}

// Reads text as the type and rewrites it in canonical form, on which finding an item again by name
// depends: "0x10" and "16" both give a uint32 with the text "16".
Value make_value(ValueType type, std::optional<std::string_view> text) {
    if (type == ValueType::boolean) {
        // "1" is accepted because it is the text a boolean value itself carries, so that text can
        // be read back.
        if (text && *text != "1") throw UsageError("a boolean setting takes no value");
        Value out;
        out.type = type;
        out.data_type = SYSDB_TYPE_UINT32;
        out.bytes = raw_bytes<uint32_t>(1);
        out.text = "1";
        return out;
    }
    if (!text) throw UsageError("a " + std::string(type_name(type)) + " setting needs a value");
    Value out;
    out.type = type;
    switch (type) {
    case ValueType::uint32: {
        uint32_t v = static_cast<uint32_t>(parse_unsigned(*text, UINT32_MAX, "uint32"));
        out.data_type = SYSDB_TYPE_UINT32;
        out.bytes = raw_bytes(v);
        out.text = std::to_string(v);
        return out;
    }
    case ValueType::uint64: {
        uint64_t v = parse_unsigned(*text, UINT64_MAX, "uint64");
        out.data_type = SYSDB_TYPE_UINT64;
        out.bytes = raw_bytes(v);
        out.text = std::to_string(v);
        return out;
    }
    case ValueType::handle:
        return handle_value(*text);
    case ValueType::ipaddr: {
        in_addr addr{};
        // inet_pton needs a terminated string, which a string_view does not promise.
        std::string t(*text);
        char dotted[INET_ADDRSTRLEN];
        if (inet_pton(AF_INET, t.c_str(), &addr) != 1 || !inet_ntop(AF_INET, &addr, dotted, sizeof dotted))
            throw UsageError("bad ipaddr value " + quoted(*text) + ": give a dotted IPv4 address");
        // Uses the address as inet_ntop writes it, not as typed, so the item name does not depend
        // on the spelling.
        return text_value(ValueType::ipaddr, dotted);
    }
    default:
        return text_value(ValueType::string, *text);
    }
}

std::string check_tty(std::string_view tty) {
    std::string t(tty);
    // The search for a NUL has to come before tty_name_valid: that call sees a C string and would
    // judge only the part in front of the NUL.
    if (tty.size() <= TTY_MONITOR_NAME_MAX && tty.find('\0') == std::string_view::npos &&
        tty_name_valid(t.c_str()))
        return t;
    // A terminal's name is refused for a marker as every other name is.
    if (std::string_view m = itemname::held_marker(tty); !m.empty())
        throw UsageError("bad terminal name " + quoted(tty) + ": " + std::string(m) + " is reserved");
    throw UsageError("bad terminal name " + quoted(tty) + ": use letters, digits, '_', '-', '.', at most " +
                     std::to_string(TTY_MONITOR_NAME_MAX) + " characters");
}

// Limits the length of the whole path, then checks each part between slashes: "routing/hello" is
// checked as "routing" and "hello".
std::string check_flag_path(std::string_view path) {
    if (path.empty()) throw UsageError("bad flag path: empty");
    check_length("flag path", path, kFlagPathMax);
    size_t pos = 0;
    for (;;) {
        size_t slash = path.find('/', pos);
        std::string_view c = path.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
        check_component("flag path", path, c);
        if (slash == std::string_view::npos) break;
        pos = slash + 1;
    }
    return std::string(path);
}

std::string check_rack(std::string_view rack) {
    check_length("rack", rack, kRackMax);
    check_component("rack", rack, rack);
    return std::string(rack);
}

std::string check_process(std::string_view process) {
    // All digits means a process id, anything else a name. Subtracting 1 makes 0 wrap to the
    // largest unsigned value, so one comparison refuses both ends: 2147483647 passes, 0 and
    // 2147483648 do not.
    if (all_digits(process)) {
        // At most 10 digits, so the number fits before it is compared.
        if (process.size() > 10 || std::stoull(std::string(process)) - 1 >= INT32_MAX)
            throw UsageError("bad process id " + quoted(process));
        return std::string(process);
    }
    check_length("process name", process, kProcessMax);
    // Process names may hold "+" besides the usual name characters. An empty name is refused, so a
    // setting for every process must leave its field empty without calling this.
    check_component("process name", process, process, "+");
    return std::string(process);
}

std::string check_job(std::string_view job) {
    // Works on the digits alone and converts nothing, so the length limit is the only upper bound.
    // The last test refuses zero however many zeros spell it.
    if (!all_digits(job) || job.size() > kJobMax || job.find_first_not_of('0') == std::string_view::npos)
        throw UsageError("bad job id " + quoted(job) + ": give a decimal number above 0");
    return std::string(job);
}

std::string check_condition_name(std::string_view name) {
    check_length("condition name", name, kConditionNameMax);
    check_component("condition name", name, name);
    return std::string(name);
}

ValueType condition_type(std::string_view name, std::optional<ValueType> given) {
    for (const StandardCondition &c : kStandardConditions) {
        if (c.name != name) continue;
        // Giving the type of a standard condition is allowed as long as it is the right one.
        if (given && *given != c.type)
            throw UsageError("the " + std::string(name) + " condition takes " + std::string(type_name(c.type)) +
                             " values");
        return c.type;
    }
    if (!given)
        throw UsageError("condition " + quoted(name) +
                         " is not interface, ipaddr or username: give its --type");
    // A boolean carries no information beyond being set, so a condition would have nothing to
    // compare with.
    if (*given == ValueType::boolean) throw UsageError("a condition takes values, not boolean");
    return *given;
}

// The braces fill the name's parts by position, so this order must stay in step with the item-name
// module. setting_item starts from the same prefix, so both agree on everything in front of the
// rate and value.
std::string setting_any_value(const Setting &s) {
    return itemname::setting_prefix({s.tty, s.rack, s.process, s.job, s.flag});
}

std::string setting_item(const Setting &s) {
    std::string out = setting_any_value(s);
    // The rate is a component of its own between flag and value; 0 means no limit and adds nothing
    // to the name.
    if (s.rate != 0) out.append(itemname::kRate).append(std::to_string(s.rate)).append("/");
    return out + s.value.text;
}

uint32_t parse_rate(std::string_view text) {
    std::string_view n = text;
    // The unit is optional: "100/s" and "100" both give 100. A lone "/s" leaves no digits and is
    // refused below.
    if (n.ends_with("/s")) n.remove_suffix(2);
    constexpr uint32_t kMaxRate = 1000000000;
    uint64_t v = 0;
    // At most 10 digits keep an accepted number far below the range of uint64_t, so the limit can
    // be tested after the loop.
    bool ok = !n.empty() && n.size() <= 10;
    for (char c : n) {
        if (c < '0' || c > '9') {
            ok = false;
            break;
        }
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    if (!ok || v == 0 || v > kMaxRate)
        throw UsageError("--rate takes lines per second, N/s with N from 1 to 1000000000: " + quoted(text));
    return static_cast<uint32_t>(v);
}

// Conditions have no rack of their own; the name is built with rack "0" each time.
std::string condition_item(std::string_view name, std::string_view tty, const Value &value) {
    return itemname::condition_item(name, tty, kDefaultRack, value.text);
}

// Only rewrites the name and does not check it; resolve_tty tests the result before using it.
std::string tty_from_device(std::string_view device) {
    if (device.substr(0, 5) == "/dev/") device.remove_prefix(5);
    std::string out(device);
    for (char &c : out)
        if (c == '/') c = '-';
    return out;
}

// The first source present decides: a bad --tty or DEBUG_TTY is an error and does not fall through
// to the next one. An empty DEBUG_TTY counts as not set.
std::string resolve_tty(const std::optional<std::string> &tty) {
    if (tty) return check_tty(*tty);
    if (const char *env = getenv("DEBUG_TTY"); env != nullptr && env[0] != '\0') {
        try {
            return check_tty(env);
        } catch (const UsageError &e) {
            // Names the variable, since the operator did not type this value on the command line.
            throw UsageError(std::string("DEBUG_TTY: ") + e.what());
        }
    }
    std::array<char, 256> dev{};
    // ttyname_r answers 0 on success and an error number otherwise, for instance when standard
    // input is a pipe or file; that leads to the last error below.
    if (ttyname_r(STDIN_FILENO, dev.data(), dev.size()) == 0) {
        std::string name = tty_from_device(dev.data());
        if (tty_name_valid(name.c_str())) return name;
        throw UsageError("this terminal's name " + quoted(name) + " cannot be used: give --tty");
    }
    throw UsageError("no terminal: give --tty or set DEBUG_TTY");
}

}  // namespace debugctl
