#pragma once
// The `bundle.*` methods. Every failure answers -32603 with its text; the busy lock reads "busy:
// another bundle operation is in progress". Blocking: the caller runs it on the blocking pool.
#include "dispatch/method.hpp"
#include "server/server_state.hpp"

namespace dispatch::profiles::bundle {

// The family's table: bundle.*.
const MethodTable& table();

}  // namespace dispatch::profiles::bundle
