// debugctl: the operator's tool for run-time debugging on one machine.
#include <unistd.h>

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
    if (args.empty()) {
        if (isatty(STDIN_FILENO) && isatty(STDOUT_FILENO)) return debugctl::run_shell(ctx);
        std::cerr << "debugctl: give a command (debugctl help lists them)\n";
        return debugctl::kExitUsage;
    }
    return debugctl::run_command(args, ctx);
}
