// What may come at each place of a command line, read from the command tree
// itself (names, options, descriptions): completion by position, the "?"
// help, and unique prefixes of command and option names.
#ifndef DEBUGCTL_GRAMMAR_H
#define DEBUGCTL_GRAMMAR_H

#include <functional>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace debugctl {

struct Choice {
    std::string word;
    std::string help;
};

// One place of a line: after the words before it.
struct Place {
    std::vector<Choice> commands;     // subcommand names
    Choice argument;                  // the argument expected here (word "": none)
    std::vector<std::string> values;  // known values of that argument or option
    std::vector<Choice> options;      // option names
    Choice value_of;                  // the option waiting for its value (word "": none)
    bool can_end = false;             // the words before make a whole command
    std::string error;                // the words before cannot be read (then nothing fits)
};

// Values the store knows, asked for only when a place wants them.
struct Known {
    std::function<std::vector<std::string>()> flags, terminals, processes;
};

Place place_of(const CLI::App &tree, const std::vector<std::string> &before, const Known &known);

// What completes partial at place, in order: commands, then argument
// values, then options (options first when partial begins with "-").
std::vector<std::string> completions(const Place &place, const std::string &partial);

// The "?" help of a place, one choice per line, ending in a newline.
std::string help_text(const Place &place, const std::string &partial);

// Command and option names given by a unique prefix, written out; an
// ambiguous prefix throws UsageError naming the candidates.
std::vector<std::string> expand_prefixes(const CLI::App &tree, const std::vector<std::string> &words);

// A line split leniently (an open quote runs to the end) into the words
// before the cursor and the word under it ("" after a blank).
void words_at(const std::string &line, size_t cursor, std::vector<std::string> *before, std::string *partial);

}  // namespace debugctl

#endif
