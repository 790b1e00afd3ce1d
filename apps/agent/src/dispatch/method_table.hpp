#pragma once
// The method registry: every method the agent serves, gathered from the tables its families
// declare them in (method.hpp), and the namespaces whose other names a family answers itself.
// The router asks it which family serves a name and how the call runs; the RPC session and the
// connection learn from it what they must know before the router is called (method_directory).
// Lookups allocate nothing.
#include <cstdint>
#include <span>
#include <string_view>

#include "dispatch/method.hpp"
#include "server/method_directory.hpp"

namespace dispatch {

// Who serves a method name: one family per table of methods.
enum class Family : std::uint8_t {
  NotServed,
  // Namespace phase.
  SliceResolver,       // "profile.resolve_slice_once"
  ProfileReaders,      // the "profile." names that resolve, compare and look up settings
  Preset,              // "preset." and the other "profile." names
  Suggestion,          // "suggestion." and "ai."
  Bundle,              // "bundle."
  ActiveSet,           // "active_set."
  Setting,             // "setting.set", "setting.apply_batch"
  Rx517,               // "rx517."
  PrinterCalibration,  // "printer." ... "_calibration"
  FilamentCatalog,     // "filament_catalog."
  Catalog,             // "catalog."
  History,             // "history.events", "history.key_timeline", "history.revert_event"
  // Agent phase.
  PrinterRegistry,
  CloudPrinters,
  PrinterConnection,
  PrinterDevice,
  PrintSubmit,
  PrintJobs,
  PrintControl,
  PrintConfirmation,
  Window,
  Adaptive,
  AiCloud,
  AiStream,
  Chats,
  Feedback,
  Slice,
  Identity,
  Prefs,
  Telemetry,
  ExternalUrl,
  PrintRecords,
  Traceability,
  RecordingDownload,
  Errors,
  Assistant,
};

// A method as registered: what its family declared, and the family.
struct RegisteredMethod {
  MethodInfo info;
  Family family = Family::NotServed;
};

// Every registered method, sorted by name.
std::span<const RegisteredMethod> registered_methods();

// How the router serves a name: its family and the flags of its row. A name no family registered
// falls to the family whose namespace it is in (with that namespace's flags), or to no family.
struct Route {
  Family family = Family::NotServed;
  MethodFlags flags = 0;
};
Route find_route(std::string_view method);

// The family whose namespace the name falls in, whether or not it registered the name.
Route namespace_route(std::string_view method);

// The family serving a name; NotServed for unknown names, the empty name and the recognised
// but unserved ones.
Family route(std::string_view method);

// True exactly for the eleven methods that change profiles (kProfileChanging).
bool is_profile_changing_method(std::string_view method);

// What the RPC session and the connection read of the registry.
server::MethodDirectory method_directory();

}  // namespace dispatch
