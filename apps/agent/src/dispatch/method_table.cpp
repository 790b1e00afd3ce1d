// The registry: the families' tables gathered once, sorted by name for a binary search, and the
// namespaces of the families after them.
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

// Every family's table. A family is added here, once.
constexpr std::array kTables = {
    &profiles::profile_methods::table,
    &profiles::preset::table,
    &profiles::suggestion::table,
    &profiles::bundle::table,
    &profiles::active_set::table,
    &profiles::setting::table,
    &profiles::rx517::table,
    &printers::printer_calibration::table,
    &profiles::filament_catalog::table,
    &catalog::table,
    &profiles::history::table,
    &printers::printer_registry::table,
    &printers::cloud_printers::table,
    &printers::printer_connection::table,
    &printers::printer_device::table,
    &printing::print_submit::table,
    &printing::print_jobs::table,
    &printing::print_control::table,
    &printing::print_confirm::table,
    &assistant::window_methods::table,
    &printing::adaptive::table,
    &cloud::ai_cloud::table,
    &cloud::ai_stream::table,
    &cloud::chats::table,
    &cloud::feedback::table,
    &slice_jobs::table,
    &cloud::identity_arms::table,
    &cloud::prefs_system::table,
    &cloud::telemetry_arms::table,
    &cloud::external_url::table,
    &cloud::print_records::table,
    &cloud::traceability::table,
    &cloud::recording::table,
    &cloud::errors::table,
    &assistant::table,
};

// The methods the hello lists as capabilities, in the order clients have always seen them.
constexpr std::array<std::string_view, 20> kCapabilities = {
    "agent.printer.list",          "agent.printer.add",          "agent.printer.remove",
    "agent.printer.connect",       "agent.printer.disconnect",   "agent.printer.status",
    "agent.printer.passport",      "agent.print.submit",         "agent.print.list_jobs",
    "agent.print.request_confirm", "agent.window.new_project",   "agent.experience.list",
    "agent.experience.review",     "agent.slice.file",           "agent.slice.status",
    "agent.slice.cancel",          "profile.resolve_slice_once", "agent.print_records.list",
    "agent.print_records.get",     "agent.print_analyses.get",
};

// Built on the first call, which the language makes safe between threads, and never changed
// afterwards. That is why pointers and spans into it can be handed out freely. Each entry also
// keeps the address of its family's table, so a family's table() has to return an object that
// lives as long as the process, not one built for the call.
const std::vector<RegisteredMethod>& registry() {
  static const std::vector<RegisteredMethod> methods = [] {
    std::vector<RegisteredMethod> all;
    for (const auto table_of : kTables) {
      const MethodTable& table = table_of();
      for (const Method& row : table.methods) all.push_back({row.info, row.handler, &table});
    }
    // Stable, so rows that share a name stay in the order of kTables. The lookup takes the first
    // of them: if the second and the ninth family both declared a name, the second would answer
    // and the other row would never be reached.
    std::stable_sort(all.begin(), all.end(),
                     [](const auto& a, const auto& b) { return a.info.name < b.info.name; });
    return all;
  }();
  return methods;
}

// Null when no row has exactly this name; names a family answers only through its namespace are
// not found here.
const RegisteredMethod* find_registered(std::string_view method) {
  const auto& all = registry();
  auto it = std::lower_bound(
      all.begin(), all.end(), method,
      [](const RegisteredMethod& m, std::string_view name) { return m.info.name < name; });
  // The search stops at the first name not less than the one asked for, which may be a different
  // one: with rows "a.b" and "a.d", asking for "a.c" lands on "a.d".
  if (it == all.end() || it->info.name != method) return nullptr;
  return &*it;
}

server::MethodTraits traits_of(std::string_view method) {
  const RegisteredMethod* found = find_registered(method);
  // A name without a row gets the default traits, even where a namespace fallback answers it. A
  // method that waits for a person therefore needs a row to carry its flags.
  if (found == nullptr) return {};
  return {.ends_with_connection = (found->info.flags & kEndsWithConnection) != 0,
          .waits_for_person = (found->info.flags & kWaitsForPerson) != 0};
}

}  // namespace

std::span<const RegisteredMethod> registered_methods() { return registry(); }

// Rows come first, so through this function a fallback sees only the names its family has not
// declared.
Route find_route(std::string_view method) {
  if (const RegisteredMethod* found = find_registered(method)) {
    return {found->table, found->handler, found->info.flags};
  }
  // Unknown names and the recognised but unserved ones ("agent.lumen.auth_begin", ...) alike
  // fall to no family.
  return namespace_route(method);
}

// Looks at namespaces alone: called directly with the name of a declared method, it can still
// return the fallback.
Route namespace_route(std::string_view method) {
  // The prefixes are disjoint.
  for (const auto table_of : kTables) {
    const MethodTable& table = table_of();
    for (const Namespace& space : table.namespaces) {
      // An empty suffix matches every ending. Prefix and suffix may overlap in a short name: "x.y"
      // matches prefix "x." with suffix ".y".
      if (method.starts_with(space.prefix) && method.ends_with(space.suffix)) {
        return {&table, table.fallback, 0};
      }
    }
  }
  return {};
}

// A table here does not prove that the method exists, as a namespace match gives one too.
const MethodTable* route(std::string_view method) { return find_route(method).table; }

// False for names without a row, so a method that changes profiles must be declared with the flag
// to be refused during a bundle operation.
bool is_profile_changing_method(std::string_view method) {
  const RegisteredMethod* found = find_registered(method);
  return found != nullptr && (found->info.flags & kProfileChanging) != 0;
}

// The capabilities are a list of their own, not derived from the rows: a new method is announced
// only once it is added there too, with the array's size raised to match.
server::MethodDirectory method_directory() {
  return {.traits = traits_of, .capabilities = kCapabilities};
}

}  // namespace dispatch
