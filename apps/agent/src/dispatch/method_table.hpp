#pragma once
// The method table: which family serves a method name, and which methods change profiles and so
// wait behind the apply lock. Pure functions over string_views; nothing here allocates.
#include <cstdint>
#include <string_view>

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

// True exactly for the eleven methods that change profiles and so are refused while the apply
// lock is held. Other writes of presets (setting.set among them) are not refused: the preset
// store holds them off while an apply or rollback rewrites the profile root, and they go on
// once it has reloaded.
bool is_profile_changing_method(std::string_view method);

// The family serving a name; NotServed for unknown names, the empty name and the recognised
// but unserved ones. Allocates nothing.
Family route(std::string_view method);

}  // namespace dispatch
