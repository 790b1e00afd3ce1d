#pragma once
// What one dispatched call knows about its caller. The session hands it to the method router
// with every call; handlers pass it on to whatever needs to tell the slicer interface from an
// assistant client.
#include <optional>
#include <string_view>

#include "core/client_kind.hpp"

namespace server {

// Byte-exact and case-sensitive (core/client_kind.hpp names the prefixes).
core::ClientKind classify_client_id(std::optional<std::string_view> client_id);

struct CallContext {
  core::ClientKind client_kind = core::ClientKind::Other;
};

}  // namespace server
