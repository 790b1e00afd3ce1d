#include "dispatch/printers/printer_connection.hpp"

#include <span>

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/ulid.hpp"
#include "base/utf8.hpp"
#include "core/db.hpp"
#include "core/keystore.hpp"
#include "core/printers_db.hpp"
#include "dispatch/method.hpp"
#include "dispatch/printer_records.hpp"
#include "dispatch/printers/nozzle_reconcile.hpp"
#include "dispatch/printers/printer_auth.hpp"
#include "dispatch/result_mapping.hpp"
#include "printer/controller.hpp"
#include "printer/probe.hpp"
#include "printer/scan.hpp"
#include "requests/printer_params.hpp"
#include "state/agent_state.hpp"

namespace dispatch::printers::printer_connection {
namespace {

using nlohmann::json;
namespace asio = boost::asio;

std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Best effort: the connection stands whatever happens to the saved key.
void save_api_key(core::AgentState& state, const printers_db::PrinterRow& row,
                  const std::string& key) {
  if (row.api_key_keystore_ref) {
    try {
      keystore::put(*state.keystore, *row.api_key_keystore_ref, bytes_of(key));
    } catch (const std::exception& e) {
      base::log::warn("keystore save (existing ref) failed", {{"e", base::chain_text(e)}});
    }
    return;
  }
  std::string reference;
  try {
    reference = keystore::store_with_new_ref(*state.keystore, bytes_of(key));
  } catch (const std::exception& e) {
    base::log::warn("keystore save (new) failed", {{"e", base::chain_text(e)}});
    return;
  }
  try {
    auto conn = state.db->lock();
    printers_db::set_api_key_ref(*conn, row.id, reference);
  } catch (const std::exception& e) {
    base::log::warn("set_api_key_ref failed", {{"e", base::chain_text(e)}});
  }
}

}  // namespace

asio::awaitable<DispatchResult> connect(const Call& call) {
  const std::shared_ptr<core::AgentState>& state = call.state;
  json params = call.params;
  auto p = read_params<requests::PrinterConnectParams>(std::move(params));
  if (!p) co_return std::unexpected(p.error());
  auto controller = state->printer_controller;
  auto row = printer_row(*state, p->printer_id);
  if (!row) co_return std::unexpected(row.error());

  const bool given_key = p->api_key && !p->api_key->empty();
  std::optional<std::string> key = given_key ? p->api_key : load_printer_api_key(*state, *row);

  printer::PrinterAuth auth = printer::AuthNone{};
  const bool vpn = is_vpn_printer(row->kind, row->address);
  if (vpn) {
    auto provider = controller->token_provider();
    if (!provider || !*provider) co_return std::unexpected(RpcError::internal(kNoIdentityText));
    // One token now, so that a signed-out user hears it here; the connection asks again itself.
    auto token = co_await (*provider)();
    if (!token) {
      co_return std::unexpected(RpcError::internal(
          token.error().not_signed_in ? "not signed in (call agent.identity.signIn first)"
                                      : token.error().message));
    }
    auth = printer::AuthBearer{provider};
  } else if (key) {
    auth = printer::AuthApiKey{*key};
  }

  auto address = printer_base_url(row->kind, row->address);
  auto status = co_await controller->connect(p->printer_id, std::move(address), std::move(auth));

  if (p->save_api_key && given_key) save_api_key(*state, *row, *p->api_key);
  // The maker's printers report their nozzles: bring the active set's extruders in line.
  if (vpn) start_nozzle_reconciliation(state, p->printer_id);
  co_return json{{"printer_id", p->printer_id}, {"status", printer::to_json(status)}};
}

asio::awaitable<DispatchResult> disconnect(const Call& call) {
  const std::shared_ptr<core::AgentState>& state = call.state;
  json params = call.params;
  auto p = read_params<requests::PrinterIdParams>(std::move(params));
  if (!p) co_return std::unexpected(p.error());
  auto controller = state->printer_controller;
  co_await controller->remove_printer(p->printer_id);
  co_return json{{"printer_id", p->printer_id}, {"connected", false}};
}

DispatchResult status(const Call& call) {
  core::AgentState& state = *call.state;
  json params = call.params;
  auto p = read_params<requests::PrinterIdParams>(std::move(params));
  if (!p) return std::unexpected(p.error());
  auto controller = state.printer_controller;
  auto current = controller->status(p->printer_id);
  if (!current) return std::unexpected(RpcError::not_found(p->printer_id));
  return json{{"printer_id", p->printer_id}, {"status", printer::to_json(*current)}};
}

asio::awaitable<DispatchResult> probe(const Call& call) {
  const std::shared_ptr<core::AgentState>& state = call.state;
  json params = call.params;
  auto p = read_params<requests::ProbeParams>(std::move(params));
  if (!p) co_return std::unexpected(p.error());
  auto controller = state->printer_controller;
  auto result = co_await printer::probe::probe_printer(controller->env(), std::move(p->address),
                                                       std::move(p->api_key));
  co_return result;
}

asio::awaitable<DispatchResult> probe_camera(const Call& call) {
  const std::shared_ptr<core::AgentState>& state = call.state;
  json params = call.params;
  auto p = read_params<requests::UrlParams>(std::move(params));
  if (!p) co_return std::unexpected(p.error());
  auto controller = state->printer_controller;
  auto result = co_await printer::probe::probe_camera(controller->env(), std::move(p->url));
  co_return result;
}

DispatchResult scan_lan(const Call& call) {
  core::AgentState& state = *call.state;
  auto controller = state.printer_controller;
  if (controller->shutting_down()) {
    return std::unexpected(RpcError::internal(std::string(printer::controller::kStoppingText)));
  }
  auto hosts = printer::scan::hosts_to_scan(printer::scan::local_private_ipv4());
  return printer::scan::start_scan(controller->scans(), controller->env(), base::new_ulid(),
                                   std::move(hosts));
}

DispatchResult scan_status(const Call& call) {
  core::AgentState& state = *call.state;
  json params = call.params;
  auto p = read_params<requests::ScanIdParams>(std::move(params));
  if (!p) return std::unexpected(p.error());
  auto controller = state.printer_controller;
  auto status = printer::scan::scan_state(*controller->scans(), p->scan_id);
  if (!status)
    return std::unexpected(
        RpcError::invalid_params("unknown scan_id: " + base::excerpt(p->scan_id)));
  return std::move(*status);
}

namespace {

constexpr auto kMethods = std::to_array<Method>({
    {{"agent.printer.connect"}, connect},
    {{"agent.printer.disconnect"}, disconnect},
    {{"agent.printer.status"}, status},
    {{"agent.printer.probe"}, probe},
    {{"agent.printer.probe_camera"}, probe_camera},
    {{"agent.printer.scan_lan"}, scan_lan},
    {{"agent.printer.scan_status"}, scan_status},
});

}  // namespace

const MethodTable& table() {
  static constexpr MethodTable kTable{.methods = kMethods};
  return kTable;
}

}  // namespace dispatch::printers::printer_connection
