/*
 * Turns a job's end into one outcome for each of its presets. The row supplies the preset ids, the
 * store counts the outcome, and the totals read back go out as a preset event.
 */
#include "print_jobs/outcome_health.hpp"

#include "base/error.hpp"
#include "base/log.hpp"
#include "core/db.hpp"
#include "print_jobs/rows.hpp"
#include "profile/store/preset_health.hpp"
#include "record/datetime.hpp"
#include "record/record.hpp"

namespace print_jobs {

void record_preset_health(core::AgentState& state, const std::string& job_id, jobs::JobState to) {
  jobs::PrintJobRecord job;
  try {
    job = load_job(state, job_id);
  } catch (const std::exception& e) {
    base::log::warn("preset-health: job lookup failed",
                    {{"e", base::chain_text(e)}, {"job_id", job_id}});
    return;
  }
  if (job.preset_ids.empty()) return;
  // Any other state, canceled included, stops here, so below this line what is not a success is a
  // failure.
  if (to != jobs::JobState::Completed && to != jobs::JobState::Failed) return;
  const bool success = to == jobs::JobState::Completed;
  // Taken once, so all presets of the job carry the same time for this outcome.
  const std::string at =
      record::DateTime::now().to_rfc3339(record::DateTime::Fraction::Auto, false);
  for (const auto& text : job.preset_ids) {
    auto id = record::Uuid::parse(text);
    if (!id) {
      base::log::warn("preset-health: invalid preset uuid", {{"preset_id", text}});
      continue;
    }
    // Filled under the database lock and used after it is released, so the event is sent without
    // holding the lock.
    std::optional<profile::store::PresetHealth> health;
    {
      auto conn = state.db->lock();
      auto counted = profile::store::preset_health::record_outcome(*conn, *id, success,
                                                                   std::nullopt, job_id, at);
      if (!counted) {
        base::log::warn("preset-health: record failed",
                        {{"e", counted.error().text()}, {"preset_id", text}});
        continue;
      }
      // The outcome is already counted here; when the totals cannot be read back, the count stands
      // and only the event is missed.
      if (auto read = profile::store::preset_health::get(*conn, *id)) health = *read;
    }
    if (health) {
      profile::store::PresetEvent event{
          profile::store::PresetHealthChanged{*id, health->prints_total, health->prints_succeeded}};
      state.events.preset.send(core::PresetEvent{record::to_value(event)});
    }
  }
}

}  // namespace print_jobs
