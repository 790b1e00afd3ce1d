#include "dispatch/printing/print_submit.hpp"

#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/ascii.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "base/ulid.hpp"
#include "base/utf8.hpp"
#include "core/db.hpp"
#include "core/jobs.hpp"
#include "core/print_experience.hpp"
#include "dispatch/caller_file_pool.hpp"
#include "dispatch/caller_files.hpp"
#include "dispatch/method.hpp"
#include "dispatch/printing/job_events.hpp"
#include "dispatch/printing/print_job.hpp"
#include "dispatch/printing/print_submit_footer.hpp"
#include "dispatch/printing/print_submit_nozzles.hpp"
#include "dispatch/printing/print_submit_serial.hpp"
#include "dispatch/printing/print_submit_slice.hpp"
#include "dispatch/printing/vexmoor_preflight.hpp"
#include "dispatch/result_mapping.hpp"
#include "platform/temp_dir.hpp"
#include "printer/controller.hpp"
#include "printer/filament_systems/filament_systems.hpp"
#include "printer/moonraker.hpp"
#include "requests/print_params.hpp"

namespace dispatch::printing::print_submit {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
namespace fs = printer::filament_systems;

constexpr std::string_view kAiRefusal =
    "ИИ отправляет файл только через agent.print.request_confirm: подтверждает человек";
constexpr std::string_view kStubText =
    "это не срез, а прямоугольная заглушка демона (; backend: stub) — печатать её нельзя; "
    "обновите Vantrel Ruridu и нарежьте заново";
constexpr std::string_view kVexmoorLate =
    "Печать не отправлена: принтер не успел подтвердить загрузку вексмура. Проверьте соединение "
    "и повторите отправку";
constexpr auto kPreflightLimit = std::chrono::seconds(3);

// What the checks before a submission read of the caller's file: its first 4096 bytes and its
// footer window, from one open.
struct GcodeEnds {
  std::string head;
  std::string footer;
};

// The read's outcome as a value: the time-limit race waits for the first success, so a failure
// must not be an exception there.
struct SnapshotOutcome {
  std::optional<fs::PrinterObjectsSnapshot> snapshot;
  std::string error;
};

asio::awaitable<SnapshotOutcome> read_snapshot_outcome(
    printer::moonraker::MoonrakerAdapter adapter) {
  SnapshotOutcome out;
  try {
    out.snapshot = co_await fs::read_snapshot(adapter);
  } catch (const std::exception& e) {
    out.error = base::chain_text(e);
  }
  co_return out;
}

// The Vexmoor bindings against the printer's filament system; the refusal, if any.
asio::awaitable<std::optional<RpcError>> check_vexmoor(
    core::AgentState& state, const std::string& printer_id,
    const std::vector<requests::VexmoorBinding>& bindings) {
  fs::PrinterObjectsSnapshot snapshot;
  try {
    auto adapter = state.printer_controller->adapter(printer_id);
    asio::steady_timer timer(co_await asio::this_coro::executor, kPreflightLimit);
    auto raced = co_await (read_snapshot_outcome(adapter) || timer.async_wait(asio::use_awaitable));
    if (raced.index() == 1) co_return RpcError::internal(std::string(kVexmoorLate));
    auto& outcome = std::get<0>(raced);
    if (!outcome.snapshot) {
      co_return RpcError::internal("vexmoor preflight unavailable: " + outcome.error);
    }
    snapshot = std::move(*outcome.snapshot);
  } catch (const std::exception& e) {
    co_return RpcError::internal("vexmoor preflight unavailable: " + base::chain_text(e));
  }
  if (auto refusal = vexmoor_binding_refusal(fs::read_status(snapshot), bindings)) {
    co_return RpcError::invalid_params(*refusal);
  }
  co_return std::nullopt;
}

}  // namespace

