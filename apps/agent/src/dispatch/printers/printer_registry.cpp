#include "dispatch/printers/printer_registry.hpp"

#include <optional>
#include <set>
#include <string>

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "core/db.hpp"
#include "core/keystore.hpp"
#include "core/printer_address.hpp"
#include "core/printers_db.hpp"
#include "core/sqlite.hpp"
#include "dispatch/method.hpp"
#include "dispatch/printer_records.hpp"
#include "dispatch/result_mapping.hpp"
#include "printer/controller.hpp"
#include "requests/printer_params.hpp"
#include "state/agent_state.hpp"

namespace dispatch::printers::printer_registry {
namespace {

// An empty text means "no URL" wherever a camera address is given.
std::optional<std::string> non_empty(std::optional<std::string> text) {
  if (text && text->empty()) return std::nullopt;
  return text;
}

printers_db::DeleteKey keystore_deleter(const core::AgentState& state) {
  return [keystore = state.keystore](const std::string& reference) {
    if (!keystore) throw base::Error("keystore is not open");
    keystore::delete_entry(*keystore, reference);
  };
}

}  // namespace

DispatchResult list(const Call& call) {
  core::AgentState& state = *call.state;
  std::vector<printers_db::PrinterRow> rows = printers_db::list_printers(*state.db->lock());
  auto& controller = *state.printer_controller;
  std::set<std::string> connected;
  for (auto& id : controller.connected_ids()) connected.insert(std::move(id));
  nlohmann::json printers(nlohmann::json::value_t::array);
  auto& list = printers.get_ref<nlohmann::json::array_t&>();
  list.reserve(rows.size());
  for (auto& row : rows) {
    auto status = controller.status(row.id);
    const bool is_connected = connected.contains(row.id);
    list.push_back(printer_record(std::move(row), is_connected,
                                  status ? printer::to_json(*status) : nlohmann::json()));
  }
  nlohmann::json result(nlohmann::json::value_t::object);
  result.get_ref<nlohmann::json::object_t&>().emplace("printers", std::move(printers));
  return result;
}

// An address the agent could make no printer URL of is refused before it is stored.
std::optional<RpcError> refuse_address(std::string_view address) {
  if (printers_db::normal_address(address)) return std::nullopt;
  return RpcError::invalid_params(
      "address must be host[:port] or an http(s) URL of a host, not \"" + base::excerpt(address) +
      "\"");
}

DispatchResult add(const Call& call) {
  core::AgentState& state = *call.state;
  nlohmann::json params = call.params;
  auto p = read_params<requests::PrinterAddParams>(std::move(params));
  if (!p) return std::unexpected(p.error());
  if (auto refused = refuse_address(p->address)) return std::unexpected(*refused);
  auto conn = state.db->lock();
  auto row = printers_db::upsert_printer(*conn, p->name, p->address, p->kind,
                                         non_empty(std::move(p->camera_url)));
  return printers_db::to_json(row);
}

// A refused change leaves the printer's live connection alone: only an address that really
// changed ends it, and only once the change is stored.
DispatchResult update(const Call& call) {
  core::AgentState& state = *call.state;
  nlohmann::json params = call.params;
  auto p = read_params<requests::PrinterUpdateParams>(std::move(params));
  if (!p) return std::unexpected(p.error());
  if (p->address) {
    if (auto refused = refuse_address(*p->address)) return std::unexpected(*refused);
  }
  printers_db::PrinterChange change{.name = p->name, .address = p->address, .camera_url = {}};
  if (p->camera_url) change.camera_url = non_empty(std::move(p->camera_url));
  const auto [address_changed, row, clash] =
      printers_db::update_printer(*state.db->lock(), p->printer_id, change);
  if (clash) {
    return std::unexpected(RpcError::invalid_params(
        "address \"" + base::excerpt(*p->address) + "\" is already that of printer \"" +
        base::excerpt(clash->name) + "\" (" + clash->id + ")"));
  }
  // The client connects the printer again at its new address itself.
  if (address_changed && state.printer_controller->is_connected(p->printer_id)) {
    state.printer_controller->forget(p->printer_id);
  }
  if (!row) return std::unexpected(RpcError::not_found(p->printer_id));
  return printers_db::to_json(*row);
}

// The row goes first: a printer that still has print history is refused by the store before
// anything changed, so it keeps its saved key and its live connection.
DispatchResult remove(const Call& call) {
  core::AgentState& state = *call.state;
  nlohmann::json params = call.params;
  auto p = read_params<requests::PrinterRemoveParams>(std::move(params));
  if (!p) return std::unexpected(p.error());
  std::string key_failure;
  printers_db::RemoveOutcome outcome;
  {
    auto deleter = keystore_deleter(state);
    auto conn = state.db->lock();
    outcome = printers_db::remove_printer(*conn, p->printer_id, [&](const std::string& reference) {
      try {
        deleter(reference);
      } catch (const std::exception& e) {
        key_failure = base::chain_text(e);
        throw;
      }
    });
  }
  // The live connection goes too, also for an id that has no row.
  if (state.printer_controller->is_connected(p->printer_id)) {
    state.printer_controller->forget(p->printer_id);
  }
  switch (outcome) {
    case printers_db::RemoveOutcome::NotFound:
      return std::unexpected(RpcError::not_found(p->printer_id));
    case printers_db::RemoveOutcome::RemovedKeyKept:
      base::log::warn("keystore purge on remove failed",
                      {{"e", key_failure}, {"printer_id", p->printer_id}});
      break;
    case printers_db::RemoveOutcome::Removed: break;
  }
  return nlohmann::json{{"removed", true}};
}

DispatchResult forget_api_key(const Call& call) {
  core::AgentState& state = *call.state;
  nlohmann::json params = call.params;
  auto p = read_params<requests::PrinterIdParams>(std::move(params));
  if (!p) return std::unexpected(p.error());
  // A key that cannot be deleted fails the call: it is still on disk and still referenced, and
  // saying "cleared" would be a lie.
  const printers_db::ForgetOutcome outcome =
      printers_db::forget_api_key(*state.db->lock(), p->printer_id, keystore_deleter(state));
  if (outcome == printers_db::ForgetOutcome::NotFound) {
    return std::unexpected(RpcError::not_found(p->printer_id));
  }
  // A live connection made with the key would go on sending it with every request and upload;
  // it ends, and the client connects the printer again without one, as after an address change.
  try {
    if (state.printer_controller->adapter(p->printer_id).sends_api_key()) {
      state.printer_controller->forget(p->printer_id);
    }
  } catch (const std::exception&) {
    // not connected: nothing holds the key
  }
  return nlohmann::json{{"printer_id", p->printer_id}, {"api_key_cleared", true}};
}

DispatchResult set_camera_url(const Call& call) {
  core::AgentState& state = *call.state;
  nlohmann::json params = call.params;
  auto p = read_params<requests::PrinterSetCameraParams>(std::move(params));
  if (!p) return std::unexpected(p.error());
  auto url = non_empty(std::move(p->camera_url));
  const bool changed = printers_db::set_camera_url(*state.db->lock(), p->printer_id, url);
  if (!changed) return std::unexpected(RpcError::not_found(p->printer_id));
  return nlohmann::json{{"printer_id", p->printer_id},
                        {"camera_url", url ? nlohmann::json(*url) : nlohmann::json()}};
}

DispatchResult ensure_from_cloud(const Call& call) {
  core::AgentState& state = *call.state;
  nlohmann::json params = call.params;
  auto p = read_params<requests::PrinterAddressParams>(std::move(params));
  if (!p) return std::unexpected(p.error());
  if (base::is_blank(p->address)) {
    return std::unexpected(RpcError::invalid_params("cloud printer has no VPN address yet"));
  }
  const std::string kind = p->kind.value_or("vantrel");
  printers_db::PrinterRow row;
  bool reached_otherwise = false;
  {
    auto conn = state.db->lock();
    row = printers_db::ensure_printer(*conn, p->name, p->address, kind);
    if (row.kind != kind) {
      printers_db::set_kind(*conn, row.id, kind);
      row.kind = kind;
      reached_otherwise = true;
    }
  }
  // The kind decides where the printer is reached and with which credentials (a LAN key or the
  // user's token); a live connection made under the old kind would go on with the old ones. The
  // client connects the printer again itself, as after an address change.
  if (reached_otherwise && state.printer_controller->is_connected(row.id)) {
    state.printer_controller->forget(row.id);
  }
  return printers_db::to_json(row);
}

DispatchResult camera_subscribe(const Call& call) {
  core::AgentState& state = *call.state;
  nlohmann::json params = call.params;
  auto p = read_params<requests::PrinterIdParams>(std::move(params));
  if (!p) return std::unexpected(p.error());
  const auto row = printers_db::find_by_id(*state.db->lock(), p->printer_id);
  if (!row) return std::unexpected(RpcError::not_found(p->printer_id));
  if (!row->camera_url) {
    return std::unexpected(
        RpcError::not_found("no camera_url configured for printer " + p->printer_id));
  }
  return nlohmann::json{
      {"printer_id", p->printer_id}, {"url", *row->camera_url}, {"transport", "fmp4-mse"}};
}

namespace {

constexpr auto kMethods = std::to_array<Method>({
    {{"agent.printer.list"}, list},
    {{"agent.printer.add"}, add},
    {{"agent.printer.update"}, update},
    {{"agent.printer.remove"}, remove},
    {{"agent.printer.forget_api_key"}, forget_api_key},
    {{"agent.printer.set_camera_url"}, set_camera_url},
    {{"agent.printer.ensure_from_cloud"}, ensure_from_cloud},
    {{"agent.camera.subscribe"}, camera_subscribe},
});

}  // namespace

const MethodTable& table() {
  static constexpr MethodTable kTable{.methods = kMethods};
  return kTable;
}

}  // namespace dispatch::printers::printer_registry
