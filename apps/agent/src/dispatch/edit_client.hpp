#pragma once
// The client a change to the presets comes from, as the profile store takes it, told from the
// call that makes it: the slicer window, an assistant (MCP) client or another client.
#include "dispatch/method.hpp"
#include "profile/edit_client.hpp"
#include "server/call_context.hpp"

namespace dispatch {

// One constant per kind of client: the store takes the client by pointer, null for background
// work.
inline const profile::EditClient* edit_client(const server::CallContext& call) {
  static constexpr profile::EditClient kUi{core::ClientKind::Ui};
  static constexpr profile::EditClient kMcp{core::ClientKind::Mcp};
  static constexpr profile::EditClient kOther{core::ClientKind::Other};
  switch (call.client_kind) {
    case core::ClientKind::Ui: return &kUi;
    case core::ClientKind::Mcp: return &kMcp;
    case core::ClientKind::Other: return &kOther;
  }
  return &kOther;
}

inline const profile::EditClient* edit_client(const server::CallContext* call) {
  return call != nullptr ? edit_client(*call) : nullptr;
}

inline const profile::EditClient* edit_client(const Call& call) {
  return edit_client(call.context);
}

}  // namespace dispatch
