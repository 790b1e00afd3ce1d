#include "core/adjustment_audit.hpp"

namespace jobs {

void record_adjustment(db::Connection& conn, const ParameterAdjustment& a) {
  conn.execute(
      "INSERT INTO parameter_adjustments\n"
      "              (job_id, printer_id, timestamp, actor, actor_session,\n"
      "               parameter_kind, old_value, new_value, reason, confirmed_by)\n"
      "             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, NULL)",
      a.job_id, a.printer_id, a.timestamp, a.actor, a.actor_session, a.parameter_kind, a.old_value,
      a.new_value, a.reason);
}

}  // namespace jobs
