// Sealing a run's evidence into its immutable run folder.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/caller_files.hpp"
#include "base/error.hpp"
#include "base/read_file.hpp"
#include "base/utf8.hpp"
#include "record/json.hpp"
#include "telemetry/redaction.hpp"
#include "telemetry/scrub.hpp"
#include "traceability/evidence.hpp"
#include "traceability/evidence_files.hpp"

namespace traceability {
namespace {

// 64 MiB, 64 * 1024 * 1024. A log of exactly this size is accepted and one byte more is refused.
constexpr std::uintmax_t kMaxLogBytes = 67'108'864;

// A document that is no object, a missing key and a value of another type all count as a mismatch,
// so a damaged manifest is taken as different instead of throwing here.
bool string_member_equals(const record::Value& doc, const char* key, const std::string& want) {
  if (!doc.is_object()) return false;
  auto it = doc.find(key);
  return it != doc.end() && it->is_string() && it->get_ref<const std::string&>() == want;
}

// The stored run matches these inputs: same G-code, same capture, same preparation.
bool same_inputs(const record::Value& manifest, const fs::path& run_folder,
                 const std::string& digest, const std::string& capture_id,
                 const record::Value& preparation) {
  // The two cheap comparisons come first, so preparation.json is read and compared only when the
  // manifest already agrees.
  if (!string_member_equals(manifest, "gcode_sha256", digest) ||
      !string_member_equals(manifest, "capture_id", capture_id)) {
    return false;
  }
  return record::typed_equal(read_json(run_folder / "preparation.json"), preparation);
}

// Absence becomes an explicit JSON null, which keeps the set of keys in the manifest the same
// whatever the capture or the caller left out.
record::Value member_or_null(const record::Value& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? record::Value(nullptr) : *it;
}

// A log file within the capture limit, checked before it is read and again after. One the
// caller named is read from the descriptor its handler judged (or fails as it failed to open);
// only the agent's own log of the capture, which the handler adds, is read by its name.
std::string read_log_file(const std::string& path, const SealInputs& in) {
  std::string text;
  const fs::path own_log = in.root / "captures" / in.capture_id.to_string() / "agent.log";
  // An entry in the opened files wins even for the agent's own log. The comparison is on the exact
  // text of the path, so another spelling of the same file goes to opened_file below.
  if (!in.opened.contains(path) && path == own_log.string()) {
    try {
      text = base::read_regular_file(own_log, kMaxLogBytes);
    } catch (const std::system_error& e) {
      // Gives the size failure the same message as the descriptor branch, so callers see one error
      // for an oversized log.
      if (e.code() == std::errc::file_too_large) throw base::Error("log exceeds capture limit");
      throw base::Error("reading " + path + ": " + e.code().message());
    }
    return text;
  }
  const base::CallerFile& file = opened_file(in.opened, path);
  if (file.size() > kMaxLogBytes) throw base::Error("log exceeds capture limit");
  // Asks for one byte past the limit: a file that grew after the size check yields 67,108,865
  // bytes and is refused below instead of being cut silently.
  text = file.read_at(0, kMaxLogBytes + 1);
  if (text.size() > kMaxLogBytes) throw base::Error("log exceeds capture limit");
  return text;
}

record::Value coverage() {
  record::Value c = record::Value::object();
  c["agent_log"] = "sanitized bounded 200-line tail at sealing; not a complete per-slice log";
  c["models"] =
      "original/validated source models; transforms, overrides and serial marking recipe in "
      "preparation.json; engraved STL is not retained";
  c["observed_glue_or_detachment"] = "not recorded; analysis contains predictions only";
  c["project"] = "reconstruction inputs, not a native project archive";
  return c;
}

}  // namespace

// Scrubs the text as a whole, then redacts it line by line. Line ends become a single LF and the
// last one is dropped: "a\r\nb\n" gives the lines "a" and "b" and returns "a\nb". Empty input
// stays empty.
std::string sanitize_text(std::string_view text) {
  const std::string scrubbed = telemetry::scrub_text(text);
  std::string_view rest = scrubbed;
  std::string out;
  bool first = true;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // A CR counts as part of the line end only when an LF follows it; one at the very end of the
    // text stays in the line.
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The separator goes in front of each line after the first, which is why a final newline in
    // the input leaves none in the output.
    if (!first) out.push_back('\n');
    out += telemetry::redact_line(line);
    first = false;
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return out;
}

// Applies sanitize_text to the texts inside the document, so a multi-line string value loses its
// final newline too.
record::Value sanitize_json(const record::Value& value) {
  return telemetry::map_texts(value, [](std::string_view text) { return sanitize_text(text); });
}

// Builds the run folder under a temporary name and publishes it as the last step, so a failure on
// the way leaves no half-sealed run. A run that is already sealed is answered from its stored
// manifest.
record::Value seal_run_evidence(const SealInputs& in) {
  const std::string run_text = in.run_id.to_string();
  const std::string capture_text = in.capture_id.to_string();
  const fs::path runs = in.root / "runs";
  const fs::path run_folder = runs / run_text;
  // The G-code is read from the file opened at the call, never by its name again.
  if (!in.gcode_file) throw base::Error("reading " + in.gcode.string() + ": not opened");
  // Taken before anything else because it decides whether an existing run matches, and it is
  // checked again once the G-code has been copied.
  const std::string digest = file_sha256(*in.gcode_file);

