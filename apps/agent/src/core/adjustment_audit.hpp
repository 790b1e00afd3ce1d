#pragma once
// The audit of parameter changes made to a running job (table `parameter_adjustments`): one row
// per change, written before the change is reported as done. The caller holds the database lock.
#include <cstdint>
#include <optional>
#include <string>

#include "core/sqlite.hpp"

namespace jobs {

struct ParameterAdjustment {
  std::string job_id;
  std::string printer_id;
  std::int64_t timestamp = 0;  // Unix seconds
  std::string actor;
  std::optional<std::string> actor_session;
  std::string parameter_kind;
  std::optional<double> old_value;
  double new_value = 0;
  std::string reason;
};

// Writes the row, not yet confirmed by anyone. Throws db::SqliteError when it cannot be written.
void record_adjustment(db::Connection& conn, const ParameterAdjustment& adjustment);

}  // namespace jobs
