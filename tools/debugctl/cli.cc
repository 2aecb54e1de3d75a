#include "cli.h"

#include <CLI/CLI.hpp>
#include <stdlib.h>

#include <algorithm>
#include <optional>
#include <set>

#include "items.h"
#include "monitor.h"
#include "platform/errors.h"
#include "shell.h"

namespace debugctl {
namespace {

constexpr char kAll[] = "all";

// An option's text, when it was given.
struct Opt {
    std::string text;
    CLI::Option *opt = nullptr;
    std::optional<std::string> get() const {
        return opt != nullptr && opt->count() > 0 ? std::optional<std::string>(text) : std::nullopt;
    }
};

struct Options {
    std::string flag, name, value_arg;
    Opt tty, value, type, process, job, rack;
    CLI::Option *value_arg_opt = nullptr;
};

void add_tty(CLI::App *c, Options &o, const char *what) { o.tty.opt = c->add_option("--tty", o.tty.text, what); }

void add_setting_options(CLI::App *c, Options &o) {
    c->add_option("FLAG-PATH", o.flag, "flag path (e.g. ipv4/ospf/adjacency), or all")->required();
    add_tty(c, o, "terminal (default: $DEBUG_TTY, else this terminal)");
    o.value.opt = c->add_option("--value", o.value.text, "value of a non-boolean setting");
    o.type.opt = c->add_option("--type", o.type.text, "uint32, uint64, string, handle or ipaddr");
    o.process.opt = c->add_option("--process", o.process.text, "only the process of this name or pid");
    o.job.opt = c->add_option("--job", o.job.text, "only the process of this job id");
    o.rack.opt = c->add_option("--rack", o.rack.text, "rack (default 0)");
}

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
    std::set<std::string> racks;       // of items that __TTY__T/__RACK__R/ begins
    std::vector<std::string> others;   // markers in another order
    size_t count = 0;
};

TerminalItems terminal_items(Context &ctx, const std::string &tty, const std::optional<std::string> &rack) {
    TerminalItems t;
    const std::string tty_c = itemname::tty_component(tty);
    const std::string_view rack_m = itemname::kRack;
    for (const StoredItem &it : ctx.store.list(kLrRoot)) {
        std::string_view rel = std::string_view(it.path).substr(kLrRoot.size());
        if (itemname::starts_with(rel, itemname::kConditionDir)) continue;
        std::vector<std::string_view> comps;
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
            if (itemname::starts_with(c, rack_m) && !item_rack) item_rack = c.substr(rack_m.size());
        }
        if (!ours || !item_rack || (rack && *item_rack != *rack)) continue;
        t.count++;
        if (comps.size() >= 2 && comps[0] == tty_c && itemname::starts_with(comps[1], rack_m))
            t.racks.insert(std::string(*item_rack));
        else
            t.others.emplace_back(rel);
    }
    return t;
}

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

int debug_all(Context &ctx, Setting s) {
    check_store(ctx);
    std::vector<std::string> flags;
    for (const StoredItem &it : ctx.store.list(kDebugAllRoot)) {
        std::string flag = it.path.substr(kDebugAllRoot.size());
        try {
            flags.push_back(check_flag_path(flag));
        } catch (const UsageError &e) {
            ctx.err << "debugctl: skipping an announced flag: " << e.what() << "\n";
        }
    }
    if (flags.empty()) {
        ctx.err << "debugctl: no process announces flags for debug all\n";
        return kExitFailed;
    }
    for (const std::string &f : flags) {
        s.flag = f;
        ctx.store.set(kLrRoot, setting_item(s), s.value.data_type, s.value.bytes);
    }
    ctx.out << "set " << flags.size() << (flags.size() == 1 ? " flag" : " flags") << " on terminal " << s.tty << "\n";
    return kExitOk;
}

