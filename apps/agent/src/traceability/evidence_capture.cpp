// Captures of a run's source meshes, and the agent-log capture that runs beside them.
#include <system_error>

#include "base/caller_files.hpp"
#include "base/error.hpp"
#include "base/log_captures.hpp"
#include "base/utf8.hpp"
#include "record/json.hpp"
#include "record/record.hpp"
#include "traceability/evidence.hpp"
#include "traceability/evidence_files.hpp"
#include "traceability/passport.hpp"

namespace traceability {
namespace {

// The text after the last dot of the file name (a leading dot does not count); "mesh" when
// there is none or it is not UTF-8.
std::string mesh_extension(const std::string& path) {
  // The result keeps the case of the source name: "part.STL" gives "STL", while "part" and ".stl"
  // both give "mesh".
  const std::string name = fs::path(path).filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return "mesh";
  std::string ext = name.substr(dot + 1);
  if (!base::is_valid_utf8(ext)) return "mesh";
  for (char c : ext) {
    // The extension becomes part of a file name in the capture folder, so only ASCII letters and
    // digits pass. An extension such as "st-l" throws here and does not fall back to "mesh".
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum) throw base::Error("invalid mesh extension");
  }
  return ext;
}

// The path is flattened to text, since the result is written as JSON by finish_capture and
// returned to the caller in the same form.
record::Value report_value(const base::CaptureReport& report) {
  return record::to_value(AgentLogReport{report.bytes, report.complete, report.events,
                                         report.path.string(), report.reason});
}

// Keeps finish_capture from touching the capture of a different run. A document that is no object,
// has no run_id or holds something other than a string there fails with the same error as a
// foreign id.
void check_capture_run(const record::Value& capture, const record::Uuid& run_id) {
  // For a non-object, `it` is end() and must not be read; the first test of the condition below
  // stops before that.
  auto it = capture.is_object() ? capture.find("run_id") : capture.end();
  if (!capture.is_object() || it == capture.end() || !it->is_string() ||
      it->get_ref<const std::string&>() != run_id.to_string()) {
    throw base::Error("capture belongs to another run");
  }
}

}  // namespace

// Looks the path up among the files opened earlier and opens nothing itself, so the caller reads
// the file held since then even if the path now leads elsewhere. The key has to be the same text
// as at opening. An open that failed is stored as its message and thrown here, at first use. The
// reference points into an object owned through `opened` and is valid while that map keeps it.
const base::CallerFile& opened_file(const OpenedFiles& opened, const std::string& path) {
  const auto it = opened.find(path);
  if (it == opened.end()) throw base::Error("reading " + path + ": not opened at the call");
  if (!it->second.file) throw base::Error("reading " + it->second.failure);
  return *it->second.file;
}

const record::Shape& AgentLogReport::record_shape() {
  using R = AgentLogReport;
  // Built on the first call, which the language makes safe across threads, and kept for the life
  // of the program so that a reference can be returned.
  static const auto shape =
      record::Shape::record<R>("AgentLogReport", {
                                                     record::field("bytes", &R::bytes),
                                                     record::field("complete", &R::complete),
                                                     record::field("events", &R::events),
                                                     record::field("path", &R::path),
                                                     record::field("reason", &R::reason),
                                                 });
  return shape;
}

