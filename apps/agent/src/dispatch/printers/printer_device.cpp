/*
 * Answers the device-state calls: parameters become a printer id, the printer is awaited, and the
 * outcome is mapped to JSON or an RpcError. The passport and hotend arms both start in
 * common_start, which also finds the row and how to reach the printer. They share the controller's
 * passport cache, which a hotend write patches under its mutex. The filament arm reads no row: it
 * uses the controller's adapter for the printer and races the read against a timer. Exceptions
 * from the passport and snapshot reads are caught here and become error results.
 */
#include "dispatch/printers/printer_device.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/error.hpp"
#include "base/utf8.hpp"
#include "dispatch/method.hpp"
#include "dispatch/printer_records.hpp"
#include "dispatch/printers/printer_auth.hpp"
#include "dispatch/result_mapping.hpp"
#include "printer/controller.hpp"
#include "printer/filament_systems/filament_systems.hpp"
#include "printer/toolheads.hpp"
#include "requests/printer_params.hpp"
#include "state/agent_state.hpp"

namespace dispatch::printers::printer_device {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using nlohmann::json;
// An awaited wait hands back its error code as a value in a tuple instead of throwing it.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Both codes lie in the JSON-RPC range for server-defined errors, -32000 to -32099. The passport
// code can also follow a hotend write that succeeded.
constexpr std::int32_t kPassportCode = -32053;
constexpr std::int32_t kHotendCode = -32054;

RpcError passport_not_read(const std::string& chain) {
  return RpcError::custom(kPassportCode, "паспорт не прочитан: " + chain);
}

// PassportNotReread and Other both answer with the passport code, but only Other gets the prefix
// of passport_not_read. A kind not named here falls to the hotend code.
RpcError hotend_error(const printer::HotendWriteError& e) {
  switch (e.kind) {
    case printer::HotendWriteKind::PassportNotReread:
      return RpcError::custom(kPassportCode, e.text);
    case printer::HotendWriteKind::Other: return passport_not_read(e.text);
    default: return RpcError::custom(kHotendCode, e.text);
  }
}

struct Common {
  std::string printer_id;
  PrinterAccess access;
};

// The printer id, its row and how to reach it.
std::expected<Common, RpcError> common_start(core::AgentState& state, const json& params) {
  // Reads just the id and leaves params intact, because the caller reads the same object again as
  // its own parameter type.
  auto id = read_params<requests::PrinterIdParam>(params);
  if (!id) return std::unexpected(id.error());
  auto row = printer_row(state, id->printer_id);
  if (!row) return std::unexpected(row.error());
  auto access = printer_http_access(state, *row);
  if (!access) return std::unexpected(access.error());
  return Common{id->printer_id, std::move(*access)};
}

}  // namespace

