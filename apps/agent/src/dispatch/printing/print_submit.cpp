#include "dispatch/printing/print_submit.hpp"

#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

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
#include "dispatch/printing/print_job.hpp"
#include "dispatch/printing/print_submit_footer.hpp"
#include "dispatch/printing/print_submit_nozzles.hpp"
#include "dispatch/printing/print_submit_serial.hpp"
#include "dispatch/printing/print_submit_slice.hpp"
#include "dispatch/printing/vexmoor_preflight.hpp"
#include "dispatch/result_mapping.hpp"
#include "platform/temp_dir.hpp"
#include "print_jobs/events.hpp"
#include "printer/controller.hpp"
#include "printer/filament_systems/filament_systems.hpp"
#include "printer/moonraker.hpp"
#include "requests/print_params.hpp"

namespace dispatch::printing::print_submit {

using ::print_jobs::announce_job_state;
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

// The Vexmoor bindings against the filament system of the printer `adapter` reaches; the
// refusal, if any.
asio::awaitable<std::optional<RpcError>> check_vexmoor(
    printer::moonraker::MoonrakerAdapter adapter,
    const std::vector<requests::VexmoorBinding>& bindings) {
  fs::PrinterObjectsSnapshot snapshot;
  try {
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

std::optional<std::string> remote_name_refusal(std::string_view name) {
  // The printer keeps the file under this name in its own folder: a folder part or a folder's
  // name would place it elsewhere, and a control character or a name past the file system's
  // limit fails there, after the upload.
  if (name.find_first_of("/\\") != std::string_view::npos) {
    return "remote_name must be a file name, without a folder part";
  }
  if (name == "." || name == "..")
    return "remote_name must be a file name, not " + std::string(name);
  std::size_t i = 0;
  while (i < name.size()) {
    const char32_t cp = base::next_code_point(name, i);
    if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f)) {
      return "remote_name must not hold a control character";
    }
  }
  if (name.size() > kMaxRemoteNameBytes) {
    return fmt::format("remote_name is longer than {} bytes", kMaxRemoteNameBytes);
  }
  return std::nullopt;
}

std::optional<std::string> preset_ids_refusal(const std::vector<std::string>& ids) {
  // Each id is listed back with the job for as long as it is kept.
  for (const auto& id : ids) {
    if (id.size() > requests::kMaxPresetIdBytes) {
      return fmt::format("preset_ids: an id is at most {} bytes", requests::kMaxPresetIdBytes);
    }
  }
  return std::nullopt;
}

asio::awaitable<std::expected<OpenedGcode, RpcError>> open_gcode(core::AgentState& state,
                                                                 std::string path) {
  if (auto refused = refuse_unusable_path("gcode_path", path)) co_return std::unexpected(*refused);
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

namespace {

// The steps of a submission, in the order submit takes them; each answers its refusal as the
// call's error. Nothing is recorded before record_job.
using Step = std::expected<void, RpcError>;

// The G-code a submission prints, as the checks read it and the job sends it.
struct LocalGcode {
  std::string path;                              // the caller's path, or the inline file's
  std::shared_ptr<const base::CallerFile> file;  // open: every later read goes through it
  std::shared_ptr<platform::TempFolder> temp;    // the private folder of inline contents
};

// An assistant never prints by itself: a person confirms through agent.print.request_confirm.
Step refuse_assistant(const std::optional<server::CallContext>& context) {
  if (context && context->client_kind == core::ClientKind::Mcp) {
    return std::unexpected(RpcError::invalid_params(std::string(kAiRefusal)));
  }
  return {};
}

// The params name a G-code by path or by contents; without either there is nothing to print,
// and no job that could never move.
Step check_gcode_named(const requests::PrintSubmitParams& p) {
  if (!p.gcode_path && !p.gcode_contents) {
    return std::unexpected(RpcError::invalid_params("gcode_path or gcode_contents is required"));
  }
  // With both, one of them would be dropped without a word.
  if (p.gcode_path && p.gcode_contents) {
    return std::unexpected(
        RpcError::invalid_params("gcode_path and gcode_contents exclude each other"));
  }
  if (p.gcode_contents && p.gcode_contents->empty()) {
    return std::unexpected(RpcError::invalid_params("gcode_contents is empty"));
  }
  if (p.remote_name) {
    if (auto refused = remote_name_refusal(*p.remote_name)) {
      return std::unexpected(RpcError::invalid_params(*refused));
    }
  }
  if (auto refused = preset_ids_refusal(p.preset_ids)) {
    return std::unexpected(RpcError::invalid_params(*refused));
  }
  return {};
}

// The file `gcode_path` names, opened once: the one the caller opened already, or opened here;
// none for inline contents. A file that did not open is answered where it is first read, after
// the printer's checks.
asio::awaitable<std::expected<std::optional<OpenedGcode>, RpcError>> open_named_gcode(
    core::AgentState& state, const requests::PrintSubmitParams& p,
    std::optional<OpenedGcode> gcode) {
  using Outcome = std::expected<std::optional<OpenedGcode>, RpcError>;
  if (!p.gcode_path) co_return Outcome();
  if (gcode) co_return Outcome(std::move(gcode));
  auto opened = co_await open_gcode(state, *p.gcode_path);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  co_return Outcome(std::move(*opened));
}

// The experience snapshot, when one is given, is one the job can store.
Step check_experience(const requests::PrintSubmitParams& p) {
  if (!p.experience_snapshot) return {};
  try {
    print_experience::validate_snapshot(*p.experience_snapshot);
  } catch (const std::exception& e) {
    return std::unexpected(RpcError::invalid_params(internal_error(e).detail()));
  }
  return {};
}

// The printer is connected and, with Vexmoor bindings, its filament system agrees with them.
// This is the submission's one ask of the controller: the connection found serves every check
// of the printer that follows, with nothing awaited in between.
asio::awaitable<std::expected<printer::moonraker::MoonrakerAdapter, RpcError>> check_printer(
    core::AgentState& state, const requests::PrintSubmitParams& p) {
  using Outcome = std::expected<printer::moonraker::MoonrakerAdapter, RpcError>;
  std::optional<printer::moonraker::MoonrakerAdapter> adapter;
  try {
    adapter = state.printer_controller->adapter(p.printer_id);
  } catch (const base::Error&) {
    // Not registered with the controller: the refusal below.
  }
  if (!adapter) {
    co_return std::unexpected(RpcError::internal("printer " + base::excerpt(p.printer_id) +
                                                 " is not connected; connect it first"));
  }
  if (p.vexmoor_bindings.empty()) co_return Outcome(std::move(*adapter));
  auto refusal = co_await check_vexmoor(*adapter, p.vexmoor_bindings);
  if (refusal) co_return std::unexpected(std::move(*refusal));
  co_return Outcome(std::move(*adapter));
}

// The caller's file's head and footer window, read on the blocking pool; one that did not open
// or cannot be read is refused here, before a job exists. Inline contents have none.
asio::awaitable<std::expected<GcodeEnds, RpcError>> read_gcode_ends(
    core::AgentState& state, const std::optional<OpenedGcode>& gcode) {
  using Outcome = std::expected<GcodeEnds, RpcError>;
  if (!gcode) co_return Outcome();
  if (!gcode->file) co_return std::unexpected(*gcode->open_error);
  auto read = [file = gcode->file] {
    return GcodeEnds{file->read_head(4096), read_gcode_footer_window(*file)};
  };
  Outcome got = co_await read_caller_file_on_pool(*state.runtime, std::move(read));
  co_return got;
}

// A placeholder slice of the daemon is never printed, by path or by contents.
Step refuse_placeholder(const requests::PrintSubmitParams& p, const GcodeEnds& ends) {
  if (p.gcode_path && has_stub_marker(ends.head)) {
    return std::unexpected(
        RpcError::invalid_params(base::excerpt(*p.gcode_path) + ": " + std::string(kStubText)));
  }
  if (p.gcode_contents && has_stub_marker(std::string_view(*p.gcode_contents).substr(0, 4096))) {
    return std::unexpected(RpcError::invalid_params(std::string(kStubText)));
  }
  return {};
}

// The footer's nozzles against the printer's tool heads (the maker's printers only); a file the
// agent's own slicing made is checked against the presets it was sliced with.
asio::awaitable<Step> check_footer_nozzles(std::shared_ptr<core::AgentState> state,
                                           const requests::PrintSubmitParams& p,
                                           const GcodeEnds& ends,
                                           printer::moonraker::MoonrakerAdapter adapter) {
  std::vector<double> footer;
  if (p.gcode_path) {
    footer = gcode_footer_nozzles(ends.footer);
  } else if (p.gcode_contents) {
    footer = read_gcode_footer_nozzles(*p.gcode_contents);
  }
  std::optional<profile::store::SlicePresetOverride> sliced_with;
  if (p.gcode_path) sliced_with = slice_record_for(*state, *p.gcode_path);
  auto mismatch =
      co_await check_nozzles_before_print(std::move(state), p.printer_id, std::move(footer),
                                          std::move(sliced_with), std::move(adapter));
  if (mismatch) co_return std::unexpected(RpcError::custom(kNozzleMismatchCode, *mismatch));
  co_return Step();
}

// The local file: the given path, or the contents in a fresh private folder of their own.
std::expected<LocalGcode, RpcError> stage_local_gcode(const requests::PrintSubmitParams& p,
                                                      const std::optional<OpenedGcode>& gcode) {
  LocalGcode out;
  if (p.gcode_path) {
    out.path = *p.gcode_path;
    out.file = gcode->file;
    return out;
  }
  std::string name = p.remote_name ? sanitize_remote_name(*p.remote_name) : std::string();
  if (name.empty()) name = "upload-" + base::new_ulid() + ".gcode";
  try {
    out.temp = std::make_shared<platform::TempFolder>(platform::TempFolder::create());
    out.path = out.temp->write_new_file(name, *p.gcode_contents).string();
    out.file = std::make_shared<const base::CallerFile>(base::CallerFile::open(out.path));
  } catch (const std::exception& e) {
    return std::unexpected(internal_error(e));
  }
  return out;
}

// The name on the printer: the caller's, else the local file's when it is UTF-8.
std::string remote_name_for(const requests::PrintSubmitParams& p, const std::string& local_path) {
  if (p.remote_name) return *p.remote_name;
  auto file_name = std::filesystem::path(local_path).filename().string();
  return !file_name.empty() && base::is_valid_utf8(file_name) ? file_name : "upload.gcode";
}

// The job's row, `queued`, with its experience snapshot, in one transaction.
std::expected<jobs::PrintJobRecord, RpcError> record_job(core::AgentState& state,
                                                         const requests::PrintSubmitParams& p) {
  try {
    auto conn = state.db->lock();
    db::Transaction tx(*conn, db::Transaction::Mode::Immediate);
    auto job = jobs::insert_job(*conn, p.printer_id, p.project_hash, p.preset_ids);
    if (p.experience_snapshot)
      print_experience::record_snapshot(*conn, job.id, *p.experience_snapshot);
    tx.commit();
    return job;
  } catch (const std::exception& e) {
    return std::unexpected(internal_error(e));
  }
}

// A serial print's job joins its run; on a refusal the job is already `canceled`.
asio::awaitable<Step> join_serial_run(
    std::shared_ptr<core::AgentState> state, const jobs::PrintJobRecord& job,
    const std::optional<::traceability::PassportSnapshot>& serial) {
  if (!serial) co_return Step();
  auto refused = co_await register_serial_print(std::move(state), job.id, job.printer_id, *serial);
  if (refused) co_return std::unexpected(std::move(*refused));
  co_return Step();
}

// Tells the windows the job is queued and starts its task, which sends the private snapshot of
// a serial print in place of the local file.
void start_job(std::shared_ptr<core::AgentState> state, const jobs::PrintJobRecord& job,
               const requests::PrintSubmitParams& p, LocalGcode local,
               const std::optional<::traceability::PassportSnapshot>& serial) {
  announce_job_state(*state, job.id, job.printer_id, jobs::JobState::Queued, std::nullopt);
  std::string remote_name = remote_name_for(p, local.path);
  SubmitJob submit_job{job.id,
                       job.printer_id,
                       std::move(local.path),
                       std::move(local.file),
                       std::move(remote_name),
                       p.start,
                       std::move(local.temp)};
  if (serial) {
    submit_job.gcode_path = serial->path().string();
    submit_job.file = serial->file;
    submit_job.passport_copy = serial->copy;
  }
  spawn_print_submit_job(std::move(state), std::move(submit_job));
}

}  // namespace

asio::awaitable<Submitted> submit(std::shared_ptr<core::AgentState> state,
                                  std::optional<server::CallContext> context,
                                  requests::PrintSubmitParams params,
                                  std::optional<OpenedGcode> gcode) {
  if (auto refused = refuse_assistant(context); !refused) {
    co_return std::unexpected(std::move(refused.error()));
  }
  if (auto named = check_gcode_named(params); !named) {
    co_return std::unexpected(std::move(named.error()));
  }
  const requests::PrintSubmitParams p = std::move(params);
  auto opened = co_await open_named_gcode(*state, p, std::move(gcode));
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  if (auto checked = check_experience(p); !checked) {
    co_return std::unexpected(std::move(checked.error()));
  }
  auto printer = co_await check_printer(*state, p);
  if (!printer) co_return std::unexpected(std::move(printer.error()));
  auto ends = co_await read_gcode_ends(*state, *opened);
  if (!ends) co_return std::unexpected(std::move(ends.error()));
  if (auto refused = refuse_placeholder(p, *ends); !refused) {
    co_return std::unexpected(std::move(refused.error()));
  }
  auto nozzles = co_await check_footer_nozzles(state, p, *ends, std::move(*printer));
  if (!nozzles) co_return std::unexpected(std::move(nozzles.error()));
  auto local = stage_local_gcode(p, *opened);
  if (!local) co_return std::unexpected(std::move(local.error()));
  // A file with a run marker, or any file sent for a named run, is a serial print: what goes to
  // the printer is a private snapshot whose digest the production journal is told.
  auto serial = co_await prepare_serial_print(*state, local->file, p.traceability_run_id);
  if (!serial) co_return std::unexpected(std::move(serial.error()));
  if (*serial) {
    if (auto refused = refuse_printed_run(*state, **serial)) {
      co_return std::unexpected(std::move(*refused));
    }
  }
  auto job = record_job(*state, p);
  if (!job) co_return std::unexpected(std::move(job.error()));
  auto joined = co_await join_serial_run(state, *job, *serial);
  if (!joined) co_return std::unexpected(std::move(joined.error()));
  start_job(state, *job, p, std::move(*local), *serial);
  co_return Submitted(std::move(*job));
}

namespace {

// A call through the router always has its caller's context. An assistant is refused before
// its params are read, as for the agent's own submissions.
asio::awaitable<DispatchResult> submit_call(const Call& call) {
  if (auto refused = refuse_assistant(call.context); !refused) {
    co_return std::unexpected(std::move(refused.error()));
  }
  auto read = read_params<requests::PrintSubmitParams>(call.params);
  if (!read) co_return std::unexpected(std::move(read.error()));
  Submitted job = co_await submit(call.state, call.context, std::move(*read));
  if (!job) co_return std::unexpected(std::move(job.error()));
  co_return jobs::to_json(*job);
}

constexpr auto kMethods = std::to_array<Method>({{{"agent.print.submit"}, submit_call}});

}  // namespace

const MethodTable& table() {
  static constexpr MethodTable kTable{.methods = kMethods};
  return kTable;
}

}  // namespace dispatch::printing::print_submit
