#pragma once
// The origin of a change to the presets, as the profile store takes it, told from the call that
// makes it: the slicer window, an assistant (MCP) client or another client.
#include "dispatch/method.hpp"
#include "profile/edit_source.hpp"
#include "server/call_context.hpp"

namespace dispatch {

// One constant per kind of client: the store takes the origin by pointer, null for background
// work.
inline const profile::EditSource* edit_source(const server::CallContext& call) {
  static constexpr profile::EditSource kWindow{profile::EditClient::Window};
  static constexpr profile::EditSource kMcp{profile::EditClient::Mcp};
  static constexpr profile::EditSource kExternal{profile::EditClient::External};
  switch (call.client_kind) {
    case server::ClientKind::Ui: return &kWindow;
    case server::ClientKind::Mcp: return &kMcp;
    case server::ClientKind::Other: return &kExternal;
  }
  return &kExternal;
}

inline const profile::EditSource* edit_source(const server::CallContext* call) {
  return call != nullptr ? edit_source(*call) : nullptr;
}

inline const profile::EditSource* edit_source(const Call& call) {
  return edit_source(call.context);
}

}  // namespace dispatch
