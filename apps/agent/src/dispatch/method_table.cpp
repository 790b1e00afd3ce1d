// Method-name matching: the namespace prefixes first, then the exact agent names and the five
// agent prefix families. Pure functions over string_views; nothing here allocates.
#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "dispatch/method_table.hpp"

namespace dispatch {
namespace {

using namespace std::string_view_literals;

constexpr std::array kProfileChanging = {
    "preset.activate"sv,     "preset.unset_user"sv,      "preset.update_user"sv,
    "preset.rename_user"sv,  "preset.delete_user"sv,     "preset.create_derived"sv,
    "preset.import_external"sv, "suggestion.accept"sv,   "suggestion.commit_overlay"sv,
    "setting.apply_batch"sv, "history.revert_event"sv,
};

struct Exact {
  std::string_view name;
  Family family;
};

// Sorted by name (checked once below) so that lookup is a binary search.
constexpr std::array kExact = std::to_array<Exact>({
    {"agent.adaptive.fire_manual_event", Family::Adaptive},
    {"agent.adaptive.list", Family::Adaptive},
    {"agent.adaptive.remove", Family::Adaptive},
    {"agent.adaptive.set", Family::Adaptive},
    {"agent.ai.chatDelete", Family::Chats},
    {"agent.ai.chatGet", Family::Chats},
    {"agent.ai.chatList", Family::Chats},
    {"agent.ai.chatSave", Family::Chats},
    {"agent.ai.geometryChat", Family::AiStream},
    {"agent.ai.geometrySuggest", Family::AiStream},
    {"agent.ai.health", Family::AiCloud},
    {"agent.ai.profileSuggest", Family::AiCloud},
    {"agent.ai.quota", Family::AiCloud},
    {"agent.ai.reportOutcome", Family::AiCloud},
    {"agent.ai.verifyPart", Family::AiCloud},
    {"agent.camera.subscribe", Family::PrinterRegistry},
    {"agent.experience.list", Family::Chats},
    {"agent.experience.review", Family::Chats},
    {"agent.feedback.submit", Family::Chats},
    {"agent.identity.cancelSignIn", Family::IdentityPrefsSystem},
    {"agent.identity.signIn", Family::IdentityPrefsSystem},
    {"agent.identity.signOut", Family::IdentityPrefsSystem},
    {"agent.identity.status", Family::IdentityPrefsSystem},
    {"agent.lumen.telemetry.get_status", Family::IdentityPrefsSystem},
    {"agent.lumen.telemetry.opt_in", Family::IdentityPrefsSystem},
    {"agent.lumen.telemetry.upload_pending", Family::IdentityPrefsSystem},
    {"agent.prefs.get", Family::IdentityPrefsSystem},
    {"agent.prefs.set_language", Family::IdentityPrefsSystem},
    {"agent.print.cancel", Family::PrintJobs},
    {"agent.print.history", Family::PrintJobs},
    {"agent.print.list_jobs", Family::PrintJobs},
    {"agent.print.pause", Family::PrintJobs},
    {"agent.print.request_confirm", Family::PrintConfirmation},
    {"agent.print.resume", Family::PrintJobs},
    {"agent.print.submit", Family::PrintSubmit},
    {"agent.printer.add", Family::PrinterRegistry},
    {"agent.printer.connect", Family::PrinterConnection},
    {"agent.printer.disconnect", Family::PrinterConnection},
    {"agent.printer.ensure_from_cloud", Family::PrinterRegistry},
    {"agent.printer.filament_system", Family::PrinterDevice},
    {"agent.printer.forget_api_key", Family::PrinterRegistry},
    {"agent.printer.list", Family::PrinterRegistry},
    {"agent.printer.list_cloud", Family::PrinterRegistry},
    {"agent.printer.passport", Family::PrinterDevice},
    {"agent.printer.probe", Family::PrinterConnection},
    {"agent.printer.probe_camera", Family::PrinterConnection},
    {"agent.printer.remove", Family::PrinterRegistry},
    {"agent.printer.scan_lan", Family::PrinterConnection},
    {"agent.printer.scan_status", Family::PrinterConnection},
    {"agent.printer.set_camera_url", Family::PrinterRegistry},
    {"agent.printer.set_tool_hotend", Family::PrinterDevice},
    {"agent.printer.status", Family::PrinterConnection},
    {"agent.printer.update", Family::PrinterRegistry},
    {"agent.slice.cancel", Family::Slice},
    {"agent.slice.file", Family::Slice},
    {"agent.slice.status", Family::Slice},
    {"agent.system.openUrl", Family::IdentityPrefsSystem},
    {"agent.traceability.download_recording", Family::RecordingDownload},
    {"agent.window.answer", Family::PrintConfirmation},
    {"agent.window.new_project", Family::PrintConfirmation},
    {"history.events", Family::History},
    {"history.key_timeline", Family::History},
    {"history.revert_event", Family::History},
});

constexpr bool sorted_by_name() {
  for (std::size_t i = 1; i < kExact.size(); ++i) {
    if (!(kExact[i - 1].name < kExact[i].name)) return false;
  }
  return true;
}
static_assert(sorted_by_name(), "kExact must stay sorted for binary search");

struct Prefix {
  std::string_view prefix;
  Family family;
};

// The namespace phase after its one exact name, in matching order (the prefixes are disjoint).
constexpr std::array kNamespaces = std::to_array<Prefix>({
    {"profile.", Family::Preset},
    {"preset.", Family::Preset},
    {"suggestion.", Family::Suggestion},
    {"ai.", Family::Suggestion},
    {"bundle.", Family::Bundle},
    {"active_set.", Family::ActiveSet},
});

constexpr std::array kAgentPrefixes = std::to_array<Prefix>({
    {"agent.print_records.", Family::PrintRecords},
    {"agent.print_analyses.", Family::PrintRecords},
    {"agent.traceability.", Family::Traceability},
    {"agent.errors.", Family::Errors},
    {"agent.assistant.", Family::Assistant},
});

}  // namespace

bool is_profile_changing_method(std::string_view method) {
  return std::find(kProfileChanging.begin(), kProfileChanging.end(), method) !=
         kProfileChanging.end();
}

Family route(std::string_view method) {
  // Namespace phase.
  if (method == "profile.resolve_slice_once") return Family::SliceResolver;
  for (const auto& p : kNamespaces) {
    if (method.starts_with(p.prefix)) return p.family;
  }
  if (method == "setting.set" || method == "setting.apply_batch") return Family::Setting;
  if (method.starts_with("rx517.")) return Family::Rx517;
  if (method.starts_with("printer.") && method.ends_with("_calibration")) {
    return Family::PrinterCalibration;
  }
  if (method.starts_with("filament_catalog.")) return Family::FilamentCatalog;
  if (method.starts_with("catalog.")) return Family::Catalog;

  // Agent phase: exact names (download_recording before its prefix family), then prefixes.
  auto it = std::lower_bound(kExact.begin(), kExact.end(), method,
                             [](const Exact& e, std::string_view m) { return e.name < m; });
  if (it != kExact.end() && it->name == method) return it->family;
  for (const auto& p : kAgentPrefixes) {
    if (method.starts_with(p.prefix)) return p.family;
  }
  // Unknown names and the recognised but unserved ones ("agent.lumen.auth_begin", ...) alike.
  return Family::NotServed;
}

}  // namespace dispatch