  std::error_code ec;
  // The status is that of the name itself, without following a link, so even a dangling link at
  // this place counts as an existing run.
  if (fs::exists(fs::symlink_status(run_folder, ec))) {
    record::Value manifest = read_json(run_folder / "manifest.json");
    // Only the G-code, the capture and the preparation are compared. A repeated call with other
    // logs or analysis still gets the first manifest back.
    if (!string_member_equals(manifest, "gcode_sha256", digest) ||
        !string_member_equals(manifest, "capture_id", capture_text)) {
      throw base::Error("run evidence is immutable");
    }
    if (!record::typed_equal(read_json(run_folder / "preparation.json"), in.preparation)) {
      throw base::Error("run preparation is immutable");
    }
    return manifest;
  }

  const fs::path capture_folder = in.root / "captures" / capture_text;
  const record::Value capture = read_json(capture_folder / "capture.json");
  if (!string_member_equals(capture, "run_id", run_text)) {
    throw base::Error("capture belongs to another run");
  }
  fs::create_directories(runs, ec);
  if (ec) throw base::Error("creating " + runs.string() + ": " + ec.message());
  // Created inside the runs folder, beside the final name. Any throw below unwinds it.
  TempFolder temp = TempFolder::create_in(runs);

  record::Value artifacts = record::Value::array();
  auto models = capture.find("models");
  // The array must be there, but an empty one passes and simply adds no mesh to the artifacts.
  if (models == capture.end() || !models->is_array()) throw base::Error("missing models");
  for (const auto& model : *models) {
    auto name_it = model.is_object() ? model.find("path") : model.end();
    if (!model.is_object() || name_it == model.end() || !name_it->is_string()) {
      throw base::Error("missing model name");
    }
    const std::string name = name_it->get<std::string>();
    // The name comes out of capture.json and is joined to two folders next, so it is checked
    // before either path is used.
    if (!is_plain_name(name)) throw base::Error("invalid artifact name");
    copy_file_synced(capture_folder / name, temp.path() / name);
    // Hashes the copy rather than the source, so the comparison covers damage to the capture as
    // well as a bad copy.
    record::Value entry = artifact_entry(temp.path() / name, name);
    auto sha = model.find("sha256");
    if (sha == model.end() || !sha->is_string() || *sha != entry["sha256"]) {
      throw base::Error("captured mesh is corrupted");
    }
    // The capture's own entry is kept, not the fresh one, so that fields such as object_id and
    // role reach the manifest.
    artifacts.push_back(model);
  }

  copy_file_synced(*in.gcode_file, temp.path() / "print.gcode");
  // The file was read once for the digest and again for the copy. If it was changed in between,
  // the hashes differ and the seal is abandoned.
  if (artifact_entry(temp.path() / "print.gcode", "print.gcode")["sha256"] != digest) {
    throw base::Error("Gcode changed during archive");
  }
  write_json(temp.path() / "preparation.json", in.preparation);

