#pragma once
// How the profile families answer: a store's ProfileError keeps its own code and text, the
// families' own failures are internal errors, and a name a family does not know is one too.
#include <expected>
#include <span>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "core/events.hpp"
#include "dispatch/method.hpp"
#include "profile/error.hpp"
#include "profile/store/records.hpp"
#include "server/rpc_error.hpp"

namespace dispatch {

inline server::RpcError from_profile_error(const profile::ProfileError& e) {
  return server::RpcError::custom(e.rpc_code(), e.text());
}

inline std::unexpected<server::RpcError> internal_failure(std::string text) {
  return std::unexpected(server::RpcError::internal(std::move(text)));
}

// The settings scope of a preset's kind.
inline record::SettingScope scope_of(record::PresetKind kind) {
  switch (kind) {
    case record::PresetKind::Machine: return record::SettingScope::Machine;
    case record::PresetKind::Process: return record::SettingScope::Process;
    case record::PresetKind::Filament: return record::SettingScope::Filament;
    case record::PresetKind::Extruder: return record::SettingScope::Extruder;
  }
  return record::SettingScope::Process;
}

inline std::unexpected<server::RpcError> unknown_method(const std::string& method) {
  return internal_failure("unknown method: " + base::excerpt(method));
}

// The fallback of a profile family's namespace.
inline server::DispatchResult unknown_profile_method(const Call& call) {
  return unknown_method(call.method);
}

// A profile family's table: its rows, served on the blocking pool, and the namespaces whose other
// names it answers as unknown methods.
constexpr MethodTable profile_table(std::span<const Method> methods,
                                    std::span<const Namespace> namespaces) {
  return {.methods = methods,
          .blocking = true,
          .namespaces = namespaces,
          .fallback = unknown_profile_method};
}

// Sends a preset event; no listener is no error.
inline void send_preset_event(core::EventSenders& events, profile::store::PresetEvent event) {
  events.preset.send(core::PresetEvent{record::to_value(event)});
}

}  // namespace dispatch
