#include "dispatch/printers/cloud_printers.hpp"

#include "dispatch/method.hpp"
#include "nimbusway/client.hpp"
#include "state/agent_state.hpp"

namespace dispatch::printers::cloud_printers {

using server::RpcError;

boost::asio::awaitable<server::DispatchResult> list_cloud(const Call& call) {
  core::AgentState& state = *call.state;
  auto devices = co_await state.nimbusway->list_devices();
  if (!devices) {
    if (devices.error().kind() == nimbusway::NimbusWayError::Kind::NotSignedIn) {
      co_return std::unexpected(RpcError::not_signed_in(devices.error().text()));
    }
    co_return std::unexpected(
        RpcError::internal("cloud printer list failed: " + devices.error().text()));
  }
  auto text = [](const std::optional<std::string>& s) {
    return s ? nlohmann::json(*s) : nlohmann::json(nullptr);
  };
  nlohmann::json printers = nlohmann::json::array();
  for (const auto& d : devices->devices) {
    printers.push_back(nlohmann::json{{"serial", text(d.printer_serial)},
                                      {"name", text(d.printer_name)},
                                      {"vpn_ip", text(d.vpn.ip_address)},
                                      {"online", d.vpn.online},
                                      {"status", text(d.status)},
                                      {"reason", text(d.access.reason)}});
  }
  co_return nlohmann::json{{"printers", std::move(printers)}};
}

namespace {

constexpr auto kMethods = std::to_array<Method>({{{"agent.printer.list_cloud"}, list_cloud}});

}  // namespace

const MethodTable& table() {
  static constexpr MethodTable kTable{.methods = kMethods};
  return kTable;
}

}  // namespace dispatch::printers::cloud_printers
