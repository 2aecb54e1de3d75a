// The interface between libplatform and the terminal feed between nodes,
// which lives in its own shared object (libplatform_ttyfeed.so, loaded only
// when a line or a monitor needs another node) so that a process that never
// does loads no gRPC. Plain C types only across it.
#ifndef PLATFORM_SRC_TTY_FEED_H
#define PLATFORM_SRC_TTY_FEED_H

#include <stddef.h>
#include <stdint.h>

extern "C" {

struct ttyfeed_ops {
    uint32_t version;  // kTtyFeedVersion
    // Serves the feed of terminal tty at listen ("host:port", port 0: any
    // free one): every message of a batch that checks out is sent on
    // deliver_fd (a SOCK_SEQPACKET socket the monitor reads). *bound gets
    // "host:port" as bound. Null and why on failure.
    void *(*serve)(const char *tty, const char *listen, int deliver_fd, char *bound, size_t bound_size,
                   char *why, size_t why_size);
    void (*stop)(void *server);
    // A channel to the monitor at addr. Null and why on failure.
    void *(*open)(const char *addr, char *why, size_t why_size);
    // Sends n messages for tty in one call that ends within deadline_ms:
    // the number the monitor took (the first ones), or -1 and why when the
    // call failed (nothing taken).
    int64_t (*push)(void *client, const char *tty, const char *const *msgs, const uint32_t *lens, size_t n,
                    int deadline_ms, char *why, size_t why_size);
    void (*close)(void *client);
};

const ttyfeed_ops *platform_ttyfeed_ops(void);
}

inline constexpr uint32_t kTtyFeedVersion = 1;
inline constexpr const char *kTtyFeedEntry = "platform_ttyfeed_ops";
inline constexpr const char *kTtyFeedFile = "libplatform_ttyfeed.so";

#endif
