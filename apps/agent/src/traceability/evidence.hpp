#pragma once
// The local evidence of a serial run under the evidence root ("print-evidence" in the data
// folder): captures of the source meshes with the agent's log of the interval, the sealed,
// immutable run folder with its manifest, its status and its export as a zstd-compressed tar.
// Every operation is synchronous file work for the blocking pool; failures are thrown as
// base::Error with the detailed reason, which the handlers replace by one user message.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "record/uuid.hpp"
#include "record/value.hpp"

namespace base {
class CallerDestination;
class CallerFile;
class LogCaptures;
}  // namespace base

namespace record {
class Shape;
}

namespace traceability {

// The most source meshes one capture takes; its handler refuses more before it opens any.
inline constexpr std::size_t kMaxCaptureObjects = 500;
// The most log files one sealed run holds, the capture's own log among them; the preparation
// refuses more before it opens any.
inline constexpr std::size_t kMaxLogFiles = 8;

// The report of an ended print-log capture ("agent-log-report.json" in the capture folder).
struct AgentLogReport {
  std::uint64_t bytes = 0;
  bool complete = false;  // false also when the final flush failed
  std::uint64_t events = 0;
  std::string path;
  std::optional<std::string> reason;  // "size_limit", "write_failed", "flush_failed"
  static const record::Shape& record_shape();
};

// A caller's file as its handler found it at the call: open and judged, or why it did not open
// ("<path>: No such file or directory").
struct OpenedFile {
  std::shared_ptr<const base::CallerFile> file;
  std::string failure;
};

// The caller's files a request names, opened and judged by its handler, by the path as the
// request wrote it: the work reads these descriptors, never the names again.
using OpenedFiles = std::map<std::string, OpenedFile>;

// The file the handler opened under `path`. Throws base::Error "reading <path>: <why>" for one
// that did not open at the call, and for a path the handler never opened: a name is never
// opened later, when it may lead elsewhere.
const base::CallerFile& opened_file(const OpenedFiles& opened, const std::string& path);

// Makes a capture of the objects' source meshes for the run; the capture document as written.
// Each mesh is read from its descriptor among `opened`.
record::Value store_artifacts(const std::filesystem::path& root, const record::Uuid& run_id,
                              const record::Value& objects, const OpenedFiles& opened = {});

// The telemetry scrubber, then every line naming a credential replaced whole; "\r\n" becomes
// "\n" and the text has no final line break.
std::string sanitize_text(std::string_view text);
// Every string of the value sanitized; keys and other values unchanged.
record::Value sanitize_json(const record::Value& value);

struct SealInputs {
  std::filesystem::path root;
  record::Uuid run_id;
  record::Uuid capture_id;
  std::filesystem::path gcode;
  record::Value preparation;
  record::Value evidence;
  std::string agent_log_tail;
  // The G-code, open (`gcode` only names it), and the caller's log files.
  std::shared_ptr<const base::CallerFile> gcode_file{};
  OpenedFiles opened{};
};

// Seals the run's evidence, or gives back the stored manifest when it was sealed with the same
// G-code, capture and preparation.
record::Value seal_run_evidence(const SealInputs& in);

// {"available": false} or {"available": true, "manifest": ...}.
record::Value evidence_status(const std::filesystem::path& root, const record::Uuid& run_id);

// An export's destination as found when the call arrived: its folder held open, or why it could
// not be ("export requires an absolute destination", "resolving <folder>: <reason>").
using ExportDestination =
    std::expected<std::shared_ptr<const base::CallerDestination>, std::string>;

// Holds the folder of `destination` (absolute, with a file name). Blocks on the file system.
ExportDestination hold_export_destination(const std::string& destination);

// Writes the run's archive through the held folder (which must lie outside `data_dir`, which
// holds the evidence root and the agent's own files, by what it is, not by a name) under the
// destination's file name; {"path": destination as given}.
record::Value export_evidence(const std::filesystem::path& root,
                              const std::filesystem::path& data_dir, const record::Uuid& run_id,
                              const ExportDestination& destination);

// Ends the capture's print-log capture once and keeps its report in the capture folder; later
// calls give the kept report.
record::Value finish_capture(const std::filesystem::path& root, const record::Uuid& run_id,
                             const record::Uuid& capture_id, base::LogCaptures& captures);

// The four evidence methods: evidence, capture_evidence, finish_evidence and export_evidence.
enum class EvidenceOp { Status, Capture, Finish, Export };

record::Value evidence_blocking(EvidenceOp op, const std::filesystem::path& root,
                                const record::Uuid& run_id, const record::Value& params,
                                base::LogCaptures& captures, const OpenedFiles& opened = {});

struct PrepareWork {
  std::filesystem::path gcode;
  record::Value identity;
  record::Value params;
  record::Value preparation;
  record::Uuid run_id;
  // The evidence root and the agent log tail, only when the request names a capture.
  std::optional<std::pair<std::filesystem::path, std::string>> evidence;
  // The caller's files (the G-code under `gcode`'s text, the log files), opened and judged.
  OpenedFiles opened;
  // The agent's data folder: the stamped G-code is never published into it.
  std::filesystem::path data_dir{};
};

struct PrepareOutcome {
  std::string gcode_sha256;
  std::optional<record::Value> manifest;
};

// Checks the run marker, stamps the recording identity, hashes the file and, with a capture,
// seals the run's evidence.
PrepareOutcome prepare_blocking(const PrepareWork& work);

}  // namespace traceability
