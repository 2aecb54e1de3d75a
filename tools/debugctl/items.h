// Operator input and the sysdb items it becomes: checks of every name and
// value an operator gives, and the item names the debugging library parses.
//
// A setting of flag F on terminal T, relative to the bind path kLrRoot:
//   __TTY__T/__RACK__R/[__PROC__P/][__JID__N/]F/VALUE
// A condition value:
//   condition/NAME/__TTY__T/__RACK__0/VALUE
// VALUE is the value's canonical text, so that the same value always names
// the same item (and undebug finds what debug wrote).
#ifndef DEBUGCTL_ITEMS_H
#define DEBUGCTL_ITEMS_H

#include <stdint.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "item_names.h"

namespace debugctl {

// The roots and the forms of names are the item-name module's.
inline constexpr std::string_view kLrRoot = itemname::kLrRoot;
inline constexpr std::string_view kAdminRoot = itemname::kAdminRoot;
inline constexpr std::string_view kDebugAllRoot = itemname::kDebugAllRoot;
inline constexpr std::string_view kPublishedConditionRoot = itemname::kPublishedConditionRoot;
inline constexpr std::string_view kDefaultRack = "0";

// Bad input: the message says what is wrong, in one line.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class ValueType { boolean, uint32, uint64, string, handle, ipaddr };

struct Value {
    ValueType type = ValueType::boolean;
    uint32_t data_type = 0;  // SYSDB_TYPE_*
    std::string bytes;       // the item's data, as stored
    std::string text;        // canonical text: the item name's last component
};

ValueType parse_type(std::string_view name);
std::string_view type_name(ValueType type);
// Every type name, and the names of the standard conditions.
std::vector<std::string_view> type_names();
std::vector<std::string_view> standard_condition_names();
// The boolean value (uint32 1), or text read as the type.
Value make_value(ValueType type, std::optional<std::string_view> text);

// Each answers the checked name or throws UsageError.
std::string check_tty(std::string_view tty);
std::string check_flag_path(std::string_view path);
std::string check_rack(std::string_view rack);
std::string check_process(std::string_view process);  // a pid or a process name
std::string check_job(std::string_view job);
std::string check_condition_name(std::string_view name);

// The value type of a condition: fixed for the standard ones (interface:
// handle, ipaddr: ipaddr, username: string), else the type given.
ValueType condition_type(std::string_view name, std::optional<ValueType> given);

struct Setting {
    std::string tty;
    std::string rack{kDefaultRack};
    std::string process;  // "" = every process
    std::string job;      // "" = every job
    std::string flag;
    uint32_t rate = 0;    // lines per second per process; 0 = no limit
    Value value;
};

// "N/s" or "N" (N from 1): lines per second; else UsageError.
uint32_t parse_rate(std::string_view text);

// Relative to kLrRoot.
std::string setting_item(const Setting &s);
// The setting's item without its value component: every value of the flag.
std::string setting_any_value(const Setting &s);
std::string condition_item(std::string_view name, std::string_view tty, const Value &value);

// Terminal of the caller: tty when given, else $DEBUG_TTY, else the
// controlling terminal of standard input reduced to a valid name.
std::string resolve_tty(const std::optional<std::string> &tty);
// "/dev/pts/3" -> "pts-3", "/dev/tty1" -> "tty1".
std::string tty_from_device(std::string_view device);

// Text safe to print whatever it holds (non-printable bytes as \xNN).
std::string printable(std::string_view text);

}  // namespace debugctl

#endif
