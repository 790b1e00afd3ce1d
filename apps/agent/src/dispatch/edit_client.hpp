#pragma once
// The origin of a change to the presets, as the profile store takes it, told from the call that
// makes it: the slicer window, an assistant (MCP) client or another client.
#include "dispatch/method.hpp"
#include "profile/edit_client.hpp"
#include "server/call_context.hpp"

namespace dispatch {

// One constant per kind of client: the store takes the origin by pointer, null for background
// work.
inline const profile::EditClient* edit_client(const server::CallContext& call) {
  static constexpr profile::EditClient kWindow{profile::ClientKind::Window};
  static constexpr profile::EditClient kMcp{profile::ClientKind::Mcp};
  static constexpr profile::EditClient kExternal{profile::ClientKind::External};
  switch (call.client_kind) {
    case server::ClientKind::Ui: return &kWindow;
    case server::ClientKind::Mcp: return &kMcp;
    case server::ClientKind::Other: return &kExternal;
  }
  return &kExternal;
}

inline const profile::EditClient* edit_client(const server::CallContext* call) {
  return call != nullptr ? edit_client(*call) : nullptr;
}

inline const profile::EditClient* edit_client(const Call& call) {
  return edit_client(call.context);
}

}  // namespace dispatch
