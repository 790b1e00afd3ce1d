// The registry: the families' tables gathered once, sorted by name for a binary search, and the
// namespaces after them in matching order.
#include "dispatch/method_table.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

#include "dispatch/assistant/assistant.hpp"
#include "dispatch/assistant/window_methods.hpp"
#include "dispatch/catalog/catalog.hpp"
#include "dispatch/cloud/ai_cloud.hpp"
#include "dispatch/cloud/chats.hpp"
#include "dispatch/cloud/errors.hpp"
#include "dispatch/cloud/external_url.hpp"
#include "dispatch/cloud/feedback.hpp"
#include "dispatch/cloud/identity.hpp"
#include "dispatch/cloud/prefs_system.hpp"
#include "dispatch/cloud/print_records.hpp"
#include "dispatch/cloud/recording.hpp"
#include "dispatch/cloud/telemetry.hpp"
#include "dispatch/cloud/traceability.hpp"
#include "dispatch/printers/cloud_printers.hpp"
#include "dispatch/printers/printer_calibration.hpp"
#include "dispatch/printers/printer_connection.hpp"
#include "dispatch/printers/printer_device.hpp"
#include "dispatch/printers/printer_registry.hpp"
#include "dispatch/printing/adaptive.hpp"
#include "dispatch/printing/print_confirm.hpp"
#include "dispatch/printing/print_control.hpp"
#include "dispatch/printing/print_jobs.hpp"
#include "dispatch/printing/print_submit.hpp"
#include "dispatch/profiles/active_set.hpp"
#include "dispatch/profiles/bundle.hpp"
#include "dispatch/profiles/filament_catalog.hpp"
#include "dispatch/profiles/history.hpp"
#include "dispatch/profiles/preset.hpp"
#include "dispatch/profiles/profile_methods.hpp"
#include "dispatch/profiles/rx517.hpp"
#include "dispatch/profiles/setting.hpp"
#include "dispatch/profiles/suggestion.hpp"
#include "dispatch/slice_jobs/slice_jobs.hpp"

