#pragma once
// The print experience store: per job, a small snapshot of the settings the print was sliced with
// and the user's later review (table `print_experience`), and the reviewed past prints on the
// same printer, material and nozzle handed to the AI as untrusted observations.
// The caller holds the database lock (and, for submit, the transaction around the job insert).
// Failures are thrown: base::Error with the texts below, db::SqliteError with SQLite's text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/print_experience_snapshot.hpp"
#include "core/sqlite.hpp"

namespace print_experience {

inline constexpr std::size_t kMaxSettings = 500;
inline constexpr std::uint32_t kMaxObjectCount = 10000;
inline constexpr std::size_t kMaxStoredBytes = 16000;
inline constexpr std::size_t kMaxKeyBytes = 100;
inline constexpr std::size_t kMaxTextValueBytes = 100;
inline constexpr std::size_t kMaxArrayElements = 16;
inline constexpr std::size_t kMaxNoteChars = 1000;
inline constexpr std::size_t kMaxObservations = 5;
inline constexpr std::size_t kMaxObservationBytes = 24000;

inline constexpr std::string_view kInvalidSnapshot = "Invalid print experience snapshot";
inline constexpr std::string_view kInvalidSetting = "Invalid print experience setting: ";
inline constexpr std::string_view kInvalidReview =
    "Invalid quality or note (maximum 1000 characters)";
inline constexpr std::string_view kNotFinished = "Review the print after it has finished";

struct ExperienceJob {
  std::string job_id;
  std::string printer_id;
  std::string printer_name;  // the printer id when the printer is gone
  std::string state;         // as stored
  std::optional<std::int64_t> started_at;
  std::optional<Snapshot> snapshot;
  std::optional<std::string> quality;
  std::string note;

  static const record::Shape& record_shape();
};

nlohmann::json to_json(const ExperienceJob& job);

bool is_allowed_setting_key(std::string_view key);
bool is_allowed_setting_value(const nlohmann::json& value);

// Throws base::Error with kInvalidSnapshot or kInvalidSetting + key (first failing check).
void validate_snapshot(const Snapshot& snapshot);

void record_snapshot(db::Connection& conn, std::string_view job_id, const Snapshot& snapshot);
std::vector<ExperienceJob> list_recent_jobs(db::Connection& conn);
void review_job(db::Connection& conn, std::string_view job_id,
                const std::optional<std::string>& quality, std::string_view note);

// Up to five observations (JSON objects) of reviewed prints matching the profile's printer,
// filament types and nozzle diameters; empty when the profile does not say enough.
std::vector<nlohmann::json> load_ai_context(db::Connection& conn, const nlohmann::json& profile);
std::string format_observations(const std::vector<nlohmann::json>& observations);

}  // namespace print_experience
