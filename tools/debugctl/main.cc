// debugctl: the operator's tool for run-time debugging on one machine.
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
    // No command: the shell, on the terminal or on the lines piped in.
    if (args.empty()) return debugctl::run_shell(ctx);
    return debugctl::run_command(args, ctx);
}
