// Convergence with the store: after a connection to the sysdb is made again
// (a loss, a store deleted, replaced or restored), a registration holds
// exactly the settings the store holds for this process. Settings the store
// no longer has are removed (request freed, terminal count released); those
// it has arrive with the registration's replay; the process's own published
// state is written again.
//
// Settings the process made itself (debug_set_flag_local and its forms) are
// its own, not the store's: they are kept, and those it had published are
// published again.
#ifndef DEBUG_SRC_CONVERGE_H
#define DEBUG_SRC_CONVERGE_H

#include <stdint.h>

#include <string_view>

#include "internal.h"

namespace dbg {

// An item addresses this process unless its process or job field names
// another one (notify.cc).
bool for_this_process(const debug_tuple &t);
// The flag path names an event by its whole name, or by a last component
// that is the event's name (notify.cc).
bool names_event(std::string_view path, const char *name);

// A request made by the process itself; published: its state is written to
// the store (and so is written again after a loss).
void note_local_request(const debug_request *r, bool published);
// The request is freed.
void forget_request(const debug_request *r);
// After the loss of r's connection: its published local requests are marked
// for publication again, and r is due to converge. Under r's lock.
void mark_local_for_republish(reginfo *r);
// Removes the requests of r's events that neither the process made nor the
// store holds (what the store holds is listed on r's connection). Call with
// no lock held, on the loop that delivers r's notifications, after its
// notifications are registered: the replay adds what the store has. Does
// nothing unless r lost its connection since it last converged. Answers how
// many were removed, or -1 when the store could not be listed (nothing is
// removed then; the next registration tries again).
int32_t converge_requests(reginfo *r);
// The library is being unloaded and its registrations are freed: frees the
// records above. Nothing may call into this file afterwards.
void converge_unload();

}  // namespace dbg

#endif
