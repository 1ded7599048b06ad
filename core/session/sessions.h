// Live sessions, from Tolva_Initialize to Tolva_Destroy, by handle.
//
// A handle is the session's address, but it is only ever used as a key: a
// call with a handle that names no live session reads nothing. Whoever works
// on a session holds it (a shared_ptr copy) for the time it works, so the
// session is freed when the last of Tolva_Destroy, a running call, a driver
// record in delivery and a posted lost-link event lets go.
#pragma once

#include <memory>

namespace Tolva {

class CTolva;

namespace Sessions {

// The new session's handle.
long Register(std::shared_ptr<CTolva> session);
// The live session of the handle, held; null for 0 or any other handle.
std::shared_ptr<CTolva> Find(long handle);
// Takes the session out; later Finds miss it. Null when it was not live.
std::shared_ptr<CTolva> Unregister(long handle);

}  // namespace Sessions
}  // namespace Tolva
