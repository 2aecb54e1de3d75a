// What the three parts of the terminal router share: the sending side
// (tty_router.cc), the machine's debug log (tty_debug_log.cc) and the
// monitors (tty_monitor.cc).
#ifndef PLATFORM_SRC_TTY_INTERNAL_H
#define PLATFORM_SRC_TTY_INTERNAL_H

#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <string_view>

#include "platform/tty_monitor.h"

namespace plat::tty {

constexpr size_t kProcMax = 63;
constexpr size_t kTagMax = 15;
constexpr char kMagic[4] = {'L', 'D', 'M', '1'};

// One message on a monitor connection: this head, then the process name,
// the tag and the text, none of them terminated.
struct WireHead {
    char magic[4];
    uint32_t kind;
    int32_t pid;
    int32_t severity;
    uint64_t count;
    uint16_t proc_len;
    uint16_t tag_len;
    uint32_t text_len;
};
static_assert(sizeof(WireHead) == 32, "wire head without padding");

constexpr size_t kWireMax = sizeof(WireHead) + kProcMax + kTagMax + TTY_MONITOR_TEXT_MAX;

bool valid_name(std::string_view name);

// A name fit for a log line whatever it holds.
void shown_name(const char *name, char *out, size_t size);

const char *errtext(int e, char *buf, size_t size);

// The process's id without a system call per line (a forked child asks again).
int32_t own_pid();

// <dir>/tty/<name><suffix>
int tty_path(const char *dir, std::string_view tty, const char *suffix, char *out, size_t size);
int socket_address(const char *dir, std::string_view tty, sockaddr_un *addr, socklen_t *len);

// The router's runtime directory, resolved once (a refusal is logged once
// and lasts until a reset).
int copy_dir(char *out, size_t size);

// ----------------------------------------------------------- debug log

// Drops to write to the debug log.
struct Report {
    char tty[TTY_MONITOR_NAME_MAX + 1] = {};
    uint64_t count = 0;
};

// Appends "<UTC time> <proc>[<pid>] <tty>: <text>" to the debug log.
void log_line(std::string_view tty, const char *text, size_t len);
void log_drops(const Report &rep);
void log_set_limit(uint64_t bytes);
void log_reset();

}  // namespace plat::tty

#endif
