#include "dispatch/printing/print_confirm.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async.hpp"
#include "base/error.hpp"
#include "base/spawn.hpp"
#include "base/utf8.hpp"
#include "core/window_requests.hpp"
#include "dispatch/caller_file_pool.hpp"
#include "dispatch/method.hpp"
#include "dispatch/printer_records.hpp"
#include "dispatch/printing/print_submit.hpp"
#include "dispatch/printing/print_submit_footer.hpp"
#include "dispatch/printing/print_submit_nozzles.hpp"
#include "dispatch/result_mapping.hpp"
#include "dispatch/slice_params.hpp"
#include "printer/controller.hpp"
#include "requests/member_checks.hpp"
#include "requests/member_params.hpp"
#include "requests/print_params.hpp"

namespace dispatch::printing::print_confirm {
namespace {

namespace asio = boost::asio;
namespace fs = printer::filament_systems;
using nlohmann::json;

constexpr auto kStateQueryLimit = std::chrono::seconds(20);
constexpr auto kDefaultWait = std::chrono::seconds(120);
constexpr auto kLongestWait = std::chrono::seconds(600);

core::ErrorInfo problem(std::string code, std::string message) {
  return core::ErrorInfo{std::move(code), std::move(message)};
}

std::string tool_label(std::uint32_t tool) { return "T" + std::to_string(tool); }

// The state query's outcome as a value, so the race with the time limit needs no exception.
struct StateOutcome {
  std::optional<fs::PrinterObjectsSnapshot> snapshot;
  PrintState state = PrintState::Unknown;
  std::string error;
};

asio::awaitable<StateOutcome> query_print_state(std::shared_ptr<core::AgentState> state,
                                                std::string printer_id) {
  StateOutcome out;
  try {
    auto adapter = state->printer_controller->adapter(printer_id);
    out.snapshot = co_await fs::read_snapshot(adapter);
    json objects =
        co_await fs::read_objects(adapter, "/printer/objects/query?print_stats&idle_timeout");
    out.state = print_state_of(objects);
  } catch (const std::exception& e) {
    out.snapshot.reset();
    out.error = base::chain_text(e);
  }
  co_return out;
}

// The first or second preflight of a confirmation; an unreadable G-code fails the call.
asio::awaitable<std::expected<core::Preflight, server::RpcError>> handle_request_confirm(
    std::shared_ptr<core::AgentState> state, std::string printer_id,
    print_submit::OpenedGcode gcode, std::optional<profile::store::SlicePresetOverride> presets) {
  using namespace asio::experimental::awaitable_operators;
  // The summary and the footer's nozzles come from one read of the footer window; a file that
  // cannot be read fails the call with its path and the system's reason.
  if (!gcode.file) co_return std::unexpected(std::move(*gcode.open_error));
  auto read = [file = gcode.file] { return read_gcode_footer_window(*file); };
  auto window = co_await read_caller_file_on_pool(*state->runtime, std::move(read));
  if (!window) co_return std::unexpected(std::move(window.error()));
  GcodeSummary summary;
  summary.filament_types = gcode_filament_types(*window);
  summary.used_tools = gcode_used_tools(*window);
  asio::steady_timer timer(co_await asio::this_coro::executor, kStateQueryLimit);
  auto raced =
      co_await (query_print_state(state, printer_id) || timer.async_wait(asio::use_awaitable));
  if (raced.index() == 1) co_return spool_query_error_text("принтер не ответил вовремя");
  StateOutcome outcome = std::get<0>(std::move(raced));
  if (!outcome.snapshot) co_return spool_query_error_text(outcome.error);

  std::optional<fs::FilamentSystemStatus> system = fs::read_status(*outcome.snapshot);
  fs::FilamentSlotsState slots;
  if (system && outcome.snapshot->status) {
    slots = fs::read_slot_state(*outcome.snapshot->status, *system);
  } else {
    system.reset();
  }
  core::Preflight preflight = build_preflight(outcome.state, summary, system, slots);

  std::optional<std::string> nozzles = co_await check_nozzles_before_print(
      state, printer_id, gcode_footer_nozzles(*window), std::move(presets));
  if (nozzles) preflight.problems.push_back(problem("nozzle_mismatch", *nozzles));
  co_return preflight;
}

std::string file_name_of(const requests::ConfirmParams& p) {
  if (p.remote_name) return *p.remote_name;
  std::string last = std::filesystem::path(p.gcode_path).filename().string();
  return last.empty() ? "upload.gcode" : last;
}

std::chrono::milliseconds wait_limit(const std::optional<std::uint64_t>& wait_ms) {
  if (!wait_ms) return kDefaultWait;
  const auto longest = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(kLongestWait).count());
  return std::chrono::milliseconds(std::min(*wait_ms, longest));
}

// The agent's own submission, in a task of its own: no caller, so the refusal of assistant
// clients does not apply. Once the person has accepted, the print is theirs: the task runs to its
// end even when the asking caller goes away while it uploads, rather than leaving a half-sent
// file and a job cut short.
asio::awaitable<server::DispatchResult> submit_confirmed(std::shared_ptr<core::AgentState> state,
                                                         const requests::ConfirmParams& p,
                                                         print_submit::OpenedGcode gcode) {
  using Outcome = base::async::OneShot<server::DispatchResult>;
  auto here = co_await asio::this_coro::executor;
  base::TaskExecutor where = asio::make_strand(state->runtime->io());
  auto [tx, rx] = Outcome::make(here);
  auto sender = std::make_shared<Outcome::Sender>(std::move(tx));
  base::spawn(where,
              print_submit::submit(state, std::nullopt, requests::confirmed_submit_params(p),
                                   std::move(gcode)),
              [sender](std::exception_ptr failure, print_submit::Submitted job) {
                server::DispatchResult result;
                if (failure) {
                  result = std::unexpected(server::RpcError::internal(base::chain_text(failure)));
                } else if (!job) {
                  result = std::unexpected(std::move(job.error()));
                } else {
                  result = jobs::to_json(*job);
                }
                sender->send(std::move(result));
              });
  std::optional<server::DispatchResult> got = co_await rx.receive();
  if (!got) co_return std::unexpected(server::RpcError::internal("the submission task ended"));
  co_return std::move(*got);
}

}  // namespace