// Fills a temporary folder inside `captures` and renames it to the capture id as the last step, so
// a folder under that id is whole or absent. An exception before the rename leaves the cleanup to
// the TempFolder destructor. The returned document is the one written to capture.json.
record::Value store_artifacts(const fs::path& root, const record::Uuid& run_id,
                              const record::Value& objects, const OpenedFiles& opened) {
  if (!objects.is_array()) throw base::Error("objects must be an array");
  // Checked before anything is created on disk; an empty list is refused just like one above the
  // limit.
  if (objects.empty() || objects.size() > kMaxCaptureObjects)
    throw base::Error("invalid object count");
  const fs::path captures = root / "captures";
  std::error_code ec;
  // A folder that already exists is no error here, so the first and later captures take the same
  // path.
  fs::create_directories(captures, ec);
  if (ec) throw base::Error("creating " + captures.string() + ": " + ec.message());
  // Made in `captures` itself because the publishing rename cannot cross file systems.
  TempFolder temp = TempFolder::create_in(captures);
  record::Value models = record::Value::array();
  std::size_t index = 0;
  for (const auto& object : objects) {
    const auto path = object.is_object() ? object.find("path") : object.end();
    if (!object.is_object() || path == object.end() || !path->is_string()) {
      throw base::Error("missing mesh path");
    }
    const std::string source = path->get<std::string>();
    // Numbered by position, so objects sharing a file name do not collide: "a/x.stl" and "b/x.stl"
    // become model-0.stl and model-1.stl. Of the caller's name only the checked extension is kept.
    const std::string name = "model-" + std::to_string(index) + "." + mesh_extension(source);
    copy_file_synced(opened_file(opened, source), temp.path() / name);
    // Size and hash come from the copy just written, not from the source, so the entry describes
    // the bytes that are stored.
    record::Value entry = artifact_entry(temp.path() / name, name);
    // The check is optional: without a string in mesh_sha256 nothing is compared. With one, the
    // copy must hash to exactly that text, or the whole capture is dropped.
    if (auto digest = object.find("mesh_sha256"); digest != object.end() && digest->is_string()) {
      if (*digest != entry["sha256"])
        throw base::Error("source mesh changed since serial placement");
    }
    auto id = object.find("id");
    // The key is written in either case, as null when the object has no id; a given value is taken
    // over without a type check, as is the role below.
    entry["object_id"] = id == object.end() ? record::Value(nullptr) : *id;
    auto role = object.find("role");
    entry["role"] = role == object.end() ? record::Value("source_model") : *role;
    models.push_back(std::move(entry));
    ++index;
  }
  const std::string capture_id = new_capture_id();
  record::Value doc = record::Value::object();
  doc["capture_id"] = capture_id;
  doc["captured_at"] = now_rfc3339();
  doc["models"] = std::move(models);
  doc["run_id"] = run_id.to_string();
  doc["schema_version"] = 1u;
  // Written after the last model, so it lists finished copies. Its run_id is what finish_capture
  // and the scan in evidence_blocking match on later.
  write_json(temp.path() / "capture.json", doc);
  temp.publish(captures / capture_id);
  return doc;
}

// Ends the log capture that belongs to a stored capture and saves the outcome beside it. The
// ownership check comes first. Once a report exists it is returned as stored and `captures` is not
// asked again, so a repeated call gives the same answer.
record::Value finish_capture(const fs::path& root, const record::Uuid& run_id,
                             const record::Uuid& capture_id, base::LogCaptures& captures) {
  const fs::path folder = root / "captures" / capture_id.to_string();
  check_capture_run(read_json(folder / "capture.json"), run_id);
  const fs::path report_path = folder / "agent-log-report.json";
  std::error_code ec;
  // symlink_status looks at the name itself, so a link counts as existing even when its target is
  // gone.
  if (fs::exists(fs::symlink_status(report_path, ec))) return read_json(report_path);

  record::Value report;
  if (auto finished = captures.finish(capture_id.to_string())) {
    report = report_value(*finished);
  } else {
    // Without a report from `captures`, one is built from what is on disk. Both forms say complete
    // = false; a path is given only when agent.log is there as a regular file.
    report = record::Value::object();
    report["complete"] = false;
    const fs::path log = folder / "agent.log";
    if (fs::is_regular_file(fs::symlink_status(log, ec))) {
      report["path"] = log.string();
      report["reason"] = "capture_ended_or_agent_restarted";
    } else {
      report["reason"] = "agent_capture_unavailable";
    }
  }
  // Whole or not at all: a torn report would make the capture unfinishable for good.
  TempFile temp = TempFile::create_in(folder);
  temp.write_all(record::to_indented(report));
  temp.publish(report_path);
  return report;
}

