#include "dispatch/cloud/traceability.hpp"

#include "base/blocking.hpp"
#include "base/caller_files.hpp"
#include "base/log_captures.hpp"
#include "base/runtime.hpp"
#include "base/utf8.hpp"
#include "dispatch/caller_files.hpp"
#include "dispatch/method.hpp"
#include "dispatch/result_mapping.hpp"
#include "dispatch/traceability_rpc.hpp"
#include "nimbusway/client.hpp"
#include "requests/member_checks.hpp"
#include "requests/member_params.hpp"
#include "state/agent_state.hpp"
#include "traceability/evidence.hpp"
#include "traceability/evidence_files.hpp"
#include "traceability/journal.hpp"
#include "traceability/passport.hpp"

namespace dispatch::cloud::traceability {
namespace {

namespace tr = ::traceability;
using server::DispatchResult;
using server::RpcError;
using Value = nlohmann::json;

constexpr std::string_view kArchiveText = "Не удалось сохранить или прочитать архив печати";
constexpr std::size_t kTailLines = 200;
constexpr std::size_t kMaxPartNameChars = 200;

// What every method of the family is handed, prepared once per call.
struct TraceContext {
  std::shared_ptr<core::AgentState> state;
  std::filesystem::path root;
  std::string tail;
  std::shared_ptr<base::LogCaptures> captures;
  const nimbusway::NimbusWayClient* client = nullptr;
};

// A refusal of the family: InvalidParams with a fixed text, whatever the member lacked.
auto refusal(std::string text) {
  return [text = std::move(text)](const requests::Lack&) { return RpcError::invalid_params(text); };
}

// The capture a preparation ends: none when the request names none; a capture_id that is no
// UUID text is refused.
std::expected<std::optional<record::Uuid>, RpcError> capture_of(
    const requests::PrepareRunParams& p) {
  if (!p.capture_id.present) return std::nullopt;
  constexpr const char* kText = "capture_id must be a UUID";
  auto id = requests::uuid(
      p.capture_id, refusal(kText),
      [&](const std::string&, const std::string&) { return RpcError::invalid_params(kText); });
  if (!id) return std::unexpected(id.error());
  return *id;
}

// File work on the blocking pool: its value or its failure's text, or nothing when the blocking
// task itself was lost.
template <class F>
auto on_pool(base::Runtime& runtime, F body)
    -> boost::asio::awaitable<std::optional<std::expected<std::invoke_result_t<F&>, std::string>>> {
  using Outcome = std::expected<std::invoke_result_t<F&>, std::string>;
  auto work = [body = std::move(body)]() mutable -> Outcome {
    try {
      return body();
    } catch (const std::exception& e) {
      return std::unexpected(std::string(e.what()));
    }
  };
  std::optional<Outcome> out;
  try {
    out = co_await base::run_blocking(runtime, work);
  } catch (const std::exception&) {
    out.reset();
  }
  co_return out;
}

boost::asio::awaitable<DispatchResult> journal(const TraceContext& ctx, std::string method,
                                               std::string path, std::optional<Value> body) {
  auto reply =
      co_await tr::journal_request(ctx.client, std::move(method), std::move(path), std::move(body));
  if (!reply) co_return std::unexpected(from_traceability_error(reply.error()));
  co_return std::move(*reply);
}

// A caller's path and the parameter that named it.
struct NamedPath {
  std::string name;
  std::string path;
};

// Opens the caller's files among `paths` once and judges the open files: one that is not a
// regular file (a FIFO, a device, a folder), holds a NUL, or is one of the agent's own files (by
// whatever name, link or mount point it was reached) is refused before any work. One that does
// not open keeps why, and the method fails at that entry in its own words: its name is never
// opened later, when it may lead to another file.
boost::asio::awaitable<std::expected<tr::OpenedFiles, RpcError>> open_caller_files(
    const TraceContext& ctx, std::vector<NamedPath> paths) {
  using Outcome = std::expected<tr::OpenedFiles, RpcError>;
  auto body = [paths = std::move(paths), data = ctx.state->paths.data_dir,
               runtime = ctx.state->runtime]() -> Outcome {
    tr::OpenedFiles opened;
    // The data folder is learned once for all the call's files, and not at all for none.
    std::optional<base::OwnFiles> own;
    for (const auto& [name, path] : paths) {
      if (auto refused = refuse_unusable_path(name, path))
        return std::unexpected(std::move(*refused));
      try {
        auto file = std::make_shared<const base::CallerFile>(base::CallerFile::open(path));
        if (!own) own = base::OwnFiles::learn(data, &runtime->stopping());
        if (auto refused = refuse_agent_file(name, *file, *own)) {
          return std::unexpected(std::move(*refused));
        }
        opened[path] = tr::OpenedFile{std::move(file), {}};
      } catch (const base::CallerFileError& e) {
        if (is_refused_open(e)) {
          return std::unexpected(RpcError::invalid_params(e.what()));
        }
        opened[path] = tr::OpenedFile{nullptr, e.what()};
      }
    }
    return opened;
  };
  auto outcome = co_await on_pool(*ctx.state->runtime, body);
  if (outcome && *outcome && !**outcome) co_return std::unexpected(std::move((**outcome).error()));
  if (outcome && *outcome) co_return std::move(**outcome);
  if (outcome) co_return std::unexpected(RpcError::internal(std::move(outcome->error())));
  co_return tr::OpenedFiles{};
}

// The "path" texts of the objects in `list`, named "<list_name>.path".
std::vector<NamedPath> paths_of(const requests::CallerFileList& list,
                                const std::string& list_name) {
  std::vector<NamedPath> out;
  if (!list.read) return out;
  for (const auto& entry : *list.read) {
    if (!entry.read) continue;
    auto path = entry.read->find("path");
    if (path != entry.read->end() && path->second.read) {
      out.push_back({list_name + ".path", *path->second.read});
    }
  }
  return out;
}

// The mesh paths of a capture's objects.
std::vector<NamedPath> capture_paths(const requests::EvidenceParams& p) {
  return paths_of(p.objects, "objects");
}

// The log files a preparation's evidence names.
std::vector<NamedPath> log_file_paths(const requests::PrepareRunParams& p) {
  const auto& evidence = p.evidence.read;
  if (!evidence) return {};
  auto files = evidence->find("log_files");
  if (files == evidence->end()) return {};
  return paths_of(files->second, "evidence.log_files");
}

boost::asio::awaitable<DispatchResult> evidence_method(const TraceContext& ctx, tr::EvidenceOp op,
                                                       const Value& params) {
  auto run_id = tr::run_id_param(params);
  if (!run_id) co_return std::unexpected(from_traceability_error(run_id.error()));
  const auto p = read_members<requests::EvidenceParams>(params);
  tr::OpenedFiles opened;
  if (op == tr::EvidenceOp::Capture) {
    // The count is judged before any file is opened or the data folder walked.
    const auto objects = params.is_object() ? params.find("objects") : params.end();
    if (objects != params.end() && objects->is_array() &&
        (objects->empty() || objects->size() > tr::kMaxCaptureObjects)) {
      co_return std::unexpected(
          RpcError::invalid_params(std::string(kArchiveText)).with_cause("invalid object count"));
    }
    auto files = co_await open_caller_files(ctx, capture_paths(p));
    if (!files) co_return std::unexpected(std::move(files.error()));
    opened = std::move(*files);
  }
  if (const std::string* dest = p.dest_path.get()) {
    if (auto refused = refuse_unusable_path("dest_path", *dest)) {
      co_return std::unexpected(std::move(*refused));
    }
  }
  auto body = [root = ctx.root, run = *run_id, op, params, captures = ctx.captures, opened] {
    return tr::evidence_blocking(op, root, run, params, *captures, opened);
  };
  auto outcome = co_await on_pool(*ctx.state->runtime, body);
  if (!outcome) co_return std::unexpected(RpcError::internal("Evidence operation interrupted"));
  // The answer keeps its one text; the log line says why (a full disk, a file that did not open).
  if (!*outcome) {
    co_return std::unexpected(RpcError::invalid_params(std::string(kArchiveText))
                                  .with_cause(std::move(outcome->error())));
  }
  co_return std::move(**outcome);
}

// Stage A of prepare: the capture named by the request is ended and its report joins the
// request's evidence.
boost::asio::awaitable<std::optional<RpcError>> finish_prepare_capture(
    const TraceContext& ctx, const record::Uuid& run_id, const record::Uuid& capture_id,
    Value& params) {
  auto body = [root = ctx.root, run = run_id, capture = capture_id, captures = ctx.captures] {
    return tr::finish_capture(root, run, capture, *captures);
  };
  auto outcome = co_await on_pool(*ctx.state->runtime, body);
  if (!outcome) co_return RpcError::invalid_params("Не удалось прочитать журнал нарезки");
  if (!*outcome) {
    co_return RpcError::invalid_params("Не удалось прочитать журнал нарезки")
        .with_cause(std::move(outcome->error()));
  }
  const Value& report = **outcome;
  Value& evidence = params["evidence"];
  if (!evidence.is_object()) evidence = Value::object();
  evidence["agent_log"] = report;
  if (auto path = report.find("path"); path != report.end() && path->is_string()) {
    Value& files = evidence["log_files"];
    if (!files.is_array()) files = Value::array();
    Value entry = report;
    entry["name"] = "agent.log";
    files.push_back(std::move(entry));
  }
  co_return std::nullopt;
}

// `has_capture`: the request ended a capture; `caller_logs`: the log files the caller named (the
// agent's own capture log, which the capture step adds, is not the caller's).
boost::asio::awaitable<DispatchResult> prepare(const TraceContext& ctx, const record::Uuid& run_id,
                                               bool has_capture,
                                               const requests::PrepareRunParams& p, Value params,
                                               std::vector<NamedPath> caller_logs) {
  auto gcode = requests::required(p.gcode_path, refusal("gcode_path is required"));
  if (!gcode) co_return std::unexpected(std::move(gcode.error()));
  const std::string gcode_path = std::move(*gcode);
  if (auto refused = refuse_unusable_path("gcode_path", gcode_path)) {
    co_return std::unexpected(std::move(*refused));
  }
  auto given = requests::required(p.preparation, refusal("preparation must be an object"));
  if (!given) co_return std::unexpected(std::move(given.error()));
  Value preparation = std::move(*given);
  // The sealed manifest goes into "settings": anything but an object there is refused before
  // the file is touched.
  if (has_capture) {
    if (auto settings = preparation.find("settings");
        settings != preparation.end() && !settings->is_object()) {
      co_return std::unexpected(RpcError::invalid_params("preparation.settings must be an object"));
    }
  }
  auto identity = tr::build_recording_identity(run_id, preparation);
  if (!identity) co_return std::unexpected(from_traceability_error(identity.error()));

  std::vector<NamedPath> read_paths = std::move(caller_logs);
  read_paths.insert(read_paths.begin(), NamedPath{"gcode_path", gcode_path});
  auto opened = co_await open_caller_files(ctx, std::move(read_paths));
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  tr::PrepareWork task{
      gcode_path,         std::move(*identity),     params, preparation, run_id, std::nullopt,
      std::move(*opened), ctx.state->paths.data_dir};
  if (has_capture) task.evidence.emplace(ctx.root, ctx.tail);
  auto body = [task = std::move(task)] { return tr::prepare_blocking(task); };
  auto outcome = co_await on_pool(*ctx.state->runtime, body);
  if (!outcome) co_return std::unexpected(RpcError::internal("Не удалось прочитать файл печати"));
  if (!*outcome) {
    co_return std::unexpected(
        RpcError::invalid_params("Файл печати недоступен").with_cause(std::move(outcome->error())));
  }
  tr::PrepareOutcome& prepared = **outcome;
  preparation["gcode_sha256"] = prepared.gcode_sha256;
  if (prepared.manifest) {
    Value& settings = preparation["settings"];
    if (!settings.is_object()) settings = Value::object();
    settings["evidence_archive"] = std::move(*prepared.manifest);
  }
  auto reply =
      co_await journal(ctx, "POST", "/api/v1/production/runs/" + run_id.to_string() + "/prepare",
                       std::move(preparation));
  co_return reply;
}

boost::asio::awaitable<DispatchResult> ensure_part(const TraceContext& ctx, const Value& params) {
  std::string name;
  const auto p = read_members<requests::EnsurePartParams>(params);
  if (const std::string* given = p.name.get()) {
    name = std::string(base::trim_white_space(*given));
  }
  const std::size_t chars = base::count_code_points(name);
  if (chars == 0 || chars > kMaxPartNameChars) {
    co_return std::unexpected(RpcError::invalid_params("Укажите название детали до 200 символов"));
  }
  if (!ctx.client) co_return std::unexpected(RpcError::not_signed_in(std::string(tr::kSignInText)));
  auto list = co_await tr::journal_call(*ctx.client, "GET", "/api/v1/gcode/parts", std::nullopt);
  if (!list)
    co_return std::unexpected(
        from_traceability_error(tr::production_error_from_status(list.error())));
  if (auto part = tr::find_part_by_name(*list, name)) co_return std::move(*part);

  Value body = Value::object();
  body["name"] = name;
  auto created = co_await tr::journal_call(*ctx.client, "POST", "/api/v1/gcode/parts", body);
  if (created) {
    auto part = created->is_object() ? created->find("part") : created->end();
    if (!created->is_object() || part == created->end()) co_return Value(nullptr);
    co_return *part;
  }
  if (created.error().kind() != nimbusway::NimbusWayError::Kind::Server ||
      created.error().status() != 409) {
    co_return std::unexpected(
        from_traceability_error(tr::production_error_from_status(created.error())));
  }
  // Someone created it meanwhile: it must be on the list now.
  auto again = co_await tr::journal_call(*ctx.client, "GET", "/api/v1/gcode/parts", std::nullopt);
  if (!again)
    co_return std::unexpected(
        from_traceability_error(tr::production_error_from_status(again.error())));
  if (auto part = tr::find_part_by_name(*again, name)) co_return std::move(*part);
  co_return std::unexpected(RpcError::internal("Не удалось найти деталь в журнале"));
}

// What every method of the family is handed, prepared at the start of its call.
TraceContext context_of(const Call& call) {
  TraceContext ctx;
  ctx.root = call.state->paths.data_dir / std::string(tr::kEvidenceFolder);
  ctx.captures = call.state->log_captures;
  ctx.tail = call.state->log_captures->tail(kTailLines);
  ctx.client = call.state->nimbusway.get();
  ctx.state = call.state;
  return ctx;
}

template <tr::EvidenceOp op>
boost::asio::awaitable<DispatchResult> evidence(const Call& call) {
  const TraceContext ctx = context_of(call);
  const Value& params = call.params;
  DispatchResult result = co_await evidence_method(ctx, op, params);
  co_return result;
}

boost::asio::awaitable<DispatchResult> get_run(const Call& call) {
  const TraceContext ctx = context_of(call);
  const Value& params = call.params;
  auto run_id = tr::run_id_param(params);
  if (!run_id) co_return std::unexpected(from_traceability_error(run_id.error()));
  DispatchResult result =
      co_await journal(ctx, "GET", "/api/v1/production/runs/" + run_id->to_string(), std::nullopt);
  co_return result;
}

boost::asio::awaitable<DispatchResult> find_instance(const Call& call) {
  const TraceContext ctx = context_of(call);
  const Value& params = call.params;
  const auto p = read_members<requests::FindInstanceParams>(params);
  constexpr const char* kBadSerial = "Неверный серийный номер";
  auto serial = requests::required(p.serial, refusal(kBadSerial));
  if (serial && !tr::is_valid_serial(*serial))
    serial = std::unexpected(RpcError::invalid_params(kBadSerial));
  if (!serial) co_return std::unexpected(std::move(serial.error()));
  DispatchResult result =
      co_await journal(ctx, "GET", "/api/v1/production/instances/" + *serial, std::nullopt);
  co_return result;
}

boost::asio::awaitable<DispatchResult> parts(const Call& call) {
  const TraceContext ctx = context_of(call);
  DispatchResult result = co_await journal(ctx, "GET", "/api/v1/gcode/parts", std::nullopt);
  co_return result;
}

boost::asio::awaitable<DispatchResult> ensure_part_call(const Call& call) {
  const TraceContext ctx = context_of(call);
  const Value& params = call.params;
  DispatchResult result = co_await ensure_part(ctx, params);
  co_return result;
}

boost::asio::awaitable<DispatchResult> suggest(const Call& call) {
  const TraceContext ctx = context_of(call);
  Value params = call.params;
  DispatchResult result =
      co_await journal(ctx, "POST", "/v1/ai/serial-placements", std::move(params));
  co_return result;
}

boost::asio::awaitable<DispatchResult> reserve(const Call& call) {
  const TraceContext ctx = context_of(call);
  Value params = call.params;
  DispatchResult result =
      co_await journal(ctx, "POST", "/api/v1/production/runs", std::move(params));
  co_return result;
}

// The log capture the caller's files belong to ends before the run is prepared.
boost::asio::awaitable<DispatchResult> prepare_run(const Call& call) {
  const TraceContext ctx = context_of(call);
  Value params = call.params;
  // Read before the capture's report joins the evidence, which changes no member prepare reads.
  const auto p = read_members<requests::PrepareRunParams>(params);
  auto run_id = tr::run_id_param(params);
  if (!run_id) co_return std::unexpected(from_traceability_error(run_id.error()));
  auto capture = capture_of(p);
  if (!capture) co_return std::unexpected(std::move(capture.error()));
  // Counted before the capture ends or any file is opened, with the ended capture's own log among
  // them: the seal would refuse more only after opening and judging every one.
  const auto evidence = params.is_object() ? params.find("evidence") : params.end();
  if (evidence != params.end() && evidence->is_object()) {
    const auto files = evidence->find("log_files");
    if (files != evidence->end() && files->is_array() &&
        files->size() + (*capture ? 1 : 0) > tr::kMaxLogFiles) {
      co_return std::unexpected(
          RpcError::invalid_params("Файл печати недоступен").with_cause("too many log files"));
    }
  }
  std::vector<NamedPath> caller_logs = log_file_paths(p);
  if (*capture) {
    auto failed = co_await finish_prepare_capture(ctx, *run_id, **capture, params);
    if (failed) co_return std::unexpected(std::move(*failed));
  }
  DispatchResult result = co_await prepare(ctx, *run_id, capture->has_value(), p, std::move(params),
                                           std::move(caller_logs));
  co_return result;
}

// agent.traceability.download_recording is a family of its own (recording.hpp).
constexpr auto kMethods = std::to_array<Method>({
    {{"agent.traceability.evidence"}, evidence<tr::EvidenceOp::Status>},
    {{"agent.traceability.capture_evidence"}, evidence<tr::EvidenceOp::Capture>},
    {{"agent.traceability.finish_evidence"}, evidence<tr::EvidenceOp::Finish>},
    {{"agent.traceability.export_evidence"}, evidence<tr::EvidenceOp::Export>},
    {{"agent.traceability.get"}, get_run},
    {{"agent.traceability.find"}, find_instance},
    {{"agent.traceability.parts"}, parts},
    {{"agent.traceability.ensure_part"}, ensure_part_call},
    {{"agent.traceability.suggest"}, suggest},
    {{"agent.traceability.reserve"}, reserve},
    {{"agent.traceability.prepare"}, prepare_run},
});

constexpr std::array kNamespaces = std::to_array<Namespace>({{"agent.traceability.", ""}});

}  // namespace

const MethodTable& table() {
  static constexpr MethodTable kTable{
      .methods = kMethods, .namespaces = kNamespaces, .fallback = method_not_found};
  return kTable;
}

}  // namespace dispatch::cloud::traceability
