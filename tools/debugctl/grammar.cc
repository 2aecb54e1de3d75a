/*
 * Reads a half-typed or finished command line against the CLI11 command tree, without running the
 * parser. One walk goes through the words and tracks the command reached, the arguments counted
 * and an option still waiting for its value. The place description is built from where that walk
 * stops, and both completion and the "?" help work from that description alone. Prefix expansion
 * uses the same walk but keeps its rewritten words, so a prefix means the same thing in all three
 * uses. A line is first cut at the cursor into the words before it and the partial word under it.
 */
#include "grammar.h"

#include <CLI/CLI.hpp>

#include <algorithm>

#include "cli.h"
#include "items.h"

namespace debugctl {
namespace {

// An empty prefix fits every string, which is how an empty partial word lists all choices. A
// string shorter than the prefix compares unequal and does not fit.
bool begins(const std::string &s, const std::string &prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

// The filter overload is needed here: without a filter, CLI11 answers the subcommands met in its
// last parse, and no parse has run.
std::vector<const CLI::App *> subcommands(const CLI::App *a) {
    return a->get_subcommands([](const CLI::App *) { return true; });
}

// Leaves out the help option, so it is neither listed nor matched by prefix; find_option answers
// it on its own.
std::vector<const CLI::Option *> named_options(const CLI::App *a) {
    return a->get_options([a](const CLI::Option *o) { return o->nonpositional() && o != a->get_help_ptr(); });
}

std::vector<const CLI::Option *> arguments(const CLI::App *a) {
    return a->get_options([](const CLI::Option *o) { return o->get_positional(); });
}

// Flags have a type size of 0, so the word after a flag is read as an ordinary word and not as its
// value.
bool takes_value(const CLI::Option *o) { return o->get_type_size_max() > 0; }

// CLI11 keeps long names without their dashes, so these are put back. An option with only a short
// name comes out as "-n".
std::string long_name(const CLI::Option *o) {
    const std::vector<std::string> &l = o->get_lnames();
    return l.empty() ? o->get_name() : "--" + l.front();
}

std::string joined(const std::vector<std::string> &names) {
    std::string out;
    for (const std::string &n : names) out += (out.empty() ? "" : ", ") + n;
    return out;
}

// The subcommand word names: its name or alias, else a unique prefix of one
// name. Null when none fits; UsageError when several do.
const CLI::App *find_command(const CLI::App *cur, const std::string &word) {
    std::vector<const CLI::App *> subs = subcommands(cur);
    // Exact names and aliases are tried over all subcommands before any prefix, so a name that
    // also begins a longer one can still be typed. Aliases do not take part in the prefix search.
    for (const CLI::App *s : subs) {
        if (s->get_name() == word) return s;
        const std::vector<std::string> &aliases = s->get_aliases();
        if (std::find(aliases.begin(), aliases.end(), word) != aliases.end()) return s;
    }
    std::vector<const CLI::App *> fits;
    for (const CLI::App *s : subs)
        if (begins(s->get_name(), word)) fits.push_back(s);
    if (fits.size() == 1) return fits.front();
    if (fits.size() > 1) {
        std::vector<std::string> names;
        for (const CLI::App *s : fits) names.push_back(s->get_name());
        throw UsageError("ambiguous command \"" + printable(word) + "\": " + joined(names));
    }
    return nullptr;
}

// The option "--name" (or "-n") names, exactly or by a unique prefix of a
// long name. Null when none fits; UsageError when several do.
const CLI::Option *find_option(const CLI::App *cur, const std::string &name) {
    std::vector<const CLI::Option *> opts = named_options(cur);
    // Help is matched by these two spellings only, since named_options has dropped it from the
    // list.
    if (name == "--help" || name == "-h") return cur->get_help_ptr();
    for (const CLI::Option *o : opts)
        if (o->check_name(name)) return o;
    // Short names must match exactly; only a word beginning with "--" goes on to the prefix
    // search.
    if (!begins(name, "--")) return nullptr;
    std::vector<const CLI::Option *> fits;
    for (const CLI::Option *o : opts)
        for (const std::string &l : o->get_lnames())
            if (begins("--" + l, name)) {
                fits.push_back(o);
                // Counts an option once even if several of its long names fit, else it would look
                // ambiguous with itself.
                break;
            }
    if (fits.size() == 1) return fits.front();
    if (fits.size() > 1) {
        std::vector<std::string> names;
        for (const CLI::Option *o : fits) names.push_back(long_name(o));
        throw UsageError("ambiguous option \"" + printable(name) + "\": " + joined(names));
    }
    return nullptr;
}

// Where a walk over the words ends.
struct Walk {
    const CLI::App *command;
    size_t arguments = 0;                 // positional words given to it
    const CLI::Option *pending = nullptr;  // option waiting for its value
    std::vector<std::string> words;       // the words with prefixes written out
};

// Follows the words down the tree, one state change per word. Words it cannot place are copied as
// they stand, so the result has one output word per input word. Ambiguous prefixes leave as
// UsageError from find_command or find_option.
Walk walk(const CLI::App &tree, const std::vector<std::string> &words) {
    Walk w{&tree, 0, nullptr, {}};
    for (const std::string &word : words) {
        // This comes before the dash test, so a value that itself begins with "-" is taken as the
        // value and not looked up as an option.
        if (w.pending != nullptr) {
            w.pending = nullptr;
            w.words.push_back(word);
            continue;
        }
        // A lone "-" is not an option and falls through to the command and argument steps.
        if (word.size() > 1 && word[0] == '-') {
            size_t eq = word.find('=');
            std::string name = word.substr(0, eq);
            const CLI::Option *o = find_option(w.command, name);
            if (o == nullptr) {
                w.words.push_back(word);  // the parser names it
                continue;
            }
            std::string written = o == w.command->get_help_ptr() ? name : long_name(o);
            if (written.size() < 3) written = name;  // short names stay as given
            // The value after "=" is put back untouched: where --type is the only option that
            // fits, "--typ=handle" becomes "--type=handle".
            w.words.push_back(eq == std::string::npos ? written : written + word.substr(eq));
            // With "=" the value is already in this word, so the next word must not be taken for
            // it.
            if (takes_value(o) && eq == std::string::npos) w.pending = o;
            continue;
        }
        // Once an argument has been counted, later words are no longer tried as commands. The
        // count is therefore still 0 whenever the walk goes down a level, and needs no reset.
        if (w.arguments == 0) {
            if (const CLI::App *sub = find_command(w.command, word)) {
                w.command = sub;
                w.words.push_back(sub->get_name());
                continue;
            }
        }
        w.arguments++;
        w.words.push_back(word);
    }
    return w;
}

// Picks the source by the argument or option name as the command tree spells it; a new name in the
// tree gets no suggestions until it has a branch here. An empty callback counts as no values.
std::vector<std::string> values_for(const std::string &name, const Known &known) {
    auto ask = [](const std::function<std::vector<std::string>()> &f) {
        return f ? f() : std::vector<std::string>{};
    };
    std::vector<std::string> out;
    if (name == "FLAG-PATH") {
        out = ask(known.flags);
        out.push_back("all");
    } else if (name == "--tty") {
        out = ask(known.terminals);
    } else if (name == "--process" || name == "PROCESS") {
        out = ask(known.processes);
    } else if (name == "--type") {
        for (std::string_view t : type_names()) out.emplace_back(t);
    } else if (name == "NAME") {
        for (std::string_view c : standard_condition_names()) out.emplace_back(c);
    }
    std::sort(out.begin(), out.end());
    // unique drops only neighbouring duplicates, so the sort has to come first.
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// Keeps the order in which callers offer words and drops repeats, such as a value spelled like a
// command.
void add_fitting(std::vector<std::string> &out, const std::string &word, const std::string &partial) {
    if (begins(word, partial) && std::find(out.begin(), out.end(), word) == out.end()) out.push_back(word);
}

}  // namespace

// The result has one of three forms: only an error, only an option's value, or the full set of
// commands, argument and options. The callbacks in known run only through values_for, so other
// places cost no store access.
Place place_of(const CLI::App &tree, const std::vector<std::string> &before, const Known &known) {
    Place p;
    Walk w{&tree, 0, nullptr, {}};
    try {
        w = walk(tree, before);
    } catch (const UsageError &e) {
        p.error = e.what();
        return p;
    }
    if (w.pending != nullptr) {
        p.value_of = Choice{long_name(w.pending), w.pending->get_description()};
        p.values = values_for(long_name(w.pending), known);
        return p;
    }
    // Mirrors the rule in walk: a command name is offered only where walk would still accept one.
    if (w.arguments == 0)
        for (const CLI::App *s : subcommands(w.command)) p.commands.push_back(Choice{s->get_name(), s->get_description()});
    std::vector<const CLI::Option *> args = arguments(w.command);
    if (w.arguments < args.size()) {
        // The count of arguments given is also the index of the next one: after one argument,
        // args[1] is expected. When all are given, the argument word stays empty.
        const CLI::Option *a = args[w.arguments];
        p.argument = Choice{a->get_name(true), a->get_description()};
        p.values = values_for(p.argument.word, known);
    }
    for (const CLI::Option *o : named_options(w.command)) p.options.push_back(Choice{long_name(o), o->get_description()});
    bool missing = false;
    // One required argument still open is enough to stop the line from ending here; optional ones
    // do not.
    for (size_t i = w.arguments; i < args.size(); i++) missing |= args[i]->get_required();
    p.can_end = w.command != &tree && w.command->get_require_subcommand_min() == 0 && !missing;
    return p;
}

std::vector<std::string> completions(const Place &place, const std::string &partial) {
    std::vector<std::string> out;
    if (!place.error.empty()) return out;
    // While an option waits for its value, neither commands nor other options can follow, so only
    // values are offered.
    if (!place.value_of.word.empty()) {
        for (const std::string &v : place.values) add_fitting(out, v, partial);
        return out;
    }
    bool dashed = !partial.empty() && partial[0] == '-';
    if (!dashed) {
        for (const Choice &c : place.commands) add_fitting(out, c.word, partial);
        for (const std::string &v : place.values) add_fitting(out, v, partial);
    }
    // Options once the arguments are given, or when asked for with "-".
    if (dashed || (out.empty() && partial.empty()))
        for (const Choice &c : place.options) add_fitting(out, c.word, partial);
    return out;
}

// Filters the place by the partial word in the manner of completions, but also describes free-form
// arguments, for which there is nothing to complete.
std::string help_text(const Place &place, const std::string &partial) {
    if (!place.error.empty()) return "  % " + place.error + "\n";
    std::vector<Choice> lines;
    auto fits = [&](const std::string &w) { return begins(w, partial); };
    std::vector<std::string> values;
    for (const std::string &v : place.values)
        if (fits(v)) values.push_back(v);
    if (!place.value_of.word.empty()) {
        lines.push_back(Choice{"VALUE", "of " + place.value_of.word + ": " + place.value_of.help});
    } else {
        for (const Choice &c : place.commands)
            if (fits(c.word)) lines.push_back(c);
        // The argument line is dropped only when known values exist and none fits the typed text.
        // With no known values any text may be right, so the line stays.
        if (!place.argument.word.empty() && (partial.empty() || !values.empty() || place.values.empty()))
            lines.push_back(place.argument);
        if (partial.empty() || partial[0] == '-')
            for (const Choice &c : place.options)
                if (fits(c.word)) lines.push_back(c);
        if (place.can_end && partial.empty()) lines.push_back(Choice{"<cr>", "run the command"});
    }
    size_t width = 0;
    for (const Choice &c : lines) width = std::max(width, c.word.size());
    std::string out;
    for (const Choice &c : lines) out += "  " + c.word + std::string(width - c.word.size() + 2, ' ') + c.help + "\n";
    if (!values.empty()) {
        std::string row = "    known:";
        for (const std::string &v : values) {
            // Wraps before a value that would take the row past 78 columns; the new row starts
            // with blanks as wide as "    known:", so values line up.
            if (row.size() + v.size() + 1 > 78) {
                out += row + "\n";
                row = "          ";
            }
            row += " " + v;
        }
        out += row + "\n";
    }
    if (out.empty()) out = "  % nothing fits \"" + printable(partial) + "\" here\n";
    return out;
}

// Unknown options and extra words pass through unchanged, which leaves it to the parser to report
// them.
std::vector<std::string> expand_prefixes(const CLI::App &tree, const std::vector<std::string> &words) {
    return walk(tree, words).words;
}

void words_at(const std::string &line, size_t cursor, std::vector<std::string> *before, std::string *partial) {
    std::string text = line.substr(0, std::min(cursor, line.size()));
    std::vector<std::string> words;
    bool closed = false;
    // Tries the text as it is, then with each kind of quote added to close an open one. If no
    // attempt splits, words stays empty and so do both results.
    for (const char *tail : {"", "'", "\""}) {
        try {
            words = split_words(text + tail);
            closed = *tail == '\0';
            break;
        } catch (const UsageError &) {
        }
    }
    // A trailing blank starts a new word only outside quotes. In an open quote it belongs to the
    // word being typed, so that word stays the partial one.
    bool at_blank = closed && !text.empty() && (text.back() == ' ' || text.back() == '\t');
    partial->clear();
    if (!at_blank && !words.empty() && !text.empty()) {
        *partial = words.back();
        words.pop_back();
    }
    *before = words;
}

}  // namespace debugctl
