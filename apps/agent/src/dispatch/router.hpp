#pragma once
// The method router: the one place where the agent recognises a method name.
//
// For every authenticated call the RPC session hands over the agent state, the caller's context,
// the method name (compared byte for byte) and the params value (null when the request had
// none). The router refuses profile-changing methods while a bundle operation holds the apply
// lock, finds the family that serves the name and returns its outcome: a JSON result or an
// RpcError. A name it does not serve answers "not implemented: " + the name (-32601).
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/agent_state.hpp"
#include "server/call_context.hpp"
#include "server/server_state.hpp"

namespace dispatch {

// Who serves a method name. The bare namespaces and the agent.errors./agent.assistant. families
// are handed over whole; every other agent method belongs to the family of its area.
enum class Family : std::uint8_t {
  NotServed,
  // Namespace phase, in matching order.
  SliceResolver,       // "profile.resolve_slice_once"
  Preset,              // "profile." and "preset."
  Suggestion,          // "suggestion." and "ai."
  Bundle,              // "bundle."
  ActiveSet,           // "active_set."
  Setting,             // "setting.set", "setting.apply_batch"
  Rx517,               // "rx517."
  PrinterCalibration,  // "printer." ... "_calibration"
  FilamentCatalog,     // "filament_catalog."
  Catalog,             // "catalog."
  // Agent phase.
  PrinterRegistry,
  PrinterConnection,
  PrinterDevice,
  PrintSubmit,
  PrintJobs,
  PrintConfirmation,
  Adaptive,
  AiCloud,
  AiStream,
  Chats,
  Slice,
  IdentityPrefsSystem,
  PrintRecords,
  Traceability,
  RecordingDownload,
  History,
  Errors,
  Assistant,
};

// True exactly for the eleven methods that change profiles and so wait behind the apply lock.
bool is_profile_changing_method(std::string_view method);

// Methods outside that list that still write user presets, so that a bundle apply's folder swap
// would lose their change: they are refused behind the apply lock as well.
bool writes_presets_during_apply(std::string_view method);

// The family serving a name; NotServed for unknown names, the empty name and the recognised
// but unserved ones. Allocates nothing.
Family route(std::string_view method);

boost::asio::awaitable<server::DispatchResult> dispatch(std::shared_ptr<core::AgentState> state,
                                                        server::CallContext context,
                                                        std::string method,
                                                        nlohmann::json params);

// A call the agent makes itself (a print a person confirmed): no caller, so no caller's kind
// limits it.
boost::asio::awaitable<server::DispatchResult> dispatch_as_agent(
    std::shared_ptr<core::AgentState> state, std::string method, nlohmann::json params);

}  // namespace dispatch
