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

#include "catalog.h"
#include "store.h"

namespace debugctl {

struct ShownSetting {
    std::string flag;
    std::string value;  // "" for a boolean
    std::string type;   // "" for a boolean
    std::string rack, process, job;
    std::string rate;   // lines per second; "" without a limit
    bool admin = false;
    // Processes that could not apply it: "NAME (pid N): REASON".
    std::vector<std::string> refused;
    bool operator<(const ShownSetting &o) const;
};

struct ShownCondition {
    std::string name, value, rack;
    std::string type;  // of the data: uint32, uint64, string, handle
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
    std::vector<std::string> debug_all;  // flag paths the running processes offer for it
    Catalog catalog;                     // what the running processes offer
};

Report collect(const std::vector<StoredItem> &items);

// Which of the items are the operators' own: settings (with a rack) and
// conditions of a terminal, of either plane; never what processes publish.
bool operator_item(const StoredItem &item);

struct ProcessInfo {
    std::function<bool(int32_t)> alive;              // still runs
    std::function<std::string(int32_t)> name;        // "" when unknown
};
ProcessInfo system_processes();

// tty: only that terminal.
void print_report(const Report &report, const std::optional<std::string> &tty, const ProcessInfo &procs,
                  std::ostream &out);

// `show debugging`: per running process, the flags the settings switch on
// for it and for which terminals (with values, and the conditions of those
// terminals that narrow the flag).
void print_debugging(const Report &report, const std::optional<std::string> &tty, const ProcessInfo &procs,
                     std::ostream &out);

// `show flags [PROCESS...]`: every flag offered, per node and process (of
// those names or pids; none: all). False when none is shown.
bool print_flags(const Catalog &catalog, const std::vector<std::string> &processes, std::ostream &out);

}  // namespace debugctl

#endif
