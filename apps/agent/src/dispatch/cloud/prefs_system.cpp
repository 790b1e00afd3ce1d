/*
 * Serves the language preference and the telemetry status, and measures the telemetry outbox by
 * walking its folder. Preferences are read from a snapshot of the shared store, while the outbox
 * figures are worked out from the disk on each call, with no cached count to keep in step.
 */
#include "dispatch/cloud/prefs_system.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <system_error>

#include "base/utf8.hpp"
#include "core/prefs.hpp"
#include "dispatch/method.hpp"
#include "dispatch/result_mapping.hpp"
#include "requests/printer_params.hpp"
#include "state/agent_state.hpp"

namespace dispatch::cloud {

nlohmann::json to_json(const TelemetryOutboxStatus& status) {
  return nlohmann::json{{"count", status.count},
                        {"total_bytes", status.total_bytes},
                        {"recent_ids", status.recent_ids},
                        {"max_bytes", status.max_bytes}};
}

std::expected<TelemetryOutboxStatus, std::string> telemetry_outbox_status(
    const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  constexpr std::string_view kSuffix = ".payload.json";
  TelemetryOutboxStatus status;
  std::error_code ec;
  const auto folder_status = fs::status(folder, ec);
  if (ec || folder_status.type() == fs::file_type::not_found) return status;

  struct Payload {
    std::string id;
    fs::file_time_type written;
  };
  std::vector<Payload> payloads;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::unexpected("reading " + folder.string() + ": " + ec.message());
  // A failed increment turns the iterator into the end iterator, so the loop just stops; the check
  // of ec after the loop is what tells that from a complete listing.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected("reading " + folder.string() + ": " + ec.message());
    const std::string name = it->path().filename().string();
    // A file named exactly ".payload.json" counts too, with the empty id.
    if (!std::string_view(name).ends_with(kSuffix)) continue;
    // Errors on one entry go into their own code, so a payload that disappears during the walk is
    // skipped without ending the listing.
    std::error_code entry_ec;
    if (!it->is_regular_file(entry_ec)) continue;
    const auto size = it->file_size(entry_ec);
    if (entry_ec) continue;  // gone between listing and reading: not waiting any more
    const auto written = it->last_write_time(entry_ec);
    if (entry_ec) continue;
    // Added only once size and time have both been read, so the byte total and the count cover the
    // same files.
    status.total_bytes += size;
    // Cuts the 13-character suffix: "p124.payload.json" has 17 characters, which leaves the id
    // "p124".
    payloads.push_back({name.substr(0, name.size() - kSuffix.size()), written});
  }
  if (ec) return std::unexpected("reading " + folder.string() + ": " + ec.message());
  status.count = payloads.size();
  // Keeps the sort and the copy within the list: 25 payloads give 20 ids, 3 payloads give 3.
  const std::size_t keep = std::min(payloads.size(), kTelemetryRecentIds);
  // Only the first keep places need to be in order. Equal write times fall back to the id, so the
  // result does not depend on the order in which the folder was listed.
  std::partial_sort(payloads.begin(), payloads.begin() + static_cast<std::ptrdiff_t>(keep),
                    payloads.end(), [](const Payload& a, const Payload& b) {
                      if (a.written != b.written) return a.written > b.written;
                      return a.id < b.id;
                    });
  for (std::size_t i = 0; i < keep; ++i) status.recent_ids.push_back(std::move(payloads[i].id));
  return status;
}

namespace prefs_system {
namespace {

// The refusal text in prefs_set_language spells out the same four codes, so a change here needs
// one there too.
constexpr std::array<std::string_view, 4> kLanguages = {"en", "ru", "pl", "ar"};

}  // namespace

DispatchResult prefs_get(const Call& call) {
  core::AgentState& state = *call.state;
  const prefs::Prefs snapshot = state.prefs.snapshot();
  // The "en" default is filled into the reply only; it is not written to the store.
  return nlohmann::json{{"language", snapshot.language.value_or("en")},
                        {"telemetry_opt_in", prefs::to_text(snapshot.telemetry_opt_in)}};
}

DispatchResult prefs_set_language(const Call& call) {
  core::AgentState& state = *call.state;
  nlohmann::json params = call.params;
  auto p = read_params<requests::LanguageParams>(std::move(params));
  if (!p) return std::unexpected(p.error());
  // The comparison is exact, so "RU" and "en-US" are refused before anything is saved.
  if (std::find(kLanguages.begin(), kLanguages.end(), p->language) == kLanguages.end()) {
    return std::unexpected(RpcError::invalid_params(
        "unknown language: " + base::excerpt(p->language) + " (expected en/ru/pl/ar)"));
  }
  state.prefs.set_language_and_save(p->language);
  return nlohmann::json{{"language", p->language}};
}

DispatchResult telemetry_get_status(const Call& call) {
  core::AgentState& state = *call.state;
  auto outbox = telemetry_outbox_status(state.outbox_dir);
  // An outbox that cannot be listed fails the whole call; the opt-in level is not sent alone.
  if (!outbox) return std::unexpected(RpcError::internal(outbox.error()));
  const prefs::Prefs snapshot = state.prefs.snapshot();
  return nlohmann::json{{"opt_in_level", prefs::to_text(snapshot.telemetry_opt_in)},
                        {"outbox", to_json(*outbox)}};
}

namespace {

constexpr auto kMethods = std::to_array<Method>({
    {{"agent.prefs.get"}, prefs_get},
    {{"agent.prefs.set_language"}, prefs_set_language},
    {{"agent.lumen.telemetry.get_status"}, telemetry_get_status},
});

}  // namespace

const MethodTable& table() {
  static constexpr MethodTable kTable{.methods = kMethods};
  return kTable;
}

}  // namespace prefs_system
}  // namespace dispatch::cloud
