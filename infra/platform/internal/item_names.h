// The names of the debugging system's sysdb items, in one place: the roots
// the items live below, the marker components that address a terminal, rack,
// process, job or sender, the room each parsed part has, the rule for a
// terminal's name, and the building and taking apart of names.
//
// Header-only C++, so that libplatform (notification matching), libdebug and
// debugctl all use it without a link between them.
//
// A setting of flag F on terminal T, relative to kLrRoot (or kAdminRoot):
//   __TTY__T/__RACK__R/[__PROC__P/][__JID__N/]F/VALUE
// A condition value on terminal T:
//   condition/NAME/__TTY__T/__RACK__R/VALUE
// A condition value published by a process (below kPublishedConditionRoot):
//   NAME/__TTY__T/__SENDER__S/VALUE
#ifndef PLATFORM_INTERNAL_ITEM_NAMES_H
#define PLATFORM_INTERNAL_ITEM_NAMES_H

#include <stddef.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace itemname {

// ---------------------------------------------------------------------------
// Roots (absolute bind paths)

// Also as literals, for the C arrays the library exports under its own names.
#define ITEMNAME_DEBUG_ROOT "/debug/"
#define ITEMNAME_CONDITION_DIR "condition/"
#define ITEMNAME_LR_ROOT ITEMNAME_DEBUG_ROOT "&&/LR/"
#define ITEMNAME_ADMIN_ROOT ITEMNAME_DEBUG_ROOT "&&/ADMIN/"
#define ITEMNAME_CONDITIONS_ROOT ITEMNAME_DEBUG_ROOT ITEMNAME_CONDITION_DIR
#define ITEMNAME_PUBLISHED_CONDITION_ROOT ITEMNAME_DEBUG_ROOT "gl/LR/ALL/" ITEMNAME_CONDITION_DIR

// Every registration path lies below this root.
inline constexpr char kDebugRoot[] = ITEMNAME_DEBUG_ROOT;
// The operator planes.
inline constexpr char kLrRoot[] = ITEMNAME_LR_ROOT;
inline constexpr char kAdminRoot[] = ITEMNAME_ADMIN_ROOT;
// "debug all" items: one per flag that takes part.
inline constexpr char kDebugAllRoot[] = "/all_debug";
// Conditions a process registers, and the operator's conditions on the LR plane.
inline constexpr char kConditionsRoot[] = ITEMNAME_CONDITIONS_ROOT;
inline constexpr char kLrConditionRoot[] = ITEMNAME_LR_ROOT ITEMNAME_CONDITION_DIR;
// Condition values that processes publish to one another.
inline constexpr char kPublishedConditionRoot[] = ITEMNAME_PUBLISHED_CONDITION_ROOT;
// Below a plane's root, the directory of the conditions' items.
inline constexpr char kConditionDir[] = ITEMNAME_CONDITION_DIR;

inline bool starts_with(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}

// ---------------------------------------------------------------------------
// Markers

inline constexpr char kTty[] = "__TTY__";
inline constexpr char kRack[] = "__RACK__";
inline constexpr char kProc[] = "__PROC__";
inline constexpr char kJid[] = "__JID__";
inline constexpr char kSender[] = "__SENDER__";
// A setting's rate limit, lines per second: "__RATE__N", the component
// before the value.
inline constexpr char kRate[] = "__RATE__";
inline constexpr std::string_view kMarkers[] = {kTty, kRack, kProc, kJid, kSender, kRate};

// A component that is a marker (begins with one).
inline bool is_marker(std::string_view component) {
    for (std::string_view m : kMarkers)
        if (component.substr(0, m.size()) == m) return true;
    return false;
}

// The first marker held anywhere in text, or "" when it holds none. A name
// given for one part (a terminal, a flag path component) must hold none:
// the library finds markers wherever they stand.
inline std::string_view held_marker(std::string_view text) {
    for (std::string_view m : kMarkers)
        if (text.find(m) != std::string_view::npos) return m;
    return {};
}

// ---------------------------------------------------------------------------
// Room of the parts of a setting's name, terminating NUL included

inline constexpr size_t kTtyBuf = 32;
inline constexpr size_t kRackBuf = 14;
inline constexpr size_t kFlagBuf = 256;
inline constexpr size_t kProcBuf = 256;
inline constexpr size_t kJidBuf = 15;

// ---------------------------------------------------------------------------
// Terminal names: letters, digits, '_', '-', '.', at most kTtyNameMax
// characters, not "." or "..", and no marker. They name files of the
// terminal router too, hence the narrow set.