// The size test comes first, so key[0] and key[1] exist. "t0", "t7" and "t10" pass; "t", "T1",
// "t07" and "t100" do not.
bool is_tool_name(std::string_view key) {
  if (key.size() < 2 || key.size() > 3 || key[0] != 't') return false;
  for (char c : key.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return !(key.size() == 3 && key[1] == '0');
}

asio::awaitable<DispatchResult> passport(const Call& call) {
  const std::shared_ptr<core::AgentState>& state = call.state;
  json params = call.params;
  // A copy of the shared pointer keeps this controller alive while the coroutine is suspended.
  auto controller = state->printer_controller;
  auto common = common_start(*state, params);
  if (!common) co_return std::unexpected(common.error());
  // The move empties params, so this read has to come after common_start. An unknown printer is
  // therefore reported before a bad refresh value.
  auto p = read_params<requests::PassportParams>(std::move(params));
  if (!p) co_return std::unexpected(p.error());
  try {
    auto passport =
        co_await printer::read_passport(*controller, common->printer_id, common->access.base_url,
                                        common->access.auth, common->access.is_vpn, p->refresh);
    co_return printer::to_json(passport);
  } catch (const std::exception& e) {
    co_return std::unexpected(passport_not_read(base::chain_text(e)));
  }
}

// Writes the hotend of one toolhead and answers with a passport that shows it, patched from the
// cache or read anew. Nothing is written until the parameters, the row, the tool name and the kind
// of access have passed.
asio::awaitable<DispatchResult> set_tool_hotend(const Call& call) {
  const std::shared_ptr<core::AgentState>& state = call.state;
  json params = call.params;
  auto controller = state->printer_controller;
  auto common = common_start(*state, params);
  if (!common) co_return std::unexpected(common.error());
  auto p = read_params<requests::SetToolHotendParams>(std::move(params));
  if (!p) co_return std::unexpected(p.error());
  if (!is_tool_name(p->key)) {
    co_return std::unexpected(
        RpcError::invalid_params("голова " + base::excerpt(p->key) + " — ждём tN"));
  }
  if (!common->access.is_vpn) {
    co_return std::unexpected(RpcError::custom(
        kHotendCode, "хотэнд хранится в Quillfen, а этот принтер подключён без него"));
  }
  // Built from the row's access, not taken from the controller's connections as in fetch_snapshot,
  // so the printer need not be connected.
  auto adapter = printer::moonraker::MoonrakerAdapter::create_with_auth(
      common->printer_id, common->access.base_url, common->access.auth, controller->env());
  auto written = co_await printer::write_hotend(adapter, p->key, p->name, p->max_flow_mm3_s);
  if (!written) co_return std::unexpected(hotend_error(written.error()));

  std::optional<printer::PrinterPassport> updated;
  {
    // The lock is taken after the write has been awaited, and its block holds no co_await: a
    // suspended coroutine must not keep a std::mutex locked.
    auto& cache = controller->passports();
    std::lock_guard lock(cache.mutex);
    auto it = cache.entries.find(common->printer_id);
    if (it != cache.entries.end()) {
      // The patched copy is made before invalidate, since `it` must not be used once the entry may
      // be gone. The copy is then stored under the same id.
      updated = printer::passport_with_toolheads(it->second, *written);
      cache.invalidate(common->printer_id);
      cache.entries[common->printer_id] = *updated;
    }
  }
  if (updated) co_return printer::to_json(*updated);
  // Nothing was cached to patch, so the passport is read with refresh forced. The hotend is
  // already written here, and the error text says so, to keep a failed read from looking like a
  // failed write.
  try {
    auto passport =
        co_await printer::read_passport(*controller, common->printer_id, common->access.base_url,
                                        common->access.auth, common->access.is_vpn, true);
    co_return printer::to_json(passport);
  } catch (const std::exception& e) {
    co_return std::unexpected(RpcError::custom(
        kPassportCode, "хотэнд записан, но паспорт не перечитан: " + base::chain_text(e)));
  }
}

namespace {

json filament_result(const std::string& printer_id,
                     const printer::filament_systems::PrinterObjectsSnapshot& snapshot) {
  namespace fs = printer::filament_systems;
  // Both stay null for an unrecognised system; a recognised one without status leaves just the
  // state null. Objects and status are passed on either way.
  json system = nullptr, state = nullptr;
  if (auto recognised = fs::read_status(snapshot)) {
    system = fs::to_json(*recognised);
    if (snapshot.status) state = fs::to_json(fs::read_slot_state(*snapshot.status, *recognised));
  }
  return json{{"printer_id", printer_id},
              {"system", std::move(system)},
              {"state", std::move(state)},
              {"objects", snapshot.objects},
              {"status", snapshot.status ? *snapshot.status : json()}};
}

// The failure is tested first; the snapshot is dereferenced only when there is none.
struct Fetched {
  std::optional<printer::filament_systems::PrinterObjectsSnapshot> snapshot;
  std::exception_ptr failure;
};

// Never throws: a failure must end the race at once, not wait for the time limit.
asio::awaitable<Fetched> fetch_snapshot(std::shared_ptr<printer::controller::Controller> controller,
                                        std::string printer_id) {
  Fetched out;
  try {
    // Inside the try because adapter throws for a printer that is not connected, and that too must
    // come back as a failure.
    auto adapter = controller->adapter(printer_id);
    out.snapshot = co_await printer::filament_systems::read_snapshot(adapter);
  } catch (...) {
    out.failure = std::current_exception();
  }
  co_return out;
}

}  // namespace

asio::awaitable<DispatchResult> filament_system(const Call& call) {
  const std::shared_ptr<core::AgentState>& state = call.state;
  json params = call.params;
  auto p = read_params<requests::PrinterIdParam>(std::move(params));
  if (!p) co_return std::unexpected(p.error());
  auto controller = state->printer_controller;
  constexpr int kLimitSeconds = 6;
  asio::steady_timer limit(co_await asio::this_coro::executor,
                           controller->env().clock->real(std::chrono::seconds(kLimitSeconds)));
  // Index 0 is the fetch and 1 the timer. The operator cancels the loser and waits for it to end,
  // so no fetch is left running after a timeout.
  auto got = co_await (fetch_snapshot(controller, p->printer_id) || limit.async_wait(kTuple));
  if (got.index() == 1) {
    co_return std::unexpected(RpcError::internal(
        fmt::format("filament system unavailable: operation timed out after {} s", kLimitSeconds)));
  }
  auto fetched = std::get<0>(std::move(got));
  if (fetched.failure) {
    co_return std::unexpected(
        RpcError::internal("filament system unavailable: " + base::chain_text(fetched.failure)));
  }
  co_return filament_result(p->printer_id, *fetched.snapshot);
}

namespace {

constexpr auto kMethods = std::to_array<Method>({
    {{"agent.printer.passport"}, passport},
    {{"agent.printer.set_tool_hotend"}, set_tool_hotend},
    {{"agent.printer.filament_system"}, filament_system},
});

}  // namespace

const MethodTable& table() {
  // Static storage keeps the returned reference valid for the whole run.
  static constexpr MethodTable kTable{.methods = kMethods};
  return kTable;
}

}  // namespace dispatch::printers::printer_device