PrintState print_state_of(const json& query_result) {
  const json* status = nullptr;
  if (auto r = query_result.find("result"); r != query_result.end() && r->is_object()) {
    if (auto s = r->find("status"); s != r->end() && s->is_object()) status = &*s;
  }
  auto text_at = [&](const char* object) -> std::optional<std::string> {
    if (!status) return std::nullopt;
    auto o = status->find(object);
    if (o == status->end() || !o->is_object()) return std::nullopt;
    auto st = o->find("state");
    if (st == o->end() || !st->is_string()) return std::nullopt;
    return st->get<std::string>();
  };
  PrintState state = PrintState::Unknown;
  if (auto s = text_at("print_stats")) {
    if (*s == "ready" || *s == "standby" || *s == "complete")
      state = PrintState::Idle;
    else if (*s == "printing")
      state = PrintState::Printing;
    else if (*s == "paused")
      state = PrintState::Paused;
    else if (*s == "error" || *s == "cancelled")
      state = PrintState::Error;
  }
  // An idle printer running G-code of its own (a macro) is busy all the same.
  if (state == PrintState::Idle &&
      text_at("idle_timeout") == std::optional<std::string>("Printing")) {
    state = PrintState::Printing;
  }
  return state;
}

core::Preflight build_preflight(PrintState state, const GcodeSummary& summary,
                                const std::optional<fs::FilamentSystemStatus>& system,
                                const fs::FilamentSlotsState& slots) {
  core::Preflight out;
  auto& problems = out.problems;
  auto& warnings = out.warnings;
  auto& tools = out.tools;
  switch (state) {
    case PrintState::Idle: break;
    case PrintState::Printing:
      problems.push_back(problem("printer_busy", "принтер занят: идёт печать или макрос"));
      break;
    case PrintState::Paused: problems.push_back(problem("printer_busy", "печать на паузе")); break;
    case PrintState::Error:
      problems.push_back(problem("printer_error", "принтер в ошибке или печать отменена"));
      break;
    case PrintState::Unknown:
      problems.push_back(
          problem("printer_status_unknown", "принтер ещё не сообщил своё состояние"));
      break;
  }
  if (summary.used_tools.empty()) {
    problems.push_back(
        problem("gcode_without_summary", "в файле нет сводки материалов: сверять нечего"));
  }
  auto gcode_type = [&](std::uint32_t tool) -> std::optional<std::string> {
    if (tool < summary.filament_types.size()) return summary.filament_types[tool];
    return std::nullopt;
  };
  if (!system) {
    warnings.push_back("у принтера нет системы подачи: пруток не сверен");
    for (std::uint32_t tool : summary.used_tools) {
      tools.push_back(core::PreflightTool{tool, gcode_type(tool), std::nullopt, std::nullopt});
    }
    return out;
  }
  if (system->kind == fs::FilamentSystemKind::Tessivar) {
    problems.push_back(problem("vexmoor_needs_window",
                               system->label +
                                   ": привязки вексмура собирает окно при нарезке, такую печать "
                                   "отправляют оттуда"));
    return out;
  }
  if (slots.connected == std::optional<bool>(false)) {
    problems.push_back(problem("feeder_offline", "коробка выключена или не на связи"));
  }
  if (slots.changing == std::optional<bool>(true)) {
    problems.push_back(problem("feeder_busy", "коробка сейчас меняет материал"));
  }
  for (std::uint32_t tool : summary.used_tools) {
    const std::string t = tool_label(tool);
    core::PreflightTool line{tool, gcode_type(tool), std::nullopt, std::nullopt};
    if (!system->tool_numbers_by_slot) {
      problems.push_back(
          problem("tool_map_unknown", t + ": машина не сказала, какой слот за него отвечает"));
      tools.push_back(line);
      continue;
    }
    // The map is ordered by slot name, so the first match is the byte-order first.
    std::optional<std::string> slot;
    for (const auto& [name, number] : *system->tool_numbers_by_slot) {
      if (number == tool) {
        slot = name;
        break;
      }
    }
    if (!slot) {
      problems.push_back(problem("tool_not_assigned", t + ": на машине за ним не закреплён слот"));
      tools.push_back(line);
      continue;
    }
    const fs::FilamentSystemSlot* held = nullptr;
    if (auto it = slots.slots.find(*slot); it != slots.slots.end()) held = &it->second;
    if (held && held->presence == fs::SlotPresence::Empty) {
      problems.push_back(problem("slot_empty", t + ": в " + *slot + " нет прутка"));
    } else if (!held || held->presence == fs::SlotPresence::Unknown) {
      warnings.push_back(t + ": машина не сказала, есть ли пруток в " + *slot);
    }
    std::optional<std::string> material_type = held ? held->material_type : std::nullopt;
    if (!material_type) {
      warnings.push_back(t + ": у " + *slot + " не записан материал, пруток не сверен");
    } else if (auto wanted = gcode_type(tool);
               wanted && !base::ascii_iequals(*material_type, *wanted)) {
      problems.push_back(problem("material_mismatch", t + ": в файле " + *wanted + ", в " + *slot +
                                                          " записан " + *material_type));
    }
    line.machine_slot = *slot;
    if (held) line.machine_material = material_type ? material_type : held->material;
    tools.push_back(std::move(line));
  }
  return out;
}