// Runs one evidence operation. Status, Finish and Capture each return from their own branch, and
// what falls through is handled as an export. Parameters are checked inside the branch that needs
// them, so Status works without any.
record::Value evidence_blocking(EvidenceOp op, const fs::path& root, const record::Uuid& run_id,
                                const record::Value& params, base::LogCaptures& captures,
                                const OpenedFiles& opened) {
  // Gives a pointer into `params`, or null when the key is missing or `params` is no object; it is
  // valid only as long as `params`.
  auto param = [&](const char* key) -> const record::Value* {
    if (!params.is_object()) return nullptr;
    auto it = params.find(key);
    return it == params.end() ? nullptr : &*it;
  };
  if (op == EvidenceOp::Status) return evidence_status(root, run_id);
  if (op == EvidenceOp::Finish) {
    const auto* raw = param("capture_id");
    // Stays empty for a missing, non-string or unparsable value, so one check below covers all
    // three.
    std::optional<record::Uuid> id;
    if (raw && raw->is_string()) {
      if (auto parsed = record::Uuid::parse(raw->get_ref<const std::string&>())) id = *parsed;
    }
    if (!id) throw base::Error("capture_id must be a UUID");
    return finish_capture(root, run_id, *id, captures);
  }
  if (op == EvidenceOp::Capture) {
    std::error_code ec;
    const std::string run_text = run_id.to_string();
    // Ends the log captures of this run's earlier captures before a new one begins. The folder
    // name serves as the capture id, and the results are discarded, so no report file is written
    // here. When there is no `captures` folder yet, `ec` is set and the loop does not run.
    for (fs::directory_iterator it(root / "captures", ec), end; !ec && it != end;
         it.increment(ec)) {
      try {
        record::Value doc = read_json(it->path() / "capture.json");
        auto run = doc.is_object() ? doc.find("run_id") : doc.end();
        if (doc.is_object() && run != doc.end() && run->is_string() &&
            run->get_ref<const std::string&>() == run_text) {
          (void)captures.finish(it->path().filename().string());
        }
      } catch (const std::exception&) {
        // An unreadable earlier capture has no log capture worth ending.
      }
    }
    const auto* objects = param("objects");
    // Absent objects are passed on as null, which store_artifacts refuses as not being an array.
    record::Value doc =
        store_artifacts(root, run_id, objects ? *objects : record::Value(nullptr), opened);
    const std::string id = doc["capture_id"].get<std::string>();
    // Started only now because agent.log lies inside the folder that store_artifacts has just
    // published. A failed start does not undo the capture: it shows as agent_log_started = false,
    // a key that is in the returned document but not in capture.json.
    const bool started = captures.start(id, root / "captures" / id / "agent.log").has_value();
    doc["agent_log_started"] = started;
    return doc;
  }
  const auto* dest = param("dest_path");
  if (!dest || !dest->is_string()) throw base::Error("destination required");
  // A destination that cannot be opened is passed along as an error value. export_evidence throws
  // it after reading the manifest, so a run without a manifest is reported first.
  return export_evidence(root, root.parent_path(), run_id,
                         hold_export_destination(dest->get<std::string>()));
}

// Checks that the G-code carries this run's id, stamps it, hashes the stamped file and, when
// evidence is asked for, seals the run with it. The hash has to follow the stamping, or it would
// describe a file that has since been replaced or changed.
PrepareOutcome prepare_blocking(const PrepareWork& work) {
  (void)opened_file(work.opened, work.gcode.string());
  // The call above has thrown if the entry is missing or holds no file, so this pointer is not
  // null.
  std::shared_ptr<const base::CallerFile> gcode = work.opened.at(work.gcode.string()).file;
  const PassportMarkers markers = read_passport_markers(*gcode);
  // Tested before the stamping, so a file without the reserved id is refused unstamped.
  if (!markers.found || markers.run_id != work.run_id) {
    throw base::Error("File does not contain the reserved run ID");
  }
  // From here on the G-code is the stamped file, read through its own descriptor.
  gcode = write_recording_identity(gcode, work.gcode, work.identity, work.data_dir);
  PrepareOutcome out;
  out.gcode_sha256 = file_sha256(*gcode);
  // Without evidence the hash is the whole result, and no capture_id is required.
  if (!work.evidence) return out;
  std::optional<record::Uuid> capture_id;
  if (work.params.is_object()) {
    if (auto it = work.params.find("capture_id"); it != work.params.end() && it->is_string()) {
      if (auto parsed = record::Uuid::parse(it->get_ref<const std::string&>()))
        capture_id = *parsed;
    }
  }
  if (!capture_id) throw base::Error("evidence capture required");
  SealInputs in{
      work.evidence->first,   work.run_id,           *capture_id, work.gcode, work.preparation,
      record::Value(nullptr), work.evidence->second, gcode,       work.opened};
  // `params` is known to be an object here, since capture_id could only have come from one.
  // Without this key the evidence stays null.
  if (auto it = work.params.find("evidence"); it != work.params.end()) in.evidence = *it;
  out.manifest = seal_run_evidence(in);
  return out;
}

}  // namespace traceability