  // Evidence of any other type is treated as an empty object, which still produces an
  // analysis.json.
  const record::Value evidence = in.evidence.is_object() ? in.evidence : record::Value::object();
  record::Value analysis = evidence;
  // The list holds the caller's paths, and the logs get their own section in the manifest. With
  // host_log {"path": "/x", "kept": 1} and no agent_log, the analysis becomes {"agent_log": null,
  // "host_log": {"kept": 1}}.
  analysis.erase("log_files");
  for (const char* key : {"host_log", "agent_log"}) {
    auto it = analysis.find(key);
    if (it == analysis.end()) {
      analysis[key] = nullptr;
    } else if (it->is_object()) {
      it->erase("path");
    }
  }
  write_json(temp.path() / "analysis.json", sanitize_json(analysis));

  record::Value logs = record::Value::array();
  if (auto files = evidence.find("log_files"); files != evidence.end() && files->is_array()) {
    std::size_t i = 0;
    for (const auto& file : *files) {
      // Checked before the file is read, so one entry too many fails the whole seal instead of
      // being left out.
      if (i >= kMaxLogFiles) throw base::Error("too many log files");
      auto path = file.is_object() ? file.find("path") : file.end();
      if (!file.is_object() || path == file.end() || !path->is_string()) {
        throw base::Error("missing log path");
      }
      const std::string text = base::utf8_lossy(read_log_file(path->get<std::string>(), in));
      // Named by position, so the caller's path has no influence on the stored name: the first log
      // is slice-log-0.log.
      const std::string name = "slice-log-" + std::to_string(i) + ".log";
      write_file_synced(temp.path() / name, sanitize_text(text));
      // The entry describes the sanitized file as stored, so its hash differs from that of the
      // original log whenever sanitizing changed something.
      artifacts.push_back(artifact_entry(temp.path() / name, name));
      record::Value log = record::Value::object();
      log["complete"] = member_or_null(file, "complete");
      log["events"] = member_or_null(file, "events");
      log["path"] = name;
      log["reason"] = member_or_null(file, "reason");
      log["scope"] = "process-wide capture interval; may contain other tabs";
      log["source"] = member_or_null(file, "name");
      logs.push_back(std::move(log));
      ++i;
    }
  }
  write_file_synced(temp.path() / "agent-tail.log", sanitize_text(in.agent_log_tail));
  // These follow the meshes and logs, which fixes the order of the artifacts. The manifest is not
  // listed, since it cannot contain its own hash.
  for (const char* name : {"print.gcode", "preparation.json", "analysis.json", "agent-tail.log"}) {
    artifacts.push_back(artifact_entry(temp.path() / name, name));
  }

  record::Value manifest = record::Value::object();
  manifest["artifacts"] = std::move(artifacts);
  manifest["capture_id"] = capture_text;
  manifest["captured_at"] = member_or_null(capture, "captured_at");
  manifest["cloud_binary_copy"] = false;
  manifest["coverage"] = coverage();
  manifest["gcode_sha256"] = digest;
  manifest["logs"] = std::move(logs);
  manifest["run_id"] = run_text;
  manifest["schema_version"] = 1u;
  manifest["sealed_at"] = now_rfc3339();
  manifest["storage"] = "local_agent";
  // Written last, when the artifacts it lists are already in the folder.
  write_json(temp.path() / "manifest.json", manifest);

  try {
    temp.publish(run_folder);
  } catch (const std::exception&) {
    // Another prepare sealed the run meanwhile: its evidence stands when the inputs agree.
    record::Value stored = read_json(run_folder / "manifest.json");
    // Returns the stored manifest, not the one built here, because the two may differ in sealed_at
    // and in the logs.
    if (same_inputs(stored, run_folder, digest, capture_text, in.preparation)) return stored;
    throw base::Error("concurrent run evidence conflict");
  }
  return manifest;
}

}  // namespace traceability
