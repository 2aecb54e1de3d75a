// debugctl: the operator's tool for run-time debugging on one machine.
#include <stdlib.h>

#include <iostream>
#include <string>
#include <vector>

#include "cli.h"
#include "shell.h"

int main(int argc, char **argv) {
    debugctl::Store store;
    debugctl::Context ctx{std::cout, std::cerr, store};
    ctx.need_shared_store = true;
    std::vector<std::string> args(argv + 1, argv + argc);
    // The bash completion's question: the line and the cursor's place in it.
    if (args.size() == 3 && args[0] == "__complete") {
        char *end = nullptr;
        unsigned long point = strtoul(args[1].c_str(), &end, 10);
        if (end == args[1].c_str() || *end != '\0') return debugctl::kExitUsage;
        return debugctl::print_completions(args[2], point, ctx);
    }
    // No command: the shell, on the terminal or on the lines piped in.
    if (args.empty()) return debugctl::run_shell(ctx);
    return debugctl::run_command(args, ctx);
}