bool has_stub_marker(std::string_view head) {
  std::size_t start = 0;
  for (int line = 0; line < 8 && start <= head.size(); ++line) {
    auto end = head.find('\n', start);
    const std::string_view text = base::trim_ascii(
        head.substr(start, end == std::string_view::npos ? head.npos : end - start));
    if (text == "; backend: stub" || text == "; Vantrel Ruridu FFI G-code") return true;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return false;
}

std::string sanitize_remote_name(std::string_view name) {
  std::string out;
  std::size_t i = 0;
  while (i < name.size()) {
    std::size_t at = i;
    char32_t cp = base::next_code_point(name, i);
    const bool unsafe = cp < 0x20 || (cp >= 0x7f && cp <= 0x9f) ||
                        std::u32string_view(U"\"*/:<>?\\|").find(cp) != std::u32string_view::npos;
    if (unsafe) {
      out.push_back('_');
    } else {
      out.append(name.substr(at, i - at));
    }
  }
  while (!out.empty() && out.front() == '.') out.erase(out.begin());
  while (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

asio::awaitable<std::expected<OpenedGcode, RpcError>> open_gcode(core::AgentState& state,
                                                                 std::string path) {
  if (auto refused = refuse_nul_path("gcode_path", path)) co_return std::unexpected(*refused);
  using Outcome = std::expected<OpenedGcode, RpcError>;
  // A file the agent made itself for inline G-code lives in a temporary folder of its own, never
  // in the data folder, so this refuses only what a caller pointed at the agent's own files.
  auto open = [path = std::move(path), data = state.paths.data_dir]() -> Outcome {
    OpenedGcode out;
    try {
      auto file = std::make_shared<const base::CallerFile>(base::CallerFile::open(path));
      if (auto refused = refuse_agent_file("gcode_path", *file, data)) {
        return std::unexpected(std::move(*refused));
      }
      out.file = std::move(file);
    } catch (const base::CallerFileError& e) {
      out.open_error = RpcError::invalid_params(e.what());
    }
    return out;
  };
  Outcome outcome = co_await base::run_blocking(*state.runtime, open);
  co_return outcome;
}

asio::awaitable<DispatchResult> submit(std::shared_ptr<core::AgentState> state,
                                       std::optional<server::CallContext> context,
                                       nlohmann::json params, std::optional<OpenedGcode> gcode) {
  if (context && context->client_kind == server::ClientKind::Mcp) {
    co_return std::unexpected(RpcError::invalid_params(std::string(kAiRefusal)));
  }
  auto read = read_params<requests::PrintSubmitParams>(std::move(params));
  if (!read) co_return std::unexpected(read.error());
  auto p = std::move(*read);
  // Without either there is nothing to print: no job that could never move.
  if (!p.gcode_path && !p.gcode_contents) {
    co_return std::unexpected(RpcError::invalid_params("gcode_path or gcode_contents is required"));
  }
  if (p.gcode_path && !gcode) {
    auto opened = co_await open_gcode(*state, *p.gcode_path);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    gcode = std::move(*opened);
  }
  if (p.experience_snapshot) {
    try {
      print_experience::validate_snapshot(*p.experience_snapshot);
    } catch (const std::exception& e) {
      co_return std::unexpected(RpcError::invalid_params(internal_error(e).detail()));
    }
  }
  auto& st = *state;
  if (!st.printer_controller->is_connected(p.printer_id)) {
    co_return std::unexpected(RpcError::internal("printer " + base::excerpt(p.printer_id) +
                                                 " is not connected; connect it first"));
  }
  if (!p.vexmoor_bindings.empty()) {
    auto refusal = co_await check_vexmoor(st, p.printer_id, p.vexmoor_bindings);
    if (refusal) co_return std::unexpected(std::move(*refusal));
  }
  // The caller's file is read on the blocking pool; one that cannot be read is refused here,
  // before a job exists.
  GcodeEnds ends;
  std::shared_ptr<const base::CallerFile> file;
  if (p.gcode_path) {
    if (!gcode->file) co_return std::unexpected(std::move(*gcode->open_error));
    file = gcode->file;
    auto read = [file] {
      return GcodeEnds{file->read_head(4096), read_gcode_footer_window(*file)};
    };
    auto got = co_await read_caller_file_on_pool(*st.runtime, std::move(read));
    if (!got) co_return std::unexpected(std::move(got.error()));
    ends = std::move(*got);
  }
  if (p.gcode_path && has_stub_marker(ends.head)) {
    co_return std::unexpected(
        RpcError::invalid_params(base::excerpt(*p.gcode_path) + ": " + std::string(kStubText)));
  }
  if (p.gcode_contents && has_stub_marker(std::string_view(*p.gcode_contents).substr(0, 4096))) {
    co_return std::unexpected(RpcError::invalid_params(std::string(kStubText)));
  }

  // The footer's nozzles against the printer's tool heads (the maker's printers only).
  std::vector<double> footer;
  if (p.gcode_path) {
    footer = gcode_footer_nozzles(ends.footer);
  } else if (p.gcode_contents) {
    footer = read_gcode_footer_nozzles(*p.gcode_contents);
  }
  // A file the agent's own slicing made is checked against the presets it was sliced with.
  std::optional<profile::store::SlicePresetOverride> sliced_with;
  if (p.gcode_path) sliced_with = slice_record_for(st, *p.gcode_path);
  auto mismatch = co_await check_nozzles_before_print(state, p.printer_id, std::move(footer),
                                                      std::move(sliced_with));
  if (mismatch) co_return std::unexpected(RpcError::custom(kNozzleMismatchCode, *mismatch));

  // The local file: the given path, or the contents in a fresh private folder of their own.
  std::string local_path;
  std::shared_ptr<platform::TempFolder> temp;
  if (p.gcode_path) {
    local_path = *p.gcode_path;
  } else {
    std::string name = p.remote_name ? sanitize_remote_name(*p.remote_name) : std::string();
    if (name.empty()) name = "upload-" + base::new_ulid() + ".gcode";
    try {
      temp = std::make_shared<platform::TempFolder>(platform::TempFolder::create());
      local_path = temp->write_new_file(name, *p.gcode_contents).string();
      file = std::make_shared<const base::CallerFile>(base::CallerFile::open(local_path));
    } catch (const std::exception& e) {
      co_return std::unexpected(internal_error(e));
    }
  }
  // A file with a run marker, or any file sent for a named run, is a serial print: what goes to
  // the printer is a private snapshot whose digest the production journal is told.
  auto serial = co_await prepare_serial_print(st, file, p.traceability_run_id);
  if (!serial) co_return std::unexpected(std::move(serial.error()));

  std::string remote_name;
  if (p.remote_name) {
    remote_name = *p.remote_name;
  } else {
    auto file_name = std::filesystem::path(local_path).filename().string();
    remote_name = !file_name.empty() && base::is_valid_utf8(file_name) ? file_name : "upload.gcode";
  }

  jobs::PrintJobRecord job;
  try {
    auto conn = st.db->lock();
    db::Transaction tx(*conn, db::Transaction::Mode::Immediate);
    job = jobs::insert_job(*conn, p.printer_id, p.project_hash, p.preset_ids);
    if (p.experience_snapshot)
      print_experience::record_snapshot(*conn, job.id, *p.experience_snapshot);
    tx.commit();
  } catch (const std::exception& e) {
    co_return std::unexpected(internal_error(e));
  }
  if (*serial) {
    auto refused = co_await register_serial_print(state, job.id, job.printer_id, **serial);
    if (refused) co_return std::unexpected(std::move(*refused));
  }
  announce_job_state(st, job.id, job.printer_id, jobs::JobState::Queued, std::nullopt);
  SubmitJob submit_job{job.id,      job.printer_id, local_path,     file,
                       remote_name, p.start,        std::move(temp)};
  if (*serial) {
    submit_job.gcode_path = (*serial)->path().string();
    submit_job.file = (*serial)->file;
    submit_job.passport_copy = (*serial)->copy;
  }
  spawn_print_submit_job(state, std::move(submit_job));
  co_return jobs::to_json(job);
}

namespace {

// A call through the router always has its caller's context.
asio::awaitable<DispatchResult> submit_call(const Call& call) {
  DispatchResult result = co_await submit(call.state, call.context, call.params);
  co_return result;
}

constexpr auto kMethods = std::to_array<Method>({{{"agent.print.submit"}, submit_call}});

}  // namespace

const MethodTable& table() {
  static constexpr MethodTable kTable{.methods = kMethods};
  return kTable;
}

}  // namespace dispatch::printing::print_submit
