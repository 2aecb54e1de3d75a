/*
 * Runs one debugctl command line, given as words, and returns its exit status. run_command builds
 * a fresh Parser, completes shortened words, lets CLI11 fill the Options that belong to the chosen
 * command, and hands them to one of the cmd_ functions. Those check their arguments first, then
 * call check_store, and only then work on ctx.store. Bad input is thrown as UsageError and store
 * trouble as StoreError; run_command turns both into a message and a status. split_words makes
 * words from a typed line, and command_tree lends out the same command tree for looking at names
 * and descriptions.
 */
#include "cli.h"

#include <CLI/CLI.hpp>
#include <stdlib.h>

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <chrono>
#include <thread>
#include <optional>
#include <set>

#include "catalog.h"
#include "document.h"
#include "grammar.h"
#include "items.h"
#include "monitor.h"
#include "platform/errors.h"
#include "shell.h"

namespace debugctl {
namespace {

// Stands in the place of a flag path or condition name, and is compared before the name is
// checked.
constexpr char kAll[] = "all";

// An option's text, when it was given.
struct Opt {
    std::string text;
    // Null for a command that did not register the option; get() then reports it as not given.
    // Asking count() rather than the text keeps an option given as "" apart from one left out.
    CLI::Option *opt = nullptr;
    std::optional<std::string> get() const {
        return opt != nullptr && opt->count() > 0 ? std::optional<std::string>(text) : std::nullopt;
    }
};

// CLI11 keeps references to these members once options are registered, so an Options must not be
// moved or copied into use after that.
struct Options {
    // name holds a condition's name, or the file of save and load.
    std::string flag, name, value_arg;
    std::vector<std::string> names;
    Opt tty, value, type, process, job, rack, wait, rate;
    CLI::Option *value_arg_opt = nullptr;
    // load keeps its --replace flag in force. These pointers stay null for commands that do not
    // register them, so code that reads them must run for the right commands.
    CLI::Option *timestamps = nullptr, *no_timestamps = nullptr, *force = nullptr;
};

void add_tty(CLI::App *c, Options &o, const char *what) { o.tty.opt = c->add_option("--tty", o.tty.text, what); }

// Shared by debug, undebug and "no debug". What does not fit one of them, such as --rate with
// undebug, is refused later in cmd_setting.
void add_setting_options(CLI::App *c, Options &o) {
    c->add_option("FLAG-PATH", o.flag, "flag path (e.g. ipv4/ospf/adjacency), or all")->required();
    add_tty(c, o, "terminal (default: $DEBUG_TTY, else this terminal)");
    o.value.opt = c->add_option("--value", o.value.text, "value of a non-boolean setting");
    o.type.opt = c->add_option("--type", o.type.text, "uint32, uint64, string, handle or ipaddr");
    o.process.opt = c->add_option("--process", o.process.text, "only the process of this name or pid");
    o.job.opt = c->add_option("--job", o.job.text, "only the process of this job id");
    o.rack.opt = c->add_option("--rack", o.rack.text, "rack (default 0)");
    o.force = c->add_flag("--force")->description("debug: set it though no running process offers it");
    o.rate.opt = c->add_option("--rate", o.rate.text, "debug: at most N lines per second per process (N/s)");
}

// The stored forms of a setting, with or without a rate limit, of the value
// given (none: of every value): their names relative to kLrRoot.
std::vector<std::string> setting_forms(Context &ctx, const Setting &s, const std::optional<std::string> &value) {
    const std::string prefix = setting_any_value(s);
    const std::string root(kLrRoot);
    std::vector<std::string> out;
    // Listed where settings are set, so that a failure names that place.
    for (const StoredItem &it : ctx.store.list(root)) {
        // A path shorter than root plus prefix also compares unequal, so the substr below stays
        // within the path.
        if (it.path.compare(0, root.size() + prefix.size(), root + prefix) != 0) continue;
        std::string_view rest = std::string_view(it.path).substr(root.size() + prefix.size());
        // A limit is a component of its own ahead of the value; it is stepped over so that limited
        // and unlimited forms are judged by the same rest.
        if (rest.starts_with(itemname::kRate)) {
            size_t slash = rest.find('/');
            if (slash == std::string_view::npos) continue;
            rest.remove_prefix(slash + 1);
        }
        // A remaining slash means a longer flag path that merely begins like this one: with the
        // flag ipv4/ospf, a rest of "adjacency/1" belongs to ipv4/ospf/adjacency.
        if (rest.empty() || rest.find('/') != std::string_view::npos) continue;
        if (value && rest != *value) continue;
        out.push_back(it.path.substr(root.size()));
    }
    return out;
}

// To be called before the first use of ctx.store in a command. The commands call it after checking
// their arguments, so bad input is reported ahead of a bad store.
void check_store(const Context &ctx) {
    if (ctx.need_shared_store && !shared_store_selected())
        throw StoreError("SYSDB_URL selects no store shared with the machine's processes (unset it for the "
                         "machine's default store, or set sqlite:PATH)",
                         SYSDB_ERR_BACKEND);
}

std::optional<ValueType> given_type(const Options &o) {
    if (auto t = o.type.get()) return parse_type(*t);
    return std::nullopt;
}

// The operator's items of a terminal (not its conditions), relative to kLrRoot.
struct TerminalItems {
    // These are removed by prefix, a whole rack at a time.
    std::set<std::string> racks;       // of items that __TTY__T/__RACK__R/ begins
    // No common prefix covers these, so they are removed by name, one by one.
    std::vector<std::string> others;   // markers in another order
    size_t count = 0;
};

// Sorts a terminal's items by how they can be removed. An item counts when one component names the
// terminal and another a rack, in whatever order; with rack given, that rack must match as well.
TerminalItems terminal_items(Context &ctx, const std::string &tty, const std::optional<std::string> &rack) {
    TerminalItems t;
    const std::string tty_c = itemname::tty_component(tty);
    const std::string_view rack_m = itemname::kRack;
    for (const StoredItem &it : ctx.store.list(kLrRoot)) {
        std::string_view rel = std::string_view(it.path).substr(kLrRoot.size());
        // Conditions lie below the same root and name terminals too, but they are not settings.
        if (itemname::starts_with(rel, itemname::kConditionDir)) continue;
        std::vector<std::string_view> comps;
        // The bound is <= so that a trailing slash yields an empty last component and even an
        // empty name yields one. pop_back below therefore has something to remove.
        for (size_t pos = 0; pos <= rel.size();) {
            size_t slash = rel.find('/', pos);
            if (slash == std::string_view::npos) slash = rel.size();
            comps.push_back(rel.substr(pos, slash - pos));
            pos = slash + 1;
        }
        comps.pop_back();  // the value
        std::optional<std::string_view> item_rack;
        bool ours = false;
        for (std::string_view c : comps) {
            if (c == tty_c) ours = true;
            // The first rack marker decides; a later component that looks like one is part of
            // something else.
            if (itemname::starts_with(c, rack_m) && !item_rack) item_rack = c.substr(rack_m.size());
        }
        if (!ours || !item_rack || (rack && *item_rack != *rack)) continue;
        t.count++;
        // The prefix removal in undebug_all fits only names that begin with the terminal and then
        // the rack.
        if (comps.size() >= 2 && comps[0] == tty_c && itemname::starts_with(comps[1], rack_m))
            t.racks.insert(std::string(*item_rack));
        else
            t.others.emplace_back(rel);
    }
    return t;
}

// Clears whole racks by prefix and the odd-ordered items by name. The number printed comes from
// the listing, so a setting made after it may be removed without being counted.
int undebug_all(Context &ctx, const std::string &tty, const std::optional<std::string> &rack) {
    check_store(ctx);
    TerminalItems t = terminal_items(ctx, tty, rack);
    // The default rack is cleared whatever the listing saw: a setting made
    // meanwhile goes too.
    t.racks.insert(rack.value_or(std::string(kDefaultRack)));
    for (const std::string &r : t.racks)
        ctx.store.remove_matching(kLrRoot, itemname::terminal_rack_prefix(tty, r));
    for (const std::string &item : t.others) ctx.store.remove(kLrRoot, item);
    ctx.out << "removed " << t.count << (t.count == 1 ? " setting" : " settings") << " of terminal " << tty << "\n";
    return kExitOk;
}

// The flags of "debug all": those the running processes (of that name or
// pid, when given) offer for it.
std::vector<std::string> debug_all_flags(Context &ctx, const std::string &process) {
    // A set, because two processes offering the same flag need one write, and the count printed is
    // of distinct flags.
    std::set<std::string> flags;
    for (const Offer &o : read_catalog(ctx.store).offers) {
        if (!o.debug_all || !offer_matches(o, process)) continue;
        // A name that check_flag_path refuses came from a process, not from the operator: it is
        // reported and skipped, and the other flags are still set.
        try {
            flags.insert(check_flag_path(o.flag));
        } catch (const UsageError &e) {
            ctx.err << "debugctl: skipping an offered flag: " << e.what() << "\n";
        }
    }
    return {flags.begin(), flags.end()};
}

// Takes the Setting by value because the loop below puts one flag after another into it; terminal,
// rack, process, job, rate and value stay the same for all of them.
int debug_all(Context &ctx, Setting s) {
    check_store(ctx);
    std::vector<std::string> flags = debug_all_flags(ctx, s.process);
    if (flags.empty()) {
        ctx.err << "debugctl: no running process offers flags for debug all\n";
        return kExitFailed;
    }
    // One transaction: a command stopped or failing midway leaves none of
    // its flags set.
    std::vector<Store::Write> writes;
    for (const std::string &f : flags) {
        s.flag = f;
        writes.push_back({setting_item(s), s.value.data_type, s.value.bytes});
    }
    ctx.store.set_all(kLrRoot, writes);
    ctx.out << "set " << flags.size() << (flags.size() == 1 ? " flag" : " flags") << " on terminal " << s.tty << "\n";
    return kExitOk;
}

// Serves debug (on) and undebug (off). Arguments are turned into a Setting step by step, and
// nothing is read from the store until they have passed.
int cmd_setting(Context &ctx, const Options &o, bool on) {
    Setting s;
    s.tty = resolve_tty(o.tty.get());
    std::optional<std::string> rack = o.rack.get();
    // rack is kept beside s.rack because undebug all must tell "no --rack", which clears whatever
    // racks are found, from a rack that was named.
    if (rack) s.rack = check_rack(*rack);
    if (o.flag == kAll) {
        if (o.value.get() || o.type.get())
            throw UsageError("debug all sets boolean flags: --value and --type do not apply");
        // undebug all ends here, so the test for kAll further down sees debug all alone.
        if (!on) {
            if (o.process.get() || o.job.get()) throw UsageError("undebug all takes only --tty and --rack");
            return undebug_all(ctx, s.tty, rack ? std::optional<std::string>(s.rack) : std::nullopt);
        }
    } else {
        s.flag = check_flag_path(o.flag);
    }
    if (auto p = o.process.get()) s.process = check_process(*p);
    if (auto j = o.job.get()) s.job = check_job(*j);
    std::optional<ValueType> type = given_type(o);
    std::optional<std::string> value = o.value.get();
    // The two tests leave three cases: neither option (a boolean), --type boolean alone, and a
    // value with its type.
    if (value && !type) throw UsageError("--value needs --type");
    if (!value && type && *type != ValueType::boolean) throw UsageError("--type " + o.type.text + " needs --value");
    s.value = make_value(type.value_or(ValueType::boolean), value);
    if (auto r = o.rate.get()) {
        if (!on) throw UsageError("--rate belongs to debug, not undebug");
        s.rate = parse_rate(*r);
    }
    // Comes after the process, job and rate have been read, since they apply to the flags of debug
    // all too.
    if (o.flag == kAll) return debug_all(ctx, s);

    check_store(ctx);
    if (on) {
        // What no running process takes is refused, unless forced (for a
        // process that is not running yet).
        if (ctx.check_flags && o.force->count() == 0) check_against(read_catalog(ctx.store), s.flag, s.value.type, s.process);
        // The same setting with another limit (or none) goes first: one
        // setting, one limit.
        const std::string item = setting_item(s);
        // For a flag set with limit 10 and now given limit 5, the form with 10 is removed here.
        // The form equal to the new item is left alone, so repeating a command does not take the
        // setting away in between.
        for (const std::string &old : setting_forms(ctx, s, s.value.text))
            if (old != item) ctx.store.remove(kLrRoot, old);
        ctx.store.set(kLrRoot, item, s.value.data_type, s.value.bytes);
        return kExitOk;
    }
    // Without a value, undebug removes the flag whatever its value (and limit).
    bool removed = value ? ctx.store.remove(kLrRoot, setting_item(s))
                         : ctx.store.remove_matching(kLrRoot, setting_any_value(s) + ".*");
    // Rates are refused for undebug, so the name removed above carries no limit; this loop finds
    // the limited forms. remove stands first in the || so that it runs even when removed is
    // already true.
    for (const std::string &old : setting_forms(ctx, s, value ? std::optional<std::string>(s.value.text) : std::nullopt))
        removed = ctx.store.remove(kLrRoot, old) || removed;
    if (removed) return kExitOk;
    // Nothing matched: this is status 1, not a usage error, since the command itself was well
    // formed.
    ctx.err << "debugctl: " << s.flag << (value ? " = " + s.value.text : "") << " is not set on terminal " << s.tty
            << "\n";
    return kExitFailed;
}

// Serves condition (on) and nocondition (off). Off has three reaches: "all" clears the terminal, a
// name alone clears its values, and a name with a value removes that one item.
int cmd_condition(Context &ctx, const Options &o, bool on) {
    std::string tty = resolve_tty(o.tty.get());
    // Counted rather than tested for emptiness, so that "" given as VALUE is still a value.
    bool has_value = o.value_arg_opt->count() > 0;
    if (o.name == kAll) {
        if (on) throw UsageError("a condition needs a name; \"all\" is none");
        if (has_value || o.type.get()) throw UsageError("nocondition all takes only --tty");
        check_store(ctx);
        // Counted before the removal, because afterwards there is nothing left to count. The
        // slashes on both sides keep vty1 from matching vty10.
        size_t n = 0;
        const std::string tty_c = itemname::tty_component(tty);
        for (const StoredItem &it : ctx.store.list(std::string(kLrRoot) + itemname::kConditionDir))
            if (it.path.find("/" + tty_c + "/") != std::string::npos) n++;
        ctx.store.remove_matching(kLrRoot, std::string(itemname::kConditionDir) + ".*/" + tty_c + "/");
        ctx.out << "removed " << n << (n == 1 ? " condition" : " conditions") << " of terminal " << tty << "\n";
        return kExitOk;
    }
    std::string name = check_condition_name(o.name);
    std::optional<ValueType> type = given_type(o);
    // A name without a value: its conditions on this terminal go, whatever their values, with a
    // single removal below name and terminal.
    if (!on && !has_value) {
        if (type) throw UsageError("--type needs a value");
        check_store(ctx);
        if (ctx.store.remove_matching(kLrRoot, std::string(itemname::kConditionDir) + name + "/" +
                                                   itemname::tty_component(tty) + "/"))
            return kExitOk;
        ctx.err << "debugctl: no " << name << " condition on terminal " << tty << "\n";
        return kExitFailed;
    }
    // The off case without a value has returned above, so this concerns setting one. The parser
    // already requires VALUE for condition; the rule is held here too, for make_value below.
    if (!has_value) throw UsageError("a condition needs a value");
    Value v = make_value(condition_type(name, type), o.value_arg);
    check_store(ctx);
    // The value is part of the item's name, so removing needs the same type and text that setting
    // used.
    std::string item = condition_item(name, tty, v);
    if (on) {
        ctx.store.set(kLrRoot, item, v.data_type, v.bytes);
        return kExitOk;
    }
    if (ctx.store.remove(kLrRoot, item)) return kExitOk;
    ctx.err << "debugctl: condition " << name << " " << v.text << " is not set on terminal " << tty << "\n";
    return kExitFailed;
}

// Unlike the commands that change something, this does not fall back on the current terminal:
// without --tty the report covers them all. It lists from "/" because the state of the processes
// is shown beside the operator's settings.
int cmd_show(Context &ctx, const Options &o, bool debugging) {
    std::optional<std::string> tty = o.tty.get();
    if (tty) *tty = check_tty(*tty);
    check_store(ctx);
    Report report = collect(ctx.store.list("/"));
    if (debugging)
        print_debugging(report, tty, ctx.procs, ctx.out);
    else
        print_report(report, tty, ctx.procs, ctx.out);
    return kExitOk;
}

int cmd_save(Context &ctx, const Options &o) {
    check_store(ctx);
    std::vector<StoredItem> items = ctx.store.list(kLrRoot);
    for (StoredItem &it : ctx.store.list(kAdminRoot)) items.push_back(std::move(it));
    // The whole text is made before any file is opened, so a failing store leaves the file on disk
    // untouched.
    std::string doc = save_document(items);
    if (o.name == "-") {
        ctx.out << doc;
        return kExitOk;
    }
    // Written beside, then renamed over: a reader never sees half of it.
    std::string tmp = o.name + ".tmp";
    // The temporary name is in the same directory as the target, which keeps the rename within one
    // file system. O_TRUNC drops what an interrupted save may have left there, and a file created
    // here is readable by its owner only.
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    bool ok = fd >= 0;
    // write may take less than it was offered. For 10000 bytes of which 4096 are taken, the next
    // call starts at 4096 with 5904 left. A call interrupted by a signal is repeated.
    for (size_t done = 0; ok && done < doc.size();) {
        ssize_t n = write(fd, doc.data() + done, doc.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += static_cast<size_t>(n);
    }
    // The data must reach the disk before the rename; otherwise a crash could leave the new name
    // on an incomplete file.
    ok = ok && fsync(fd) == 0;
    // errno is kept now because close and unlink below may overwrite it.
    int saved = errno;
    // The descriptor is closed after a failure too, but an error from close is recorded only if
    // nothing failed earlier, so that the first cause is reported.
    if (fd >= 0 && close(fd) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    if (ok && rename(tmp.c_str(), o.name.c_str()) != 0) {
        ok = false;
        saved = errno;
    }
    if (!ok) {
        // The target has not been replaced at this point; only the temporary file has to go.
        unlink(tmp.c_str());
        ctx.err << "debugctl: cannot write " << printable(o.name) << ": " << strerror(saved) << "\n";
        return kExitFailed;
    }
    return kExitOk;
}

// Reads and parses the whole file before touching the store, so a malformed document changes
// nothing.
int cmd_load(Context &ctx, const Options &o) {
    std::string text;
    {
        std::ifstream in(o.name, std::ios::binary);
        if (!in) throw UsageError("cannot read " + printable(o.name) + ": " + strerror(errno));
        std::ostringstream ss;
        ss << in.rdbuf();
        text = ss.str();
    }
    std::vector<DocumentItem> items;
    try {
        items = read_document(text);
    } catch (const UsageError &e) {
        // Thrown again with the file's name in front, which read_document does not have: it is
        // given the text alone.
        throw UsageError(printable(o.name) + ": " + e.what());
    }
    check_store(ctx);
    std::set<std::string> wanted;
    // Full paths, root plus name, to be comparable with the paths that the listing returns.
    for (const DocumentItem &d : items) wanted.insert(d.bind + d.name);
    // One transaction per root: what --replace removes and what the file
    // holds are written together or not at all.
    size_t removed = 0;
    for (std::string_view root : {kLrRoot, kAdminRoot}) {
        std::vector<std::string> deletes;
        // An item is deleted when it is an operator's and the file does not hold it. What
        // operator_item turns down stays, whatever the file says.
        if (o.force->count() > 0)  // --replace
            for (const StoredItem &it : ctx.store.list(root))
                if (operator_item(it) && wanted.count(it.path) == 0) deletes.push_back(it.path.substr(root.size()));
        std::vector<Store::Write> writes;
        for (const DocumentItem &d : items)
            if (d.bind == root) writes.push_back(Store::Write{d.name, d.data_type, d.bytes});
        // A root with nothing to change gets no transaction at all.
        if (deletes.empty() && writes.empty()) continue;
        // The roots are committed one after the other: if the second fails, the first has already
        // been applied.
        ctx.store.commit(root, deletes, writes);
        removed += deletes.size();
    }
    ctx.out << "loaded " << items.size() << (items.size() == 1 ? " item" : " items");
    if (o.force->count() > 0) ctx.out << ", removed " << removed;
    ctx.out << "\n";
    return kExitOk;
}

// Prints the catalogue, with --wait after polling it until it is complete. Names are checked
// before the polling starts, so a bad one fails at once.
int cmd_show_flags(Context &ctx, const Options &o) {
    std::vector<std::string> processes;
    for (const std::string &n : o.names) processes.push_back(check_process(n));
    int64_t wait_ms = 0;
    if (auto w = o.wait.get()) {
        char *end = nullptr;
        double secs = strtod(w->c_str(), &end);
        // The range is written as a negated "and" so that "nan", which strtod accepts, is refused:
        // comparisons with it are false. Comparing end with the start refuses empty text, and *end
        // refuses anything after the number.
        if (end == w->c_str() || *end != '\0' || !(secs >= 0 && secs <= 3600))
            throw UsageError("bad --wait \"" + printable(*w) + "\": give seconds, at most 3600");
        // Fractions count: "0.2" becomes 200 ms.
        wait_ms = static_cast<int64_t>(secs * 1000);
    }
    check_store(ctx);
    // With --wait: until every process named (or any, when none is) offers
    // its flags, or the time is up.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    for (;;) {
        Catalog catalog = read_catalog(ctx.store);
        std::vector<std::string> missing;
        for (const std::string &p : processes)
            if (!catalog.knows_process(p)) missing.push_back(p);
        bool complete = processes.empty() ? !catalog.offers.empty() : missing.empty();
        // The time is looked at after reading, so the store is read at least once, and once more
        // after the last sleep.
        if (complete || std::chrono::steady_clock::now() >= deadline) {
            // Printed in the incomplete case as well: the processes that did answer are shown,
            // then the missing ones are named and the status is failure.
            print_flags(catalog, processes, ctx.out);
            if (complete) return kExitOk;
            std::string names;
            // The space or comma goes in front of each name, giving ' "a", "b"'. When no process
            // was named the text stays empty and the sentence still reads properly.
            for (const std::string &m : missing) names += (names.empty() ? " \"" : ", \"") + m + "\"";
            ctx.err << "debugctl: no running process" << names << (missing.size() > 1 ? " offer" : " offers")
                    << " flags" << (wait_ms > 0 ? " after " + *o.wait.get() + " s" : std::string()) << "\n";
            return kExitFailed;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// Time stamps default to on in the shell and off outside it, and an option overrides that. If both
// options are given, --no-timestamps wins because it is tested last. Needs an Options filled by
// add_monitor_options, since the two flag pointers are used without a null test.
MonitorOptions monitor_options(const Context &ctx, const Options &o) {
    MonitorOptions m;
    m.timestamps = ctx.in_shell;
    if (o.timestamps->count() > 0) m.timestamps = true;
    if (o.no_timestamps->count() > 0) m.timestamps = false;
    if (auto p = o.process.get()) m.process = check_process(*p);
    return m;
}

int cmd_monitor(Context &ctx, const Options &o) {
    std::string tty = resolve_tty(o.tty.get());
    MonitorOptions m = monitor_options(ctx, o);
    // A negative stop_fd means the caller supplied no descriptor to stop by.
    if (ctx.stop_fd >= 0) return run_monitor(tty, m, ctx.out, ctx.err, ctx.stop_fd);
    return monitor_until_interrupted(tty, m, ctx.out, ctx.err);
}

int cmd_terminal_monitor(Context &ctx, const Options &o, bool on) {
    // The callback is unset outside the shell, and calling an empty one would throw.
    if (!ctx.terminal_monitor) throw UsageError("terminal monitor is a command of the shell (debugctl shell)");
    std::string tty = resolve_tty(o.tty.get());
    // Off passes plain MonitorOptions: "terminal no monitor" registers --tty alone, so
    // monitor_options would use null flag pointers there.
    return ctx.terminal_monitor(on, tty, on ? monitor_options(ctx, o) : MonitorOptions{});
}

// This repeats in words the item names, the environment variables and the exit statuses that the
// code uses; a change to those needs a change here.
const char *kFooter =
    "Items written (below /debug/&&/LR/):\n"
    "  debug:      __TTY__T/__RACK__R/[__PROC__P/][__JID__N/]FLAG-PATH/VALUE\n"
    "  condition:  condition/NAME/__TTY__T/__RACK__0/VALUE\n"
    "The store is chosen by --store or SYSDB_URL; monitors and the debug log live in\n"
    "$PLATFORM_RUNTIME_DIR (else $XDG_RUNTIME_DIR/libdebug, else /tmp/libdebug-UID).\n"
    "Command and option names may be shortened to a unique prefix (sh deb).\n"
    "Exit status: 0 done, 1 failed or nothing to remove, 2 bad input.";

// Registers what monitor_options reads; a command that calls the one needs the other.
void add_monitor_options(CLI::App *c, Options &o) {
    add_tty(c, o, "terminal (default: $DEBUG_TTY, else this terminal)");
    o.timestamps = c->add_flag("--timestamps")->description("a time before each line (the default in the shell)");
    o.no_timestamps = c->add_flag("--no-timestamps")->description("no time before the lines");
    o.process.opt = c->add_option("--process", o.process.text, "only the lines of the process of this name or pid");
}

// VALUE is optional here because nocondition may leave it out. The condition command makes it
// required afterwards.
void add_condition_options(CLI::App *c, Options &o) {
    c->add_option("NAME", o.name, "interface, ipaddr, username (or another with --type)")->required();
    o.value_arg_opt =
        c->add_option("VALUE", o.value_arg, "interface: 8 hex digits or 0x...; ipaddr: dotted; username: text");
    add_tty(c, o, "terminal (default: $DEBUG_TTY, else this terminal)");
    o.type.opt = c->add_option("--type", o.type.text, "value type of a condition of another name");
}

// When the words chosen stop at a command that needs a further one, what
// may follow.
std::optional<std::string> missing_command(CLI::App &app) {
    // get_subcommands() without a filter gives the commands that were chosen on this line, so the
    // loop follows them down. "terminal no" ends at the inner no and gives "terminal no needs one
    // of: monitor".
    CLI::App *chosen = &app;
    std::string path;
    for (std::vector<CLI::App *> sub = app.get_subcommands(); !sub.empty(); sub = sub.front()->get_subcommands()) {
        chosen = sub.front();
        path += (path.empty() ? "" : " ") + chosen->get_name();
    }
    // Here the parse failed for some other reason, and the caller falls back on CLI11's own
    // message.
    if (chosen->get_require_subcommand_min() == 0 || !chosen->get_subcommands().empty()) return std::nullopt;
    if (chosen == &app) return std::string("give a command (debugctl help lists them)");
    std::string names;
    // With a filter the same method goes through the defined commands instead; this filter accepts
    // them all.
    for (const CLI::App *s : chosen->get_subcommands([](CLI::App *) { return true; }))
        names += (names.empty() ? "" : ", ") + s->get_name();
    return path + " needs one of: " + names;
}

// The command tree: every command, its options and what they fill. Built
// anew for each command line (CLI11 keeps what it parsed).
struct Parser {
    CLI::App app{"Switches debug flags and conditions of the router processes per terminal,\n"
                 "shows them, and prints a terminal's debug output.",
                 "debugctl"};
    // One Options per command, even for the same command in two spellings: registering an option
    // overwrites the pointer in its Options, so commands sharing one would read each other's
    // counts.
    Options od, ou, ond, oc, onc, onc2, os, osd, osf, osv, old_, om, otm, otn;
    CLI::App *debug, *undebug, *no, *no_debug, *no_condition, *condition, *nocondition, *show, *show_debugging, *show_flags, *save, *load,
        *monitor, *terminal, *terminal_monitor, *terminal_no, *terminal_no_monitor, *shell, *help, *exit, *quit;
    std::string main_help;
    std::string store_url;
    CLI::Option *store_opt;

    Parser() {
        app.footer(kFooter);
        app.set_version_flag("--version", std::string("debugctl ") + DEBUGCTL_VERSION);
        // Exactly one command per line; the groups no and terminal, below, ask for one of their
        // own in the same way.
        app.require_subcommand(1, 1);
        // Taken before any command touches the store, which opens on first use.
        store_opt = app.add_option("--store", store_url,
                                   "the store to work on, as a SYSDB_URL value (e.g. etcd://HOST:PORT)");

        debug = app.add_subcommand("debug", "switch a flag on for a terminal (all: every flag announced)");
        add_setting_options(debug, od);
        undebug = app.add_subcommand("undebug", "switch a flag off (all: every setting of the terminal)");
        add_setting_options(undebug, ou);
        no = app.add_subcommand("no", "undo: no debug FLAG (as undebug), no condition NAME (as nocondition)");
        no->require_subcommand(1, 1);
        no_debug = no->add_subcommand("debug", "switch a flag off (all: every setting of the terminal)");
        add_setting_options(no_debug, ond);
        no_condition = no->add_subcommand("condition", "remove a condition value (all: every condition)");
        add_condition_options(no_condition, onc2);

        condition = app.add_subcommand("condition", "narrow the terminal's flags to one object");
        add_condition_options(condition, oc);
        oc.value_arg_opt->required();
        nocondition = app.add_subcommand("nocondition", "remove a condition value (all: every condition)");
        add_condition_options(nocondition, onc);

        show = app.add_subcommand("show", "list settings, conditions and the flag state of the processes");
        show->alias("sh");  // the habit of router shells, though "shell" begins so too
        add_tty(show, os, "only this terminal");
        show_debugging = show->add_subcommand("debugging", "per process: the flags on, for which terminals");
        add_tty(show_debugging, osd, "only this terminal");
        show_flags = show->add_subcommand("flags", "every flag the running processes offer, per node and process");
        show_flags->add_option("PROCESS", osf.names, "only the processes of these names or pids");
        osf.wait.opt = show_flags->add_option("--wait", osf.wait.text,
                                              "wait at most this many seconds until they offer flags");

        save = app.add_subcommand("save", "write every operator setting and condition to a JSON file");
        save->add_option("FILE", osv.name, "the file (- : standard output)")->required();
        load = app.add_subcommand("load", "apply the settings and conditions of a file saved before");
        load->add_option("FILE", old_.name, "the file")->required();
        old_.force = load->add_flag("--replace")->description("remove every operator setting the file does not hold");

        monitor = app.add_subcommand("monitor", "print a terminal's debug output until interrupted");
        add_monitor_options(monitor, om);
        terminal = app.add_subcommand("terminal", "in the shell: the session's terminal monitor on or off");
        terminal->require_subcommand(1, 1);
        terminal_monitor = terminal->add_subcommand("monitor", "show this terminal's debug lines between commands");
        add_monitor_options(terminal_monitor, otm);
        terminal_no = terminal->add_subcommand("no", "terminal no monitor: stop showing them");
        terminal_no->require_subcommand(1, 1);
        terminal_no_monitor = terminal_no->add_subcommand("monitor", "stop showing this terminal's debug lines");
        add_tty(terminal_no_monitor, otn, "terminal (default: $DEBUG_TTY, else this terminal)");

        shell = app.add_subcommand("shell", "interactive mode with line editing, completion and history");
        help = app.add_subcommand("help", "this text");
        exit = app.add_subcommand("exit", "leave the shell");
        quit = app.add_subcommand("quit", "leave the shell");
        exit->group("");  // words of the shell, not of the command line
        quit->group("");
        // Taken before parsing: once a command is chosen, help() describes it.
        main_help = app.help();
    }
};

}  // namespace

const CLI::App &command_tree() {
    // Built on first use and never freed, so the reference returned stays valid until the process
    // ends.
    static Parser *tree = new Parser;  // never parsed: names and descriptions only
    return tree->app;
}

// Returns a status and writes messages to ctx instead of throwing UsageError or StoreError, so the
// shell can go on with the next line after a failure.
int run_command(const std::vector<std::string> &given, Context &ctx) {
    Parser p;
    std::vector<std::string> args;
    try {
        args = expand_prefixes(p.app, given);
    } catch (const UsageError &e) {
        ctx.err << "debugctl: " << e.what() << "\n";
        return kExitUsage;
    }
    // Caught before CLI11 sees it, to give a message of our own. A first word that begins with '-'
    // is an option and is left to the parser.
    if (!args.empty() && !args[0].empty() && args[0][0] != '-') {
        std::vector<CLI::App *> all = p.app.get_subcommands([](CLI::App *) { return true; });
        if (std::none_of(all.begin(), all.end(), [&](CLI::App *c) { return c->get_name() == args[0]; })) {
            ctx.err << "debugctl: unknown command \"" << printable(args[0]) << "\" (debugctl help lists them)\n";
            return kExitUsage;
        }
    }
    try {
        // CLI11 takes the words of a vector from its end, so they are handed over in reverse.
        std::vector<std::string> reversed(args.rbegin(), args.rend());
        p.app.parse(reversed);
    } catch (const CLI::CallForVersion &e) {
        // Requests for the version and for help leave parse as exceptions derived from ParseError,
        // so their handlers have to stand before that one.
        ctx.out << e.what() << "\n";
        return kExitOk;
    } catch (const CLI::CallForHelp &) {
        // The deepest command chosen describes itself.
        const CLI::App *chosen = &p.app;
        for (std::vector<CLI::App *> sub = p.app.get_subcommands(); !sub.empty(); sub = sub.front()->get_subcommands())
            chosen = sub.front();
        ctx.out << (chosen == &p.app ? p.main_help : chosen->help());
        return kExitOk;
    } catch (const CLI::ParseError &e) {
        ctx.err << "debugctl: " << missing_command(p.app).value_or(e.what()) << "\n";
        return kExitUsage;
    }

    if (p.store_opt->count() != 0) {
        // An empty URL is refused here instead of being put into the environment.
        if (p.store_url.empty()) {
            ctx.err << "debugctl: --store needs a URL (memory:, sqlite:PATH or etcd://HOST:PORT[,...])\n";
            return kExitUsage;
        }
        // The last argument lets the option replace a SYSDB_URL that is already set.
        setenv("SYSDB_URL", p.store_url.c_str(), 1);
    }
    try {
        // A parent command counts as parsed along with its subcommand, so show flags and show
        // debugging are tested ahead of show. Tested later, they would never be reached.
        if (p.debug->parsed()) return cmd_setting(ctx, p.od, true);
        if (p.undebug->parsed()) return cmd_setting(ctx, p.ou, false);
        if (p.no_debug->parsed()) return cmd_setting(ctx, p.ond, false);
        if (p.condition->parsed()) return cmd_condition(ctx, p.oc, true);
        if (p.nocondition->parsed()) return cmd_condition(ctx, p.onc, false);
        if (p.no_condition->parsed()) return cmd_condition(ctx, p.onc2, false);
        if (p.show_flags->parsed()) return cmd_show_flags(ctx, p.osf);
        if (p.save->parsed()) return cmd_save(ctx, p.osv);
        if (p.load->parsed()) return cmd_load(ctx, p.old_);
        // --tty may stand before or after "debugging"; the one after it wins if both are given.
        if (p.show_debugging->parsed()) return cmd_show(ctx, p.osd.tty.get() ? p.osd : p.os, true);
        if (p.show->parsed()) return cmd_show(ctx, p.os, false);
        if (p.monitor->parsed()) return cmd_monitor(ctx, p.om);
        if (p.terminal_monitor->parsed()) return cmd_terminal_monitor(ctx, p.otm, true);
        if (p.terminal_no_monitor->parsed()) return cmd_terminal_monitor(ctx, p.otn, false);
        if (p.shell->parsed()) {
            if (ctx.in_shell) throw UsageError("already in the shell");
            return run_shell(ctx);
        }
        if (p.exit->parsed() || p.quit->parsed()) {
            if (!ctx.in_shell) throw UsageError("exit and quit leave the shell; there is none");
            // Only asks to leave: the shell's loop is the one that ends.
            ctx.leave = true;
            return kExitOk;
        }
        if (p.help->parsed()) ctx.out << p.main_help;
        return kExitOk;
    } catch (const UsageError &e) {
        // Bad input gets its own status, so that scripts can tell it from a command that was
        // understood but failed.
        ctx.err << "debugctl: " << e.what() << "\n";
        return kExitUsage;
    } catch (const StoreError &e) {
        ctx.err << "debugctl: " << e.what() << "\n";
        return kExitFailed;
    }
}

std::vector<std::string> split_words(const std::string &line) {
    std::vector<std::string> words;
    std::string word;
    // Kept apart from word being empty, so that a pair of quotes with nothing between them still
    // gives an empty word.
    bool in_word = false;
    char quote = 0;
    for (size_t i = 0; i < line.size(); i++) {
        char c = line[i];
        // Within single quotes even a backslash is an ordinary character.
        if (quote == '\'') {
            if (c == '\'') quote = 0;
            else word.push_back(c);
        } else if (quote == '"') {
            if (c == '"') {
                // The word goes on after the closing quote; a blank ends it.
                quote = 0;
            } else if (c == '\\' && i + 1 < line.size() && std::string_view("\"\\$`").find(line[i + 1]) != std::string_view::npos) {
                // Within double quotes a backslash escapes just the quote, itself, $ and the
                // backquote. Before any other character it is kept, so "a\n" stays a, backslash,
                // n.
                word.push_back(line[++i]);
            } else {
                word.push_back(c);
            }
        } else if (c == ' ' || c == '\t' || c == '\n') {
            if (in_word) words.push_back(word);
            word.clear();
            in_word = false;
        } else {
            in_word = true;
            if (c == '\'' || c == '"') {
                quote = c;
            } else if (c == '\\' && i + 1 < line.size()) {
                // Outside quotes the next character is taken as it is, even a blank or a quote. A
                // backslash at the very end has nothing to escape and is kept.
                word.push_back(line[++i]);
            } else {
                word.push_back(c);
            }
        }
    }
    // The caller has to catch this: the line is refused whole, and no words are returned.
    if (quote != 0) throw UsageError(std::string("unterminated ") + (quote == '"' ? "\"" : "'"));
    // The last word has no blank after it that would have stored it.
    if (in_word) words.push_back(word);
    return words;
}

}  // namespace debugctl
