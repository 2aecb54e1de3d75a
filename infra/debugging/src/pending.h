// Steps of pending processing (pending.cc) that tests drive one by one.
#ifndef DEBUG_SRC_PENDING_H
#define DEBUG_SRC_PENDING_H

#include "internal.h"

namespace dbg {

// connect mode of a registration's event connection.
inline constexpr uint32_t EVENT_CONN_MODE = 2;

// A fresh record that can take r's place on the pending list: r's identity
// (kind, name copy, plane, events, callback), freshly initialised locks, no
// retry record and no sysdb state. nullptr when out of memory or a lock
// cannot be initialised.
reginfo *pending_spare_copy(const reginfo *r);
void pending_free_spare(reginfo *spare);

// Links r in front of the pending list under its lock.
void pending_put_back(reginfo *r);

// The condition step of r failed after its event connection was made (r's
// reg_lock is no longer held). Stops the event connection; a record the
// worker has not moved onto the active list goes back to the pending list
// itself, one it has moved there is freed and the spare takes its place.
// Consumes the spare.
void pending_requeue_after_condition_failure(reginfo *r, reginfo *spare);

}  // namespace dbg

#endif
