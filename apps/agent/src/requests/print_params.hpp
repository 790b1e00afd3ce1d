#pragma once
// Parameters of the print methods (submit, confirmation, job lists, job control), of the
// experience review and of the recording download, with the records a submission carries.
//
// Forms only: whether a printer is connected, a snapshot passes the print-experience limits,
// a file is a placeholder slice or a destination ends in .mp4 is for the handlers to say.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "record/record.hpp"

namespace requests {

// The longest lists a print call takes (README, "Bounds"): what a job stores is listed back by
// agent.print.list_jobs and the history, so it stays small.
inline constexpr std::size_t kMaxVexmoorBindings = 64;
inline constexpr std::size_t kMaxPresetIds = 64;
inline constexpr std::size_t kMaxPresetIdBytes = 256;
inline constexpr std::size_t kMaxConfirmParts = 1000;

// Which slot of the 4-spool filament system feeds which head. Refuses unknown members.
struct VexmoorBinding {
  std::string machine_slot;
  std::uint32_t head_idx = 0;
  static const record::Shape& record_shape();
};

// The print-experience snapshot sent with a submission. Refuses unknown members; settings are
// kept in key order, so the written form lists them sorted.
// The settings snapshot sent with a submission and kept with the print job: format version,
// the settings the print used (keys in ascending byte order), the number of objects and whether
// any object carried settings of its own.
struct Snapshot {
  std::uint8_t version = 0;
  std::map<std::string, record::Value> settings;
  std::uint32_t object_count = 0;
  bool has_object_overrides = false;

  // Setting values compare with their number kinds: 1 is not 1.0.
  bool operator==(const Snapshot&) const;
  static const record::Shape& record_shape();
};

struct PrintSubmitParams {
  record::AtMost<VexmoorBinding, kMaxVexmoorBindings> vexmoor_bindings;
  std::optional<Snapshot> experience_snapshot;
  std::string printer_id;
  std::optional<std::string> project_hash;
  std::optional<std::string> gcode_path;
  std::optional<std::string> remote_name;
  std::optional<std::string> gcode_contents;
  record::AtMost<std::string, kMaxPresetIds> preset_ids;
  std::optional<record::Uuid> traceability_run_id;
  bool start = true;
  static const record::Shape& record_shape();
};

// agent.print.list_jobs and agent.print.history. Every field may be left out, but unlike
// printer_id a project_hash given as null is refused.
struct PrintListParams {
  std::optional<std::string> printer_id;
  std::optional<std::string> project_hash;
  std::uint32_t limit = 100;
  static const record::Shape& record_shape();
};

struct PrintJobIdParams {
  std::string job_id;
  static const record::Shape& record_shape();
};

// agent.print.request_confirm: a print that a person confirms in the slicer window.
struct ConfirmParams {
  std::string printer_id;
  std::string gcode_path;
  std::optional<std::string> remote_name;
  bool start = false;
  record::AtMost<std::string, kMaxPresetIds> preset_ids;
  record::AtMost<std::string, kMaxConfirmParts> parts;
  std::optional<std::uint64_t> wait_ms;
  static const record::Shape& record_shape();
};

// The agent.print.submit params made from an accepted confirmation: exactly printer_id,
// gcode_path, remote_name (null when none), preset_ids and start. start must travel with
// them: left out, the submission would take its own default (true) and start a print that
// the person confirmed for upload only.
record::Value confirmed_submit_params(const ConfirmParams& confirm);

// agent.traceability.download_recording. Refuses unknown members. The destination is taken as
// given; the handler checks that it is absolute and ends in .mp4.
struct EvidenceExportParams {
  record::Uuid run_id;
  std::filesystem::path dest_path;
  static const record::Shape& record_shape();
};
using RecordingDownloadParams = EvidenceExportParams;

// agent.experience.review. Refuses unknown members; note is never none.
struct Review {
  std::string job_id;
  std::optional<std::string> quality;
  std::string note;
  static const record::Shape& record_shape();
};

// The `truncated` flag of the cloud's print-records page: any JSON value is accepted and only
// the literal true counts as true, as the service promises no boolean there.
struct TolerantFlag {
  bool value = false;

  static constexpr std::string_view record_untagged_name = "TolerantFlag";
  static bool record_from_value(const record::Value& v, TolerantFlag& out) {
    out.value = v.is_boolean() && v.get<bool>();
    return true;
  }
  static record::Value record_to_value(const TolerantFlag& in) { return in.value; }
};

}  // namespace requests
