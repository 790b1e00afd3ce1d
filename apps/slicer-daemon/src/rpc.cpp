#include "rpc.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "base/atomic_file.hpp"
#include "base/caller_files.hpp"
#include "base/error.hpp"
#include "base/read_file.hpp"
#include "base/slice_dir.hpp"
#include "base/ulid.hpp"
#include "base/utf8.hpp"
#include "engine.hpp"
#include "model_intake/stl_read.hpp"
#include "model_intake/three_mf.hpp"

namespace slicer_daemon {
namespace {

namespace fs = std::filesystem;

constexpr int kInvalidParams = -32602;
constexpr int kMethodNotFound = -32601;
constexpr int kRefused = -32001;
constexpr int kFailed = -32000;
// Nesting deeper than this is read as no JSON, as the agent reads its own requests. Copying and
// writing a value recurse once a level: a frame tens of thousands of levels deep would overflow
// the stack.
constexpr int kMaxDepth = 128;

struct RpcFailure {
  int code;
  std::string message;
};

[[noreturn]] void fail(int code, std::string message) {
  throw RpcFailure{code, std::move(message)};
}

std::string text_param(const nlohmann::json& params, const char* name) {
  if (!params.is_object()) fail(kInvalidParams, "params must be an object");
  auto it = params.find(name);
  if (it == params.end() || !it->is_string()) fail(kInvalidParams, fmt::format("missing {}", name));
  return it->get<std::string>();
}

std::string lower_extension(const fs::path& p) {
  std::string ext = p.extension().string();
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

nlohmann::json event(const std::string& job_id, const char* type) {
  return {{"job_id", job_id}, {"type", type}};
}

// Puts the file open at `fd` at `dest`, a name that does not exist yet: a hard link to that very
// file where the file system allows one, else a copy of its bytes. Either way whatever stands at
// the caller's path later (a FIFO, another file) cannot reach the engine.
void place_checked_file(int fd, const fs::path& source, const fs::path& dest) {
  if (const std::error_code error = base::place_open_file(fd, dest)) {
    fail(kFailed, fmt::format("{}: cannot keep a copy: {}", source.string(), error.message()));
  }
}

// `text` with the daemon's own copy named as the caller named the file.
std::string as_caller_named(std::string text, const fs::path& copy, const fs::path& source) {
  const std::string from = copy.string();
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
    text.replace(at, from.size(), source.string());
    at += source.string().size();
  }
  return text;
}

// The frame's value, or a discarded value when it is no JSON or nested deeper than kMaxDepth. The
// parser itself keeps its open containers on the heap; a value too deep is dropped as it is met,
// so none is ever built.
nlohmann::json parse_frame(std::string_view text) {
  bool too_deep = false;
  auto keep = [&](int depth, nlohmann::json::parse_event_t event, const nlohmann::json&) {
    const bool opens = event == nlohmann::json::parse_event_t::object_start ||
                       event == nlohmann::json::parse_event_t::array_start;
    if (opens && depth >= kMaxDepth) too_deep = true;
    return !too_deep;
  };
  nlohmann::json value = nlohmann::json::parse(text, keep, false);
  if (too_deep) return nlohmann::json(nlohmann::json::value_t::discarded);
  return value;
}

std::string notification(nlohmann::json ev) {
  return nlohmann::json{
      {"jsonrpc", "2.0"}, {"method", "events.event"}, {"params", {{"event", std::move(ev)}}}}
      .dump();
}

}  // namespace

bool token_equals(std::string_view expected, std::string_view given) {
  if (expected.size() != given.size()) return false;
  return CRYPTO_memcmp(expected.data(), given.data(), expected.size()) == 0;
}

Rpc::Rpc(std::string token, DaemonPaths paths, Send send)
    : token_(std::move(token)), paths_(std::move(paths)), send_(std::move(send)) {}

Rpc::~Rpc() {
  stop();
  if (slice_thread_.joinable()) slice_thread_.join();
}

void Rpc::stop() {
  bool running = false;
  {
    std::lock_guard lock(mutex_);
    running = slicing_;
  }
  if (running) kill_running_engine();
}

bool Rpc::on_text(std::string_view text) {
  nlohmann::json msg = parse_frame(text);
  if (msg.is_discarded() || !msg.is_object()) {
    send_(nlohmann::json{{"jsonrpc", "2.0"},
                         {"id", nullptr},
                         {"error", {{"code", -32700}, {"message", "parse error"}}}}
              .dump());
    return greeted_;
  }
  nlohmann::json id = msg.contains("id") ? msg["id"] : nlohmann::json();
  auto reply_error = [&](int code, const std::string& message, const std::string& cause = {}) {
    nlohmann::json error = {{"code", code}, {"message", message}};
    if (!cause.empty()) error["data"] = cause;
    send_(nlohmann::json{{"jsonrpc", "2.0"}, {"id", id}, {"error", std::move(error)}}.dump());
  };
  std::string method =
      msg.contains("method") && msg["method"].is_string() ? msg["method"].get<std::string>() : "";
  const nlohmann::json params = msg.contains("params") ? msg["params"] : nlohmann::json::object();
  if (!greeted_) {
    if (method != "hello") {
      reply_error(kRefused, "hello required before any other request");
      return true;
    }
    std::string given;
    if (params.is_object() && params.contains("token") && params["token"].is_string()) {
      given = params["token"].get<std::string>();
    }
    if (!token_equals(token_, given)) {
      reply_error(kRefused, "invalid token");
      return false;
    }
    greeted_ = true;
    send_(nlohmann::json{
        {"jsonrpc", "2.0"},
        {"id", id},
        {"result", {{"server", "vantrel-slicer-daemon"}, {"protocol_version", "1.0"}}}}
              .dump());
    return true;
  }
  if (!msg.contains("id")) return true;  // notifications from the client carry nothing for us
  try {
    auto result = handle(method, params);
    send_(nlohmann::json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}}.dump());
  } catch (const RpcFailure& f) {
    reply_error(f.code, f.message);
  } catch (const std::exception& e) {
    // The message keeps the outer text; why (the OS error under a failed write) goes to the log
    // and, for the agent's own log, to the error's data.
    const std::string chain = base::chain_text(e);
    std::fprintf(stderr, "%s failed: %s\n", method.c_str(), chain.c_str());
    std::fflush(stderr);
    reply_error(kFailed, e.what(), chain != e.what() ? chain : std::string());
  }
  return true;
}