namespace dispatch {
namespace {

struct FamilyTable {
  Family family;
  std::span<const MethodInfo> (*methods)();
};

constexpr std::array kFamilies = std::to_array<FamilyTable>({
    {Family::SliceResolver, profiles::profile_methods::slice_resolver_methods},
    {Family::ProfileReaders, profiles::profile_methods::methods},
    {Family::Preset, profiles::preset::methods},
    {Family::Suggestion, profiles::suggestion::methods},
    {Family::Bundle, profiles::bundle::methods},
    {Family::ActiveSet, profiles::active_set::methods},
    {Family::Setting, profiles::setting::methods},
    {Family::Rx517, profiles::rx517::methods},
    {Family::PrinterCalibration, printers::printer_calibration::methods},
    {Family::FilamentCatalog, profiles::filament_catalog::methods},
    {Family::Catalog, catalog::methods},
    {Family::History, profiles::history::methods},
    {Family::PrinterRegistry, printers::printer_registry::methods},
    {Family::CloudPrinters, printers::cloud_printers::methods},
    {Family::PrinterConnection, printers::printer_connection::methods},
    {Family::PrinterDevice, printers::printer_device::methods},
    {Family::PrintSubmit, printing::print_submit::methods},
    {Family::PrintJobs, printing::print_jobs::methods},
    {Family::PrintControl, printing::print_control::methods},
    {Family::PrintConfirmation, printing::print_confirm::methods},
    {Family::Window, assistant::window_methods::methods},
    {Family::Adaptive, printing::adaptive::methods},
    {Family::AiCloud, cloud::ai_cloud::methods},
    {Family::AiStream, cloud::ai_stream::methods},
    {Family::Chats, cloud::chats::methods},
    {Family::Feedback, cloud::feedback::methods},
    {Family::Slice, slice_jobs::methods},
    {Family::Identity, cloud::identity_arms::methods},
    {Family::Prefs, cloud::prefs_system::methods},
    {Family::Telemetry, cloud::telemetry_arms::methods},
    {Family::ExternalUrl, cloud::external_url::methods},
    {Family::PrintRecords, cloud::print_records::methods},
    {Family::Traceability, cloud::traceability::methods},
    {Family::RecordingDownload, cloud::recording::methods},
    {Family::Errors, cloud::errors::methods},
    {Family::Assistant, assistant::methods},
});

// The names a family answers beyond the ones it registered (its own "unknown method" among them),
// in matching order after the registered names. The prefixes are disjoint.
struct Namespace {
  std::string_view prefix;
  std::string_view suffix;
  Family family;
  MethodFlags flags;
};

constexpr std::array kNamespaces = std::to_array<Namespace>({
    {"profile.", "", Family::Preset, kBlockingPool},
    {"preset.", "", Family::Preset, kBlockingPool},
    {"suggestion.", "", Family::Suggestion, kBlockingPool},
    {"ai.", "", Family::Suggestion, kBlockingPool},
    {"bundle.", "", Family::Bundle, kBlockingPool},
    {"active_set.", "", Family::ActiveSet, kBlockingPool},
    {"rx517.", "", Family::Rx517, kBlockingPool},
    {"printer.", "_calibration", Family::PrinterCalibration, kBlockingPool},
    {"filament_catalog.", "", Family::FilamentCatalog, kBlockingPool},
    {"catalog.", "", Family::Catalog, 0},
    {"agent.print_records.", "", Family::PrintRecords, 0},
    {"agent.print_analyses.", "", Family::PrintRecords, 0},
    {"agent.traceability.", "", Family::Traceability, 0},
    {"agent.errors.", "", Family::Errors, 0},
    {"agent.assistant.", "", Family::Assistant, 0},
});

const std::vector<RegisteredMethod>& registry() {
  static const std::vector<RegisteredMethod> methods = [] {
    std::vector<RegisteredMethod> all;
    for (const auto& table : kFamilies) {
      for (const MethodInfo& info : table.methods()) all.push_back({info, table.family});
    }
    std::stable_sort(all.begin(), all.end(),
                     [](const auto& a, const auto& b) { return a.info.name < b.info.name; });
    return all;
  }();
  return methods;
}

const RegisteredMethod* find_registered(std::string_view method) {
  const auto& all = registry();
  auto it = std::lower_bound(
      all.begin(), all.end(), method,
      [](const RegisteredMethod& m, std::string_view name) { return m.info.name < name; });
  if (it == all.end() || it->info.name != method) return nullptr;
  return &*it;
}

server::MethodTraits traits_of(std::string_view method) {
  const RegisteredMethod* found = find_registered(method);
  if (found == nullptr) return {};
  return {.ends_with_connection = (found->info.flags & kEndsWithConnection) != 0,
          .waits_for_person = (found->info.flags & kWaitsForPerson) != 0};
}

}  // namespace

std::span<const RegisteredMethod> registered_methods() { return registry(); }

Route find_route(std::string_view method) {
  if (const RegisteredMethod* found = find_registered(method)) {
    return {found->family, found->info.flags};
  }
  // Unknown names and the recognised but unserved ones ("agent.lumen.auth_begin", ...) alike
  // fall to no family.
  return namespace_route(method);
}

Route namespace_route(std::string_view method) {
  for (const auto& space : kNamespaces) {
    if (method.starts_with(space.prefix) && method.ends_with(space.suffix)) {
      return {space.family, space.flags};
    }
  }
  return {};
}

Family route(std::string_view method) { return find_route(method).family; }

bool is_profile_changing_method(std::string_view method) {
  const RegisteredMethod* found = find_registered(method);
  return found != nullptr && (found->info.flags & kProfileChanging) != 0;
}

server::MethodDirectory method_directory() {
  static const std::vector<std::string_view> capabilities = [] {
    std::vector<const MethodInfo*> listed;
    for (const auto& m : registry()) {
      if (m.info.capability != 0) listed.push_back(&m.info);
    }
    std::sort(listed.begin(), listed.end(), [](const MethodInfo* a, const MethodInfo* b) {
      return a->capability < b->capability;
    });
    std::vector<std::string_view> names;
    for (const MethodInfo* info : listed) names.push_back(info->name);
    return names;
  }();
  return {.traits = traits_of, .capabilities = capabilities};
}

}  // namespace dispatch
