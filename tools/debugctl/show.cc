/*
 * Turns the items of the store into a Report and prints it in three ways. collect gathers the
 * refusals first, then sorts each item by the root of its path into published conditions or one of
 * the two planes, adds the catalog and orders the lists. print_report goes terminal by terminal,
 * print_debugging matches settings against what processes offer, and print_flags lists the offers
 * alone. Text from item names is made printable while collecting, so the printers write those
 * fields as they are.
 */
#include "show.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <fstream>
#include <string_view>
#include <tuple>

#include "items.h"
#include "libdebug/debug_catalog.h"
#include "platform/sysdb.h"

namespace debugctl {
namespace {

// substr stops at the end of s, so a shorter s simply compares unequal.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The markers of a name, and what is left of it between them.
struct Parts {
    // Each is empty when the name lacks that marker, which is how the callers tell the kinds of
    // item apart.
    std::optional<std::string> tty, rack, proc, job, sender, rate;
    // Views, not copies: the path must outlive them. They are raw until joined() makes them
    // printable.
    std::vector<std::string_view> rest;  // components that are no marker, in order
    std::string value;                   // the last component
};

Parts take_apart(std::string_view rel) {
    itemname::NameParts n = itemname::take_apart(rel);
    Parts p;
    p.value = printable(n.value);
    p.rest = std::move(n.rest);
    // The order must be that of the marker kinds in itemname, as the index alone links the two:
    // field[0] fills tty, field[5] fills rate.
    std::optional<std::string> *out[itemname::kMarkerKinds] = {&p.tty, &p.rack, &p.proc, &p.job, &p.sender, &p.rate};
    for (size_t k = 0; k < itemname::kMarkerKinds; k++)
        if (n.field[k]) *out[k] = printable(*n.field[k]);
    return p;
}

// Each component is made printable by itself, then joined with "/": "a" and "b" give "a/b".
std::string joined(const std::vector<std::string_view> &comps) {
    std::string out;
    for (std::string_view c : comps) {
        if (!out.empty()) out.push_back('/');
        out += printable(c);
    }
    return out;
}

// Two digits a byte without separators: 0x0A 0xFF gives "0AFF". The unsigned loop variable keeps
// high bytes from being sign-extended.
std::string hex_bytes(const std::string &bytes) {
    std::string out;
    char two[3];
    for (unsigned char c : bytes) {
        snprintf(two, sizeof two, "%02X", c);
        out += two;
    }
    return out;
}

// Drops one NUL at the end, the terminator stored with the string; a further one is left to
// printable.
std::string string_data(const std::string &bytes) {
    std::string_view s(bytes);
    if (!s.empty() && s.back() == '\0') s.remove_suffix(1);
    return printable(s);
}

// Empty unless the size is exactly that of T. Copied with memcpy, since the string's bytes need
// not be aligned for T; they are read in the machine's own byte order.
template <class T>
std::optional<T> number(const std::string &bytes) {
    if (bytes.size() != sizeof(T)) return std::nullopt;
    T v;
    memcpy(&v, bytes.data(), sizeof v);
    return v;
}

// The item's data as text, and the name of its type; the library reads the
// data, never the value text of the name.
std::pair<std::string, std::string> data_text(const StoredItem &it) {
    // A number whose size does not fit its type leaves the switch and is shown like an unknown
    // type, as hex with the type's number.
    switch (it.data_type) {
    case SYSDB_TYPE_UINT32:
        if (auto v = number<uint32_t>(it.bytes)) return {std::to_string(*v), "uint32"};
        break;
    case SYSDB_TYPE_UINT64:
        if (auto v = number<uint64_t>(it.bytes)) return {std::to_string(*v), "uint64"};
        break;
    case SYSDB_TYPE_STRING:
        return {string_data(it.bytes), "string"};
    case SYSDB_TYPE_CLIENT:
        return {hex_bytes(it.bytes), "handle"};
    default:
        break;
    }
    return {hex_bytes(it.bytes), "data type " + std::to_string(it.data_type)};
}

// Accepts 1 to 2147483647 in decimal digits, leading zeros included. *pid is written only on
// success.
bool parse_pid(const std::string &text, int32_t *pid) {
    // Ten digits are enough for INT32_MAX and keep stoull from overflowing; 9999999999 gets
    // through here and is refused by the range test.
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    unsigned long long v = std::stoull(text);
    if (v == 0 || v > INT32_MAX) return false;
    *pid = static_cast<int32_t>(v);
    return true;
}

// Refusals by setting path: /debug/refused/NODE/PID/PLANE/SETTING holds
// "process=NAME;reason=TEXT" (libdebug/debug_catalog.h).
using Refusals = std::map<std::string, std::vector<std::string>, std::less<>>;

// The first field whose whole name is key, or "". From "process=NAME;reason=TEXT" the key "reason"
// gives "TEXT"; a value ends at the next ";".
std::string field_of(std::string_view text, std::string_view key) {
    for (size_t pos = 0; pos <= text.size();) {
        size_t semi = text.find(';', pos);
        if (semi == std::string_view::npos) semi = text.size();
        std::string_view f = text.substr(pos, semi - pos);
        if (f.size() > key.size() && starts_with(f, key) && f[key.size()] == '=')
            return std::string(f.substr(key.size() + 1));
        // After the last field semi is text.size(), so pos steps one past it and ends the loop.
        pos = semi + 1;
    }
    return "";
}

// Keyed by the path of the refused setting, rebuilt from the refusal's own path, so that
// collect_plane can look it up with the path of its item.
Refusals refusals_of(const std::vector<StoredItem> &items) {
    constexpr std::string_view root = DEBUG_REFUSED_ROOT;
    Refusals out;
    for (const StoredItem &it : items) {
        std::string_view rel(it.path);
        if (!starts_with(rel, root) || it.data_type != SYSDB_TYPE_STRING) continue;
        rel.remove_prefix(root.size());
        size_t node_end = rel.find('/');
        // A missing "/" carries npos through to the next line, so one test afterwards covers every
        // path that is too short.
        size_t pid_end = node_end == std::string_view::npos ? node_end : rel.find('/', node_end + 1);
        size_t plane_end = pid_end == std::string_view::npos ? pid_end : rel.find('/', pid_end + 1);
        if (plane_end == std::string_view::npos) continue;
        // For "n1/42/LR/x/y" the slashes are at 2, 5 and 8: the pid is "42", the plane "LR", and
        // the setting becomes kLrRoot followed by "x/y".
        std::string_view pid = rel.substr(node_end + 1, pid_end - node_end - 1);
        std::string_view plane = rel.substr(pid_end + 1, plane_end - pid_end - 1);
        std::string setting(plane == "ADMIN" ? kAdminRoot : plane == "LR" ? kLrRoot : std::string_view());
        // Neither plane: there is no setting to attach the refusal to.
        if (setting.empty()) continue;
        setting += rel.substr(plane_end + 1);
        std::string text = string_data(it.bytes);
        // One setting may be refused by several processes, on several nodes too; each adds its own
        // text.
        out[setting].push_back(field_of(text, DEBUG_CATALOG_PROCESS) + " (pid " + printable(pid) +
                               "): " + field_of(text, DEBUG_REFUSED_REASON));
    }
    return out;
}

// Sorts one item of a plane into a condition, a setting (it has a rack marker) or the state
// published by a process (no rack, but a pid). An item without a terminal or without a name
// between its markers is left out.
void collect_plane(Report &r, const StoredItem &it, std::string_view rel, bool admin, const Refusals &refused) {
    if (starts_with(rel, itemname::kConditionDir)) {
        // sizeof counts the NUL of the array, hence the 1.
        Parts p = take_apart(rel.substr(sizeof itemname::kConditionDir - 1));
        if (!p.tty || p.rest.empty()) return;
        r.terminals[*p.tty].conditions.push_back(
            ShownCondition{joined(p.rest), data_text(it).first, p.rack.value_or(std::string(kDefaultRack)),
                           data_text(it).second});
        return;
    }
    Parts p = take_apart(rel);
    if (!p.tty || p.rest.empty()) return;
    if (p.rack) {
        ShownSetting s;
        s.flag = joined(p.rest);
        auto [value, type] = data_text(it);
        // A uint32 1 is how every boolean setting is written.
        if (!(it.data_type == SYSDB_TYPE_UINT32 && value == "1")) {
            // Only other values are kept. An empty type thus means a plain "on", and the printers
            // test for that.
            s.value = value;
            s.type = type;
        }
        s.rack = *p.rack;
        s.process = p.proc.value_or("");
        s.job = p.job.value_or("");
        s.rate = p.rate.value_or("");
        s.admin = admin;
        // Looked up by the raw path, since the refusals were keyed before any text was made
        // printable.
        if (auto f = refused.find(it.path); f != refused.end()) s.refused = f->second;
        r.terminals[*p.tty].settings.push_back(s);
        return;
    }
    // The flag state a process published: no rack, its pid.
    int32_t pid = 0;
    // The process marker must be a pid here; a name, which a setting may carry, is not accepted.
    if (!p.proc || !parse_pid(*p.proc, &pid)) return;
    // The value comes from the last component of the name, not from the item's data.
    ShownState st{joined(p.rest), p.value};
    // Several terminals of one request are named with blanks between.
    const std::string &names = *p.tty;
    size_t pos = 0;
    while (pos < names.size()) {
        // "tty1 tty2" is cut at 4 and at the end, 9, and the state is filed under both terminals.
        // Repeated blanks give empty names, which are skipped.
        size_t blank = names.find(' ', pos);
        if (blank == std::string::npos) blank = names.size();
        if (blank > pos) r.terminals[names.substr(pos, blank - pos)].processes[pid].push_back(st);
        pos = blank + 1;
    }
}

void collect_published(Report &r, const StoredItem &it, std::string_view rel) {
    Parts p = take_apart(rel);
    if (!p.tty || p.rest.empty()) return;
    std::string sender = p.sender.value_or("");
    r.terminals[*p.tty].published.push_back(ShownPublished{joined(p.rest), data_text(it).first, sender});
}

// A process that has gone leaves nothing to open; getline then fails and the name stays empty.
std::string read_comm(int32_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    return printable(name);
}

}  // namespace

// Settings of one flag stand together, then go by rack, process, job, value and plane. Type, rate
// and refusals do not affect the order.
bool ShownSetting::operator<(const ShownSetting &o) const {
    return std::tie(flag, rack, process, job, value, admin) < std::tie(o.flag, o.rack, o.process, o.job, o.value, o.admin);
}
bool ShownCondition::operator<(const ShownCondition &o) const {
    return std::tie(name, value, rack) < std::tie(o.name, o.value, o.rack);
}
bool ShownState::operator<(const ShownState &o) const { return std::tie(flag, value) < std::tie(o.flag, o.value); }
bool ShownPublished::operator<(const ShownPublished &o) const {
    return std::tie(name, value, sender) < std::tie(o.name, o.value, o.sender);
}

// True for conditions and for settings with a rack. It mirrors the tests of collect_plane, so a
// change in one needs the same in the other; the state a process publishes has no rack and is not
// counted.
bool operator_item(const StoredItem &item) {
    std::string_view path(item.path);
    std::string_view rel;
    if (starts_with(path, kLrRoot))
        rel = path.substr(kLrRoot.size());
    else if (starts_with(path, kAdminRoot))
        rel = path.substr(kAdminRoot.size());
    else
        return false;
    bool condition = starts_with(rel, "condition/");
    // 10 is the length of "condition/".
    Parts p = take_apart(condition ? rel.substr(10) : rel);
    return p.tty.has_value() && !p.rest.empty() && (condition || p.rack.has_value());
}

Report collect(const std::vector<StoredItem> &items) {
    Report r;
    // Gathered in a pass of its own, because a refusal may be listed after the setting it
    // concerns.
    const Refusals refused = refusals_of(items);
    for (const StoredItem &it : items) {
        std::string_view path(it.path);
        if (starts_with(path, kPublishedConditionRoot))
            collect_published(r, it, path.substr(kPublishedConditionRoot.size()));
        else if (starts_with(path, kLrRoot))
            collect_plane(r, it, path.substr(kLrRoot.size()), false, refused);
        else if (starts_with(path, kAdminRoot))
            collect_plane(r, it, path.substr(kAdminRoot.size()), true, refused);
    }
    r.catalog = catalog_of(items);
    for (const Offer &o : r.catalog.offers)
        if (o.debug_all) r.debug_all.push_back(o.flag);
    r.debug_all.erase(std::unique(r.debug_all.begin(), r.debug_all.end()), r.debug_all.end());
    // Sorted so that the output does not depend on the order in which the store lists its items.
    for (auto &[tty, t] : r.terminals) {
        std::sort(t.settings.begin(), t.settings.end());
        std::sort(t.conditions.begin(), t.conditions.end());
        std::sort(t.published.begin(), t.published.end());
        for (auto &[pid, states] : t.processes) std::sort(states.begin(), states.end());
    }
    // unique drops only equal neighbours, so the sort must come first: a, b, a becomes a, a, b and
    // then a, b.
    std::sort(r.debug_all.begin(), r.debug_all.end());
    r.debug_all.erase(std::unique(r.debug_all.begin(), r.debug_all.end()), r.debug_all.end());
    return r;
}

ProcessInfo system_processes() {
    ProcessInfo p;
    // Signal 0 sends nothing and only tests for the process. EPERM means that it exists but
    // belongs to someone else.
    p.alive = [](int32_t pid) { return kill(pid, 0) == 0 || errno == EPERM; };
    p.name = read_comm;
    return p;
}

namespace {

// The settings come first, then conditions, process states and published conditions, each list in
// the order collect gave it.
void print_terminal(const std::string &tty, const TerminalReport &t, const ProcessInfo &procs,
                    std::ostream &out) {
    out << "terminal " << tty << "\n";  // made printable when collected
    for (const ShownSetting &s : t.settings) {
        out << "  debug " << s.flag;
        if (!s.type.empty()) out << " = " << s.value << " (" << s.type << ")";
        // Only what departs from the plain case is noted, in one bracket, such as "[rack 1; job 5;
        // admin plane]".
        std::vector<std::string> notes;
        if (s.rack != kDefaultRack) notes.push_back("rack " + s.rack);
        if (!s.process.empty()) {
            int32_t pid = 0;
            // A setting may name its process by name or by pid; only a pid can be found not
            // running. The test order keeps alive() from seeing an unparsed pid.
            bool gone = parse_pid(s.process, &pid) && !procs.alive(pid);
            notes.push_back("process " + s.process + (gone ? ", not running" : ""));
        }
        if (!s.job.empty()) notes.push_back("job " + s.job);
        if (!s.rate.empty()) notes.push_back("rate " + s.rate + "/s");
        if (s.admin) notes.push_back("admin plane");
        for (const std::string &why : s.refused) notes.push_back("refused by " + why);
        if (!notes.empty()) {
            out << "  [";
            for (size_t i = 0; i < notes.size(); i++) out << (i ? "; " : "") << notes[i];
            out << "]";
        }
        out << "\n";
    }
    for (const ShownCondition &c : t.conditions) {
        out << "  condition " << c.name << " " << c.value;
        if (c.rack != kDefaultRack) out << "  [rack " << c.rack << "]";
        out << "\n";
    }
    for (const auto &[pid, states] : t.processes) {
        out << "  process " << pid;
        // The name is asked for only while the process lives; if there is none, the pid stands
        // alone.
        if (!procs.alive(pid)) {
            out << " [not running]";
        } else if (std::string name = procs.name(pid); !name.empty()) {
            out << " (" << name << ")";
        }
        out << "\n";
        for (const ShownState &s : states) out << "    " << s.flag << " = " << s.value << "\n";
    }
    for (const ShownPublished &p : t.published) {
        out << "  published condition " << p.name << " " << p.value;
        if (!p.sender.empty()) out << "  [by " << p.sender << "]";
        out << "\n";
    }
}

}  // namespace

void print_report(const Report &report, const std::optional<std::string> &tty, const ProcessInfo &procs,
                  std::ostream &out) {
    // With a terminal given, only that one is shown, without the list for debug all. The name
    // comes from the caller, so it is made printable when it is not among those collected.
    if (tty) {
        auto it = report.terminals.find(*tty);
        if (it == report.terminals.end())
            out << "terminal " << printable(*tty) << ": nothing set\n";
        else
            print_terminal(it->first, it->second, procs, out);
        return;
    }
    // Both must be empty: flags for debug all may be offered while no terminal has an entry.
    if (report.terminals.empty() && report.debug_all.empty()) {
        out << "nothing set\n";
        return;
    }
    for (const auto &[name, t] : report.terminals) print_terminal(name, t, procs, out);
    if (!report.debug_all.empty()) {
        out << "flags for debug all\n";
        for (const std::string &f : report.debug_all) out << "  " << f << "\n";
    }
}

// Matches every offer with every setting and groups the hits by process. The maps give the order:
// node, pid and name, then flag.
void print_debugging(const Report &report, const std::optional<std::string> &tty, const ProcessInfo &,
                     std::ostream &out) {
    // (node, pid, process) -> flag -> "terminal[ = value (type)][ [narrowing]]"
    std::map<std::tuple<std::string, int32_t, std::string>, std::map<std::string, std::vector<std::string>>> on;
    for (const Offer &o : report.catalog.offers) {
        for (const auto &[name, t] : report.terminals) {
            if (tty && name != *tty) continue;
            for (const ShownSetting &s : t.settings) {
                // Flag, process and plane must all agree: an admin setting does not count for an
                // offer of the other plane, even under the same flag.
                if (s.flag != o.flag || !offer_matches(o, s.process) || s.admin != (o.plane == "ADMIN")) continue;
                std::string entry = name;
                if (!s.type.empty()) entry += " = " + s.value + " (" + s.type + ")";
                std::vector<std::string> notes;
                // A terminal's condition is noted only when the offer lists it; the others do not
                // narrow this flag.
                for (const ShownCondition &c : t.conditions)
                    if (std::find(o.conditions.begin(), o.conditions.end(), c.name) != o.conditions.end())
                        notes.push_back(c.name + " " + c.value);
                if (!s.job.empty()) notes.push_back("job " + s.job);
                if (s.rack != kDefaultRack) notes.push_back("rack " + s.rack);
                if (!notes.empty()) {
                    entry += " [";
                    for (size_t i = 0; i < notes.size(); i++) entry += (i ? ", " : "") + notes[i];
                    entry += "]";
                }
                // A list, because a flag may be on for several terminals, or more than once for
                // one, as with two racks.
                on[{o.node, o.pid, o.process}][o.flag].push_back(entry);
            }
        }
    }
    if (on.empty()) {
        out << "no running process has a flag on" << (tty ? " for terminal " + printable(*tty) : std::string())
            << "\n";
        return;
    }
    for (const auto &[who, flags] : on) {
        const auto &[node, pid, process] = who;
        out << (process.empty() ? "process" : process) << "[" << pid << "] on " << node << "\n";
        // Measured per process. With the flags "a" and "abcd" the width is 4, so they are followed
        // by 5 and 2 blanks and the "on" lines up.
        size_t width = 0;
        for (const auto &[flag, ttys] : flags) width = std::max(width, flag.size());
        for (const auto &[flag, ttys] : flags) {
            out << "  " << flag << std::string(width - flag.size() + 2, ' ') << "on ";
            for (size_t i = 0; i < ttys.size(); i++) out << (i ? ", " : "") << ttys[i];
            out << "\n";
        }
    }
}

// Returns false, with nothing written, when no offer matches.
bool print_flags(const Catalog &catalog, const std::vector<std::string> &processes, std::ostream &out) {
    // Hides the function of the same name, hence the qualified call inside. An empty list matches
    // every offer; otherwise one matching name is enough.
    auto offer_matches = [&](const Offer &o, const std::vector<std::string> &names) {
        return names.empty() || std::any_of(names.begin(), names.end(),
                                            [&](const std::string &n) { return debugctl::offer_matches(o, n); });
    };
    const std::vector<std::string> &process = processes;
    std::string node;
    int32_t pid = 0;
    bool any = false;
    size_t width = 0;
    // Only the offers to be printed count, so a long flag of another process does not widen the
    // column.
    for (const Offer &o : catalog.offers)
        if (offer_matches(o, process)) width = std::max(width, o.flag.size());
    for (const Offer &o : catalog.offers) {
        if (!offer_matches(o, process)) continue;
        // A heading appears when the node or pid differs from the offer printed before, so offers
        // of one process must stand together in the catalog or its heading repeats. "any" forces
        // the first headings, whatever node and pid start as.
        if (!any || o.node != node) out << "node " << o.node << "\n";
        if (!any || o.node != node || o.pid != pid)
            out << "  " << (o.process.empty() ? "process" : o.process) << "[" << o.pid << "]\n";
        any = true;
        node = o.node;
        pid = o.pid;
        out << "    " << o.flag << std::string(width - o.flag.size() + 2, ' ') << types_text(o.types);
        if (!o.conditions.empty()) {
            out << "; narrowed by ";
            for (size_t i = 0; i < o.conditions.size(); i++) out << (i ? ", " : "") << o.conditions[i];
        }
        if (o.debug_all) out << "; in debug all";
        if (o.plane == "ADMIN") out << "; admin plane";
        out << "\n";
    }
    return any;
}

}  // namespace debugctl
