// Steps of pending processing (pending.cc) that tests drive one by one.
#ifndef DEBUG_SRC_PENDING_H
#define DEBUG_SRC_PENDING_H

#include "internal.h"

namespace dbg {

// connect mode of a registration's event connection.
inline constexpr uint32_t EVENT_CONN_MODE = 2;

// Links r in front of the pending list under its lock.
void pending_put_back(reginfo *r);

// The condition step of r failed after its event connection was made; the
// caller holds nolist for reading. Stops the event connection and undoes
// what the worker did (active list, notification registration), then puts
// r back at the head of the pending list. A connection that cannot be
// stopped keeps r: its worker completes the registration.
void pending_undo_after_condition_failure(reginfo *r);

}  // namespace dbg

#endif