int cmd_setting(Context &ctx, const Options &o, bool on) {
    Setting s;
    s.tty = resolve_tty(o.tty.get());
    std::optional<std::string> rack = o.rack.get();
    if (rack) s.rack = check_rack(*rack);
    if (o.flag == kAll) {
        if (o.value.get() || o.type.get())
            throw UsageError("debug all sets boolean flags: --value and --type do not apply");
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
    if (value && !type) throw UsageError("--value needs --type");
    if (!value && type && *type != ValueType::boolean) throw UsageError("--type " + o.type.text + " needs --value");
    s.value = make_value(type.value_or(ValueType::boolean), value);
    if (o.flag == kAll) return debug_all(ctx, s);

    check_store(ctx);
    if (on) {
        ctx.store.set(kLrRoot, setting_item(s), s.value.data_type, s.value.bytes);
        return kExitOk;
    }
    // Without a value, undebug removes the flag whatever its value.
    bool removed = value ? ctx.store.remove(kLrRoot, setting_item(s))
                         : ctx.store.remove_matching(kLrRoot, setting_any_value(s) + ".*");
    if (removed) return kExitOk;
    ctx.err << "debugctl: " << s.flag << (value ? " = " + s.value.text : "") << " is not set on terminal " << s.tty
            << "\n";
    return kExitFailed;
}

int cmd_condition(Context &ctx, const Options &o, bool on) {
    std::string tty = resolve_tty(o.tty.get());
    bool has_value = o.value_arg_opt->count() > 0;
    if (o.name == kAll) {
        if (on) throw UsageError("a condition needs a name; \"all\" is none");
        if (has_value || o.type.get()) throw UsageError("nocondition all takes only --tty");
        check_store(ctx);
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
    if (!on && !has_value) {
        if (type) throw UsageError("--type needs a value");
        check_store(ctx);
        if (ctx.store.remove_matching(kLrRoot, std::string(itemname::kConditionDir) + name + "/" +
                                                   itemname::tty_component(tty) + "/"))
            return kExitOk;
        ctx.err << "debugctl: no " << name << " condition on terminal " << tty << "\n";
        return kExitFailed;
    }
    if (!has_value) throw UsageError("a condition needs a value");
    Value v = make_value(condition_type(name, type), o.value_arg);
    check_store(ctx);
    std::string item = condition_item(name, tty, v);
    if (on) {
        ctx.store.set(kLrRoot, item, v.data_type, v.bytes);
        return kExitOk;
    }
    if (ctx.store.remove(kLrRoot, item)) return kExitOk;
    ctx.err << "debugctl: condition " << name << " " << v.text << " is not set on terminal " << tty << "\n";
    return kExitFailed;
}

int cmd_show(Context &ctx, const Options &o) {
    std::optional<std::string> tty = o.tty.get();
    if (tty) *tty = check_tty(*tty);
    check_store(ctx);
    print_report(collect(ctx.store.list("/")), tty, ctx.procs, ctx.out);
    return kExitOk;
}

int cmd_monitor(Context &ctx, const Options &o) {
    std::string tty = resolve_tty(o.tty.get());
    if (ctx.stop_fd >= 0) return run_monitor(tty, ctx.out, ctx.err, ctx.stop_fd);
    return monitor_until_interrupted(tty, ctx.out, ctx.err);
}

const char *kFooter =
    "Items written (below /debug/&&/LR/):\n"
    "  debug:      __TTY__T/__RACK__R/[__PROC__P/][__JID__N/]FLAG-PATH/VALUE\n"
    "  condition:  condition/NAME/__TTY__T/__RACK__0/VALUE\n"
    "The store is chosen by --store or SYSDB_URL; monitors and the debug log live in\n"
    "$PLATFORM_RUNTIME_DIR (else $XDG_RUNTIME_DIR/libdebug, else /tmp/libdebug-UID).\n"
    "Exit status: 0 done, 1 failed or nothing to remove, 2 bad input.";

}  // namespace

int run_command(const std::vector<std::string> &args, Context &ctx) {
    CLI::App app{"Switches debug flags and conditions of the router processes per terminal,\n"
                 "shows them, and prints a terminal's debug output.",
                 "debugctl"};
    app.footer(kFooter);
    app.set_version_flag("--version", std::string("debugctl ") + DEBUGCTL_VERSION);
    app.require_subcommand(1, 1);
    // Before any command touches the store, which opens on first use.
    std::string store_url;
    CLI::Option *store_opt =
        app.add_option("--store", store_url, "the store to work on, as a SYSDB_URL value (e.g. etcd://HOST:PORT)");
    // Each command fills its own options.
    Options od, ou, oc, onc, os, om;

    CLI::App *debug = app.add_subcommand("debug", "switch a flag on for a terminal (all: every flag announced)");
    add_setting_options(debug, od);
    CLI::App *undebug = app.add_subcommand("undebug", "switch a flag off (all: every setting of the terminal)");
    add_setting_options(undebug, ou);

    CLI::App *condition = app.add_subcommand("condition", "narrow the terminal's flags to one object");
    CLI::App *nocondition = app.add_subcommand("nocondition", "remove a condition value (all: every condition)");
    for (auto [c, o] : {std::pair{condition, &oc}, std::pair{nocondition, &onc}}) {
        c->add_option("NAME", o->name, "interface, ipaddr, username (or another with --type)")->required();
        o->value_arg_opt = c->add_option("VALUE", o->value_arg,
                                         "interface: 8 hex digits or 0x...; ipaddr: dotted; username: text");
        add_tty(c, *o, "terminal (default: $DEBUG_TTY, else this terminal)");
        o->type.opt = c->add_option("--type", o->type.text, "value type of a condition of another name");
    }
    oc.value_arg_opt->required();

    CLI::App *show = app.add_subcommand("show", "list settings, conditions and the flag state of the processes");
    add_tty(show, os, "only this terminal");
    CLI::App *monitor = app.add_subcommand("monitor", "print a terminal's debug output until interrupted");
    add_tty(monitor, om, "terminal (default: $DEBUG_TTY, else this terminal)");
    CLI::App *shell = app.add_subcommand("shell", "interactive mode with line editing and history");
    CLI::App *help = app.add_subcommand("help", "this text");

    // Taken before parsing: once a command is chosen, help() describes it.
    const std::string main_help = app.help();
    if (!args.empty() && !args[0].empty() && args[0][0] != '-') {
        std::vector<CLI::App *> all = app.get_subcommands([](CLI::App *) { return true; });
        if (std::none_of(all.begin(), all.end(), [&](CLI::App *c) { return c->get_name() == args[0]; })) {
            ctx.err << "debugctl: unknown command \"" << printable(args[0]) << "\" (debugctl help lists them)\n";
            return kExitUsage;
        }
    }
    try {
        std::vector<std::string> reversed(args.rbegin(), args.rend());
        app.parse(reversed);
    } catch (const CLI::CallForVersion &e) {
        ctx.out << e.what() << "\n";
        return kExitOk;
    } catch (const CLI::CallForHelp &) {
        std::vector<CLI::App *> chosen = app.get_subcommands();
        ctx.out << (chosen.empty() ? main_help : chosen.front()->help());
        return kExitOk;
    } catch (const CLI::ParseError &e) {
        ctx.err << "debugctl: " << e.what() << "\n";
        return kExitUsage;
    }

    if (store_opt->count() != 0) {
        if (store_url.empty()) {
            ctx.err << "debugctl: --store needs a URL (memory:, sqlite:PATH or etcd://HOST:PORT[,...])\n";
            return kExitUsage;
        }
        setenv("SYSDB_URL", store_url.c_str(), 1);
    }
    try {
        if (debug->parsed()) return cmd_setting(ctx, od, true);
        if (undebug->parsed()) return cmd_setting(ctx, ou, false);
        if (condition->parsed()) return cmd_condition(ctx, oc, true);
        if (nocondition->parsed()) return cmd_condition(ctx, onc, false);
        if (show->parsed()) return cmd_show(ctx, os);
        if (monitor->parsed()) return cmd_monitor(ctx, om);
        if (shell->parsed()) {
            if (ctx.in_shell) throw UsageError("already in the shell");
            return run_shell(ctx);
        }
        if (help->parsed()) ctx.out << main_help;
        return kExitOk;
    } catch (const UsageError &e) {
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
    bool in_word = false;
    char quote = 0;
    for (size_t i = 0; i < line.size(); i++) {
        char c = line[i];
        if (quote == '\'') {
            if (c == '\'') quote = 0;
            else word.push_back(c);
        } else if (quote == '"') {
            if (c == '"') {
                quote = 0;
            } else if (c == '\\' && i + 1 < line.size() && std::string_view("\"\\$`").find(line[i + 1]) != std::string_view::npos) {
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
                word.push_back(line[++i]);
            } else {
                word.push_back(c);
            }
        }
    }
    if (quote != 0) throw UsageError(std::string("unterminated ") + (quote == '"' ? "\"" : "'"));
    if (in_word) words.push_back(word);
    return words;
}

}  // namespace debugctl
