#pragma once
// A process's memory figures from /proc/<pid>/status, and the reset of its peak.
#include <fstream>
#include <string>
#include <string_view>

namespace bench {

// The field ("VmRSS", "VmHWM") in KiB; 0 when the process or the field is missing.
inline long proc_status_kib(int pid, std::string_view field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  const std::string key = std::string(field) + ":";
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(key)) return std::stol(line.substr(key.size()));
  }
  return 0;
}

// Starts the peak (VmHWM) again from the current resident set.
inline void reset_peak(int pid) {
  std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
}

}  // namespace bench
