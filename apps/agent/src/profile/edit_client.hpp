#pragma once
// Where a change to the presets comes from: the kind of client whose call makes it. The change
// log records it, and a person's change made through an assistant client is held to what the
// assistant may write. The RPC side tells it from the call (dispatch/edit_client.hpp); background
// work has none.
#include "core/client_kind.hpp"

namespace profile {

struct EditClient {
  core::ClientKind kind = core::ClientKind::Other;
};

}  // namespace profile
