#pragma once
// The creation scripts of agent.db. Every statement is "IF NOT EXISTS" or "OR IGNORE", so running
// a script again on an existing file changes nothing. Files made by earlier versions are opened
// again, so column names, types, defaults and check lists must never change here; new columns
// go through the add-column migrations of db.cpp as well.

#include <array>
#include <string_view>

namespace db::schema {

// printers, jobs, parameter_adjustments, generation_chats.
extern const std::string_view kCoreTables;
// print_experience.
extern const std::string_view kPrintExperience;
// profile_events to filament_catalog, including the free apply_lock row.
extern const std::string_view kProfileTables;

struct AddedColumn {
  std::string_view table;
  std::string_view column;
  std::string_view declaration;
};

// Columns introduced after the first release, applied in this order to older files.
inline constexpr std::array<AddedColumn, 7> kAddedColumns{{
    {"printers", "camera_url", "TEXT"},
    {"jobs", "preset_ids", "TEXT NOT NULL DEFAULT '[]'"},
    {"active_set", "spool_count", "INTEGER NOT NULL DEFAULT 1"},
    {"active_set", "print_head", "INTEGER"},
    {"profile_events", "client", "TEXT"},
    {"jobs", "printer_file", "TEXT"},
    {"jobs", "printer_job_id", "TEXT"},
}};

}  // namespace db::schema
