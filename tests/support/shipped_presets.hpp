#pragma once
// The shipped machine, process, filament and extruder presets, and a way to make them the active
// selection of an agent's database before a test slices or prints with it.
#include <filesystem>
#include <string>

#include "support/rpc_reply.hpp"

namespace support::shipped {

inline const std::string kMachine = "7a1f0c52-3b6e-4c1d-9e2a-5d8b0f4a1a01";
inline const std::string kProcess = "7a1f0c52-3b6e-4c1d-9e2a-5d8b0f4a1b01";
inline const std::string kFilament = "7a1f0c52-3b6e-4c1d-9e2a-5d8b0f4a1c01";
inline const std::string kExtruder = "7a1f0c52-3b6e-4c1d-9e2a-5d8b0f4a1e01";

// The second shipped family: the RX517 machine, its process, filament and extruder.
inline const std::string kMachineRx517 = "7a1f0c52-3b6e-4c1d-9e2a-5d8b0f4a1a02";
inline const std::string kProcessRx517 = "7a1f0c52-3b6e-4c1d-9e2a-5d8b0f4a1b02";
inline const std::string kFilamentRx517 = "7a1f0c52-3b6e-4c1d-9e2a-5d8b0f4a1c02";
inline const std::string kExtruderRx517 = "7a1f0c52-3b6e-4c1d-9e2a-5d8b0f4a1e02";

// Makes the shipped machine with its process, extruder and one spool of its filament active (the
// first family, or the RX517 one); answers SQLite's error text, empty on success.
inline std::string activate(const std::filesystem::path& db_file, bool rx517 = false) {
  const std::string& m = rx517 ? kMachineRx517 : kMachine;
  const std::string& p = rx517 ? kProcessRx517 : kProcess;
  const std::string& f = rx517 ? kFilamentRx517 : kFilament;
  const std::string& e = rx517 ? kExtruderRx517 : kExtruder;
  return exec_sql(
      db_file, "INSERT OR REPLACE INTO active_triple VALUES (1, '" + m + "', '" + p + "', '" + f +
                   "', '2026-01-01T00:00:00Z');" +
                   "INSERT OR REPLACE INTO active_set (id, machine_preset_id, process_preset_id, "
                   "extruder_count, spool_count, activated_at) VALUES (1, '" +
                   m + "', '" + p + "', 1, 1, '2026-01-01T00:00:00Z');" +
                   "DELETE FROM active_set_slots; DELETE FROM active_set_spools;" +
                   "INSERT INTO active_set_slots VALUES (0, '" + e + "', '" + f + "', 'user');" +
                   "INSERT INTO active_set_spools VALUES (0, '" + f + "', 0, NULL, 'user');");
}

}  // namespace support::shipped