core::Preflight spool_query_error_text(const std::string& cause) {
  core::Preflight out;
  out.problems.push_back(
      problem("machine_unreadable", "не удалось спросить принтер о катушках: " + cause));
  return out;
}

asio::awaitable<server::DispatchResult> request_confirm(const Call& call) {
  const std::shared_ptr<core::AgentState>& state = call.state;
  json params = call.params;
  // The selection the file was sliced with, for the nozzle check; read before the rest.
  std::optional<profile::store::SlicePresetOverride> presets;
  const auto selected = read_members<requests::ConfirmPresetsParams>(params);
  auto given = requests::optional(selected.presets, [](const requests::Lack& lack) {
    if (requests::past_its_bound(lack)) {
      return server::RpcError::invalid_params("presets: " + lack.reader.message);
    }
    return server::RpcError::invalid_params("presets must be an object");
  });
  if (!given) co_return std::unexpected(std::move(given.error()));
  if (*given) {
    auto selection = slice_params::read_presets(selected.presets);
    if (!selection) co_return std::unexpected(selection.error());
    presets = std::move(*selection);
  }
  auto read = read_params<requests::ConfirmParams>(std::move(params));
  if (!read) co_return std::unexpected(read.error());
  const requests::ConfirmParams p = std::move(*read);
  // Refused before a person is asked, not after the confirmed upload.
  if (p.remote_name) {
    if (auto refused = print_submit::remote_name_refusal(*p.remote_name)) {
      co_return std::unexpected(server::RpcError::invalid_params(*refused));
    }
  }
  if (auto refused = print_submit::preset_ids_refusal(p.preset_ids)) {
    co_return std::unexpected(server::RpcError::invalid_params(*refused));
  }
  // Opened once: both preflights and the confirmed upload read this descriptor, so what the
  // person confirms is what is sent, and one of the agent's own files is refused before any
  // window is asked.
  auto opened = co_await print_submit::open_gcode(*state, p.gcode_path);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  const print_submit::OpenedGcode gcode = std::move(*opened);
  auto name = printer_name(*state, p.printer_id);
  if (!name) co_return std::unexpected(name.error());
  const std::string file_name = file_name_of(p);

  auto first = co_await handle_request_confirm(state, p.printer_id, gcode, presets);
  if (!first) co_return std::unexpected(first.error());
  const core::Preflight preflight = std::move(*first);
  if (!preflight.problems.empty()) {
    co_return json{{"status", "refused"}, {"preflight", core::to_value(preflight)}};
  }
  auto& window = *state->window_requests;
  if (!window.window_open()) {
    co_return json{{"status", "no_window"}, {"preflight", core::to_value(preflight)}};
  }

  // Named, not a temporary inside the co_await (a compiler fault destroys those twice).
  std::function<core::WindowEvent(const std::string&)> make_event =
      [&](const std::string& request_id) {
        return core::WindowEvent{core::window_event::PrintConfirm{
            request_id, p.printer_id, *name, file_name, p.parts, p.start, preflight}};
      };
  std::optional<json> answer = co_await window.ask(make_event, wait_limit(p.wait_ms));
  if (!answer) co_return json{{"status", "expired"}};
  const bool accepted = answer->is_object() && answer->contains("accepted") &&
                        (*answer)["accepted"].is_boolean() && (*answer)["accepted"].get<bool>();
  if (!accepted) co_return json{{"status", "declined"}};

  auto second = co_await handle_request_confirm(state, p.printer_id, gcode, presets);
  if (!second) co_return std::unexpected(second.error());
  if (!second->problems.empty()) {
    co_return json{{"status", "refused"}, {"preflight", core::to_value(*second)}};
  }
  server::DispatchResult submitted = co_await submit_confirmed(state, p, gcode);
  if (!submitted) co_return std::unexpected(submitted.error());
  co_return json{{"status", "submitted"}, {"start", p.start}, {"job", std::move(*submitted)}};
}

namespace {

constexpr auto kMethods = std::to_array<Method>({
    {{"agent.print.request_confirm", kEndsWithConnection | kWaitsForPerson}, request_confirm},
});

}  // namespace

const MethodTable& table() {
  static constexpr MethodTable kTable{.methods = kMethods};
  return kTable;
}

}  // namespace dispatch::printing::print_confirm