inline constexpr size_t kTtyNameMax = kTtyBuf - 1;

inline bool name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.';
}

inline bool tty_name_ok(std::string_view name) {
    if (name.empty() || name.size() > kTtyNameMax || name == "." || name == "..") return false;
    for (char c : name)
        if (!name_char(c)) return false;
    return held_marker(name).empty();
}

// ---------------------------------------------------------------------------
// Building

// The parts of a setting; empty proc and job address every process and job.
struct Setting {
    std::string_view tty, rack, proc, job, flag;
};

// The setting's name without its value: "__TTY__T/__RACK__R/[...]F/".
inline std::string setting_prefix(const Setting &s) {
    std::string out;
    out.append(kTty).append(s.tty).append("/").append(kRack).append(s.rack).append("/");
    if (!s.proc.empty()) out.append(kProc).append(s.proc).append("/");
    if (!s.job.empty()) out.append(kJid).append(s.job).append("/");
    return out.append(s.flag).append("/");
}

inline std::string setting_item(const Setting &s, std::string_view value) {
    return setting_prefix(s).append(value);
}

// The start of every setting of a terminal on one rack: "__TTY__T/__RACK__R/".
inline std::string terminal_rack_prefix(std::string_view tty, std::string_view rack) {
    return std::string(kTty).append(tty).append("/").append(kRack).append(rack).append("/");
}

// "condition/NAME/__TTY__T/__RACK__R/VALUE"; without a value, the prefix of
// every value of the condition on that terminal.
inline std::string condition_item(std::string_view name, std::string_view tty, std::string_view rack,
                                  std::string_view value) {
    return std::string(kConditionDir)
        .append(name)
        .append("/")
        .append(terminal_rack_prefix(tty, rack))
        .append(value);
}

// The component that addresses terminal T: "__TTY__T".
inline std::string tty_component(std::string_view tty) { return std::string(kTty).append(tty); }

// ---------------------------------------------------------------------------
// Taking apart

// Walks the "/"-separated components of a name. A trailing "/" ends the walk
// without an empty last component.
class Components {
public:
    explicit Components(std::string_view name) : rest_(name), done_(name.empty()) {}
    // Next component; *last tells whether no "/" followed it.
    bool next(std::string_view *component, bool *last) {
        if (done_) return false;
        size_t slash = rest_.find('/');
        if (slash == std::string_view::npos) {
            *component = rest_;
            *last = true;
            done_ = true;
            return true;
        }
        *component = rest_.substr(0, slash);
        *last = false;
        rest_.remove_prefix(slash + 1);
        done_ = rest_.empty();
        return true;
    }

private:
    std::string_view rest_;
    bool done_;
};

// The name with every marker component that a "/" follows taken out
// ("__TTY__t/__RACK__0/ipv4/x/1" -> "ipv4/x/1"). The last component is the
// item's own name and stays.
inline std::string strip_markers(std::string_view rel) {
    std::string out;
    out.reserve(rel.size());
    Components walk(rel);
    std::string_view c;
    bool last = false;
    while (walk.next(&c, &last)) {
        if (!last && is_marker(c)) continue;
        out.append(c);
        if (!last) out.push_back('/');
    }
    return out;
}

// Indexes of the marker kinds in kMarkers.
enum MarkerKind : size_t { kTtyKind, kRackKind, kProcKind, kJidKind, kSenderKind, kRateKind, kMarkerKinds };

// A name taken apart by its components: the field of the first marker of
// each kind, the other components in order (a repeated marker among them),
// and the value, the last component.
struct NameParts {
    std::optional<std::string_view> field[kMarkerKinds];
    std::vector<std::string_view> rest;
    std::string_view value;
};

inline NameParts take_apart(std::string_view rel) {
    NameParts p;
    Components walk(rel);
    std::string_view c;
    bool last = false;
    std::vector<std::string_view> comps;
    while (walk.next(&c, &last)) comps.push_back(c);
    if (comps.empty()) return p;
    p.value = comps.back();
    comps.pop_back();
    for (std::string_view comp : comps) {
        bool taken = false;
        for (size_t k = 0; k < kMarkerKinds && !taken; k++) {
            if (p.field[k] || !starts_with(comp, kMarkers[k])) continue;
            p.field[k] = comp.substr(kMarkers[k].size());
            taken = true;
        }
        if (!taken) p.rest.push_back(comp);
    }
    return p;
}

}  // namespace itemname

#endif