nlohmann::json Rpc::handle(const std::string& method, const nlohmann::json& params) {
  if (method == "hello") fail(kRefused, "hello already done");
  if (method == "project.new") {
    std::string title = "model";
    if (params.is_object() && params.contains("title") && params["title"].is_string()) {
      title = params["title"].get<std::string>();
    }
    title_ = title.empty() ? "model" : title;
    objects_.clear();
    return {{"title", title_}};
  }
  if (method == "object.import_local") return import_local(params);
  if (method == "object.transform") return transform(params);
  if (method == "slice.request") return slice(params);
  if (method == "project.export_gcode") return export_gcode(params);
  fail(kMethodNotFound, fmt::format("unknown method: {}", method));
}

nlohmann::json Rpc::import_local(const nlohmann::json& params) {
  fs::path source = text_param(params, "source_path");
  // The agent looked at this path, but something else may stand there by now: a FIFO would hold
  // a blocking open, so the file is opened once, without waiting, and judged by the open file.
  // From then on the daemon works on its own link or copy of that file, never on the path.
  std::error_code open_error;
  const int fd = base::open_regular_file(source.c_str(), open_error);
  if (fd < 0) {
    if (open_error == std::errc::no_such_file_or_directory) {
      fail(kFailed, fmt::format("{}: no such model file", source.string()));
    }
    fail(kFailed, fmt::format("{}: {}", source.string(), open_error.message()));
  }
  const auto ext = lower_extension(source);
  const auto out_dir = paths_.work_dir / fmt::format("import-{}", ++import_count_);
  const fs::path kept =
      out_dir / (source.has_filename() ? source.filename() : fs::path("model" + ext));
  try {
    fs::create_directories(out_dir);
    place_checked_file(fd, source, kept);
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
  std::vector<std::string> paths;
  if (ext == ".stl") {
    auto read = model_intake::stl_read::read_stl(kept, 50'000'000);
    if (!read) {
      fail(kFailed, fmt::format("{}: {}", source.string(),
                                as_caller_named(read.error().to_string(), kept, source)));
    }
    if (read->empty())
      fail(kFailed, fmt::format("{}: the model has no triangles", source.string()));
    paths.push_back(kept.string());
  } else if (ext == ".3mf") {
    model_intake::IntakeLimits limits;
    limits.max_triangles = 50'000'000;
    limits.max_parts = 1000;
    limits.max_bytes = 4'000'000'000ULL;
    auto extracted = model_intake::three_mf::extract_3mf(kept, out_dir, limits);
    if (!extracted) fail(kFailed, as_caller_named(extracted.error().to_string(), kept, source));
    if (auto* e =
            std::get_if<model_intake::three_mf::ThreeMfOutcome::Extracted>(&extracted->value)) {
      for (const auto& o : e->manifest.objects) {
        fs::path p = o.stl_path;
        if (p.is_relative()) p = out_dir / p;
        paths.push_back(p.string());
      }
    } else {
      paths.push_back(kept.string());  // a project file the engine reads whole
    }
    if (paths.empty())
      fail(kFailed, fmt::format("{}: the package has no printable object", source.string()));
  } else {
    fail(kFailed,
         fmt::format("{}: not a model file the daemon reads (STL or 3MF)", source.string()));
  }
  nlohmann::json ids = nlohmann::json::array();
  for (auto& p : paths) {
    Object o{fmt::format("obj-{}", next_object_++), p};
    ids.push_back(o.id);
    objects_.push_back(std::move(o));
  }
  return {{"object_ids", ids}};
}

nlohmann::json Rpc::transform(const nlohmann::json& params) {
  std::string id = text_param(params, "object_id");
  auto t = params.find("transform");
  if (t == params.end() || !t->is_array() || t->size() != 16)
    fail(kInvalidParams, "transform must be 16 numbers");
  double m[16];
  for (int i = 0; i < 16; ++i) {
    if (!(*t)[i].is_number()) fail(kInvalidParams, "transform must be 16 numbers");
    m[i] = (*t)[i].get<double>();
  }
  // Objects are laid on the bed by the engine; only a placement (translation) is taken.
  static constexpr double kIdentity[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
  for (int i = 0; i < 12; ++i) {
    if (m[i] != kIdentity[i]) fail(kInvalidParams, "only translations are supported");
  }
  if (m[15] != 1) fail(kInvalidParams, "only translations are supported");
  for (auto& o : objects_) {
    if (o.id == id) {
      o.x = m[12];
      o.y = m[13];
      o.placed = true;
      return nlohmann::json::object();
    }
  }
  fail(kInvalidParams, fmt::format("no such object: {}", id));
}

nlohmann::json Rpc::slice(const nlohmann::json& params) {
  if (!params.is_object() || !params.contains("resolved_config") ||
      !params["resolved_config"].is_object()) {
    fail(kInvalidParams, "missing resolved_config");
  }
  // Slicing with another spool than the one named would print with the wrong head's nozzle and
  // temperatures.
  if (!printing_spool(params["resolved_config"])) {
    fail(kInvalidParams, "print_head_spool names no spool of the configuration");
  }
  if (objects_.empty()) fail(kFailed, "nothing to slice: import a model first");
  std::lock_guard lock(mutex_);
  if (slicing_) fail(kFailed, "a slice is already running");
  if (slice_thread_.joinable()) slice_thread_.join();
  slicing_ = true;
  last_gcode_.reset();
  std::string job_id = base::new_ulid();
  slice_thread_ = std::thread([this, job_id, config = params["resolved_config"], objects = objects_,
                               title = title_] { run_slice(job_id, config, objects, title); });
  return {{"job_id", job_id}};
}

void Rpc::run_slice(std::string job_id, nlohmann::json config, std::vector<Object> objects,
                    std::string title) {
  nlohmann::json ev;
  try {
    auto keys = paths_.engine_options.valid()
                    ? paths_.engine_options.get()
                    : cached_engine_option_names(paths_.engine, paths_.slice_dir);
    auto translated = translate_config(config, shipped_catalog(), keys);
    fs::path job_dir = paths_.work_dir / ("job-" + job_id);
    fs::create_directory(job_dir);
    fs::path ini = job_dir / "config.ini";
    base::write_file_atomic(ini, to_ini(translated.options));
    EngineRun run;
    // The engine reads the models from the job's own folder: links to the daemon's files of
    // the import, each under its own name, so no caller's path is ever handed on.
    for (std::size_t i = 0; i < objects.size(); ++i) {
      const fs::path from = objects[i].stl_path;
      const fs::path folder = job_dir / fmt::format("model-{}", i + 1);
      fs::create_directory(folder);
      const fs::path to = folder / from.filename();
      std::error_code link_error;
      fs::create_hard_link(from, to, link_error);
      if (link_error) fs::copy_file(from, to);
      run.models.push_back(to.string());
    }
    run.ini = ini;
    run.output = job_dir / "out.gcode";
    run.data_dir = job_dir;
    // The placement of the first placed object; without one, the middle of the bed outline.
    const Object* placed = nullptr;
    for (const auto& o : objects) {
      if (o.placed) {
        placed = &o;
        break;
      }
    }
    if (placed) {
      run.center_x = placed->x;
      run.center_y = placed->y;
    } else {
      run.center_x = run.center_y = 100;
    }
    auto result = run_engine(paths_.engine, run);
    // A value the engine refuses fails its whole configuration: leave that one setting out,
    // report it, and run again.
    static constexpr std::string_view kInvalid = "Invalid value provided for parameter ";
    for (int retry = 0; retry < 64 && !result; ++retry) {
      auto at = result.error().find(kInvalid);
      if (at == std::string::npos) break;
      std::string rest = result.error().substr(at + kInvalid.size());
      std::string key = rest.substr(0, rest.find(':'));
      if (!translated.options.erase(key)) break;
      translated.warnings.push_back(
          fmt::format("{}: value not accepted by the slicing engine", key));
      base::write_file_atomic(ini, to_ini(translated.options));
      result = run_engine(paths_.engine, run);
    }
    if (!result) {
      // Placeholders nobody knew are the likely cause; they lead the engine's own message.
      std::string error;
      for (const auto& note : translated.placeholder_notes) error += note + "; ";
      ev = event(job_id, "SliceFailed");
      ev["error"] = error + result.error();
      // The answer keeps the engine's words; the cause goes beside them, for the agent's log.
      if (auto cause = full_volume_cause(job_dir); !cause.empty()) ev["cause"] = cause;
    } else {
      fs::path dest = paths_.slice_dir / fmt::format("job-{}.gcode", job_id);
      auto fd = base::create_exclusive(dest);
      if (!fd) throw std::runtime_error(fd.error());
      ::close(*fd);
      fs::rename(run.output, dest);
      auto warnings = translated.warnings;
      for (auto& s : result->substitutions) warnings.push_back(s);
      ev = event(job_id, "SliceCompleted");
      ev["gcode_path"] = dest.string();
      ev["total_layers"] = count_layers(dest);
      ev["suggested_filename"] = title + ".gcode";
      ev["warnings"] = warnings;
      // For measurements: what the engine itself took (also on stderr, which the agent logs).
      ev["engine_peak_rss_kib"] = result->peak_rss_kib;
      ev["engine_seconds"] = result->seconds;
      std::fprintf(stderr, "slice %s: engine %.3fs, peak %ld KiB\n", job_id.c_str(),
                   result->seconds, result->peak_rss_kib);
      std::fflush(stderr);
      std::lock_guard lock(mutex_);
      last_gcode_ = dest;
    }
  } catch (const std::exception& e) {
    ev = event(job_id, "SliceFailed");
    ev["error"] = e.what();
    // The context alone ("writing …/config.ini") would hide why it failed: a full disk, for one.
    if (const std::string chain = base::chain_text(e); chain != e.what()) {
      ev["cause"] = chain;
    } else if (auto cause = full_volume_cause(paths_.work_dir); !cause.empty()) {
      ev["cause"] = cause;
    }
  }
  {
    std::lock_guard lock(mutex_);
    slicing_ = false;
  }
  send_(notification(std::move(ev)));
}

nlohmann::json Rpc::export_gcode(const nlohmann::json& params) {
  fs::path dest = text_param(params, "dest_path");
  std::optional<fs::path> gcode;
  {
    std::lock_guard lock(mutex_);
    gcode = last_gcode_;
  }
  if (!gcode) fail(kFailed, "no sliced G-code to export");
  if (dest.empty() || !dest.has_filename()) fail(kInvalidParams, "dest_path must name a file");
  std::string bytes = base::read_file(*gcode);
  base::AtomicWriteOptions options;
  options.mode = 0644;
  options.create_parent = false;
  base::write_file_atomic(dest, bytes, options);
  return {{"dest_path", dest.string()}};
}

}  // namespace slicer_daemon
