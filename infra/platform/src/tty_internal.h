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
constexpr size_t kNodeMax = TTY_MONITOR_NODE_MAX;
constexpr char kMagic[4] = {'L', 'D', 'M', '2'};

// One message on a monitor connection: this head, then the node name, the
// process name, the tag and the text, none of them terminated.
struct WireHead {
    char magic[4];
    uint32_t kind;
    int32_t pid;
    int32_t severity;
    uint64_t count;
    int64_t time_ns;  // when the line was made (CLOCK_REALTIME)
    uint16_t node_len;
    uint16_t proc_len;
    uint16_t tag_len;
    uint16_t reserved;
    uint32_t text_len;
    uint32_t reserved2;
};
static_assert(sizeof(WireHead) == 48, "wire head without padding");

constexpr size_t kWireMax = sizeof(WireHead) + kNodeMax + kProcMax + kTagMax + TTY_MONITOR_TEXT_MAX;

bool valid_name(std::string_view name);

// A name fit for a log line whatever it holds.
void shown_name(const char *name, char *out, size_t size);

// A line's text as one line: its own line ends at the end dropped, every
// other control byte but a tab written as an escape ("\n", "\r", "\xHH"),
// so that no text can start what looks like another line (another
// process's) on a monitor or in the debug log. Cut to at most cap bytes,
// never inside an escape; answers the length written (no terminator).
size_t escape_text(char *out, size_t cap, const char *text, size_t len);

// A process name or tag fit for a line: control bytes become '?'. Answers
// the length copied (at most cap, no terminator).
size_t shown_field(char *out, size_t cap, const char *field, size_t len);

const char *errtext(int e, char *buf, size_t size);

// The process's id without a system call per line (a forked child asks again).
int32_t own_pid();

// The name of the node the process runs on: $PLATFORM_NODE, else the host
// name, control bytes shown as '?' and cut to kNodeMax; read once (and again
// after tty_router_reset).
std::string_view own_node();
void forget_node();

// Now, for a line's time stamp.
int64_t now_realtime_ns();

// <dir>/tty/<name><suffix>
int tty_path(const char *dir, std::string_view tty, const char *suffix, char *out, size_t size);
int socket_address(const char *dir, std::string_view tty, sockaddr_un *addr, socklen_t *len);

// The router's runtime directory, resolved once (a refusal is logged once
// and lasts until a reset).
int copy_dir(char *out, size_t size);

// One message for a monitor, from this process, into buf (kWireMax bytes).
size_t build_msg(char *buf, uint32_t kind, uint64_t count, int severity, const char *tag, const char *text,
                 size_t text_len);

// Adds to the count of lines this process could not hand to a monitor.
void router_dropped_add(uint64_t n);

// ------------------------------------------------ the feed between nodes

// True when tty's monitor is on another node: the message was queued for
// it (or dropped and counted). False: send it to the local socket.
bool remote_send(std::string_view tty, const char *msg, size_t n);

// With the feed on, serves tty to other nodes, delivering on deliver_fd, and
// announces the monitor (*out then holds what stop_remote ends). 0, or an
// errno value (EBUSY: a monitor elsewhere has the terminal).
int serve_remote(const char *tty, int deliver_fd, void **out);
bool feed_wanted();  // PLATFORM_TTY_FEED=on
void stop_remote(void *serving);

// ----------------------------------------------------------- debug log

// Drops to write to the debug log.
struct Report {
    char tty[TTY_MONITOR_NAME_MAX + 1] = {};
    uint64_t count = 0;
};

// Appends "<UTC time> <proc>[<pid>] <tty>: <text>" to the debug log.
void log_line(std::string_view tty, const char *text, size_t len);
void log_drops(const Report &rep);
// Writes what the log has gathered now.
void log_flush();
void log_set_limit(uint64_t bytes);
void log_reset();

}  // namespace plat::tty

#endif
