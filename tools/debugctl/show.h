// What `show` reports: the items of the store sorted out per terminal (the
// operator's settings and conditions, the flag state each process
// published, the conditions processes published) and the flags announced
// for "debug all".
#ifndef DEBUGCTL_SHOW_H
#define DEBUGCTL_SHOW_H

#include <stdint.h>

#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "store.h"

namespace debugctl {

struct ShownSetting {
    std::string flag;
    std::string value;  // "" for a boolean
    std::string type;   // "" for a boolean
    std::string rack, process, job;
    bool admin = false;
    bool operator<(const ShownSetting &o) const;
};

struct ShownCondition {
    std::string name, value, rack;
    bool operator<(const ShownCondition &o) const;
};

struct ShownState {
    std::string flag, value;
    bool operator<(const ShownState &o) const;
};

struct ShownPublished {
    std::string name, value, sender;  // sender "" when the process set it for itself
    bool operator<(const ShownPublished &o) const;
};

struct TerminalReport {
    std::vector<ShownSetting> settings;
    std::vector<ShownCondition> conditions;
    std::map<int32_t, std::vector<ShownState>> processes;  // by pid
    std::vector<ShownPublished> published;
};

struct Report {
    std::map<std::string, TerminalReport> terminals;
    std::vector<std::string> debug_all;  // flag paths
};

Report collect(const std::vector<StoredItem> &items);

struct ProcessInfo {
    std::function<bool(int32_t)> alive;              // still runs
    std::function<std::string(int32_t)> name;        // "" when unknown
};
ProcessInfo system_processes();

// tty: only that terminal.
void print_report(const Report &report, const std::optional<std::string> &tty, const ProcessInfo &procs,
                  std::ostream &out);

// `show debugging`: per process, the flags it has on and for which
// terminals (with values, and the conditions set on those terminals).
void print_debugging(const Report &report, const std::optional<std::string> &tty, const ProcessInfo &procs,
                     std::ostream &out);

}  // namespace debugctl

#endif
