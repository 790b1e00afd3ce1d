/*
 * Renders a slice job as JSON and derives the small values a run needs: a project title, the bed
 * centre and the warnings of an event. The functions are independent and keep no changing state;
 * only to_json leans on another, state_text. JSON that comes in is checked for its type before it
 * is read, so an unexpected shape leads to a default or an empty result.
 */
#include "slicing/job.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>

#include "base/utf8.hpp"

namespace slicing {

std::string_view state_text(record::SliceJobState state) {
  switch (state) {
    case record::SliceJobState::Slicing: return "slicing";
    case record::SliceJobState::Completed: return "completed";
    case record::SliceJobState::Failed: return "failed";
    case record::SliceJobState::Canceled: return "canceled";
  }
  // Reached only by a value outside the enumerators.
  return "slicing";
}

// Optional fields are tested for presence, not value, so a total_layers of 0 is still written.
nlohmann::json SliceJob::to_json() const {
  nlohmann::json v = nlohmann::json::object();
  v["job_id"] = job_id;
  v["state"] = state_text(state);
  if (gcode_path) v["gcode_path"] = *gcode_path;
  if (total_layers) v["total_layers"] = *total_layers;
  if (suggested_filename) v["suggested_filename"] = *suggested_filename;
  if (error) v["error"] = *error;
  if (!warnings.empty()) v["warnings"] = warnings;
  if (print_job_id) v["print_job_id"] = *print_job_id;
  if (print_error) v["print_error"] = *print_error;
  return v;
}

// Only the last extension is dropped: "/a/part.v2.stl" gives "part.v2". A path ending in a slash
// has no file name and gets the default.
std::string project_title(const std::string& input) {
  std::filesystem::path p(input);
  std::string stem = p.has_filename() ? p.stem().string() : std::string();
  if (stem.empty()) return "agent slice";
  return stem;
}

std::pair<double, double> bed_center(const nlohmann::json& config) {
  // Stands in for a missing machine, so the pointer is never null and the type checks below simply
  // fail.
  static const nlohmann::json kNull;
  const nlohmann::json* machine = &kNull;
  if (config.is_object()) {
    if (auto it = config.find("machine"); it != config.end()) machine = &*it;
  }
  // The largest x and y of the printable outline, when every point is a pair of numbers.
  std::optional<std::pair<double, double>> largest;
  if (machine->is_object()) {
    auto area = machine->find("printable_area");
    if (area != machine->end() && area->is_array() && !area->empty()) {
      double mx = std::numeric_limits<double>::lowest(), my = mx;
      bool usable = true;
      for (const auto& pt : *area) {
        if (!pt.is_array() || pt.size() < 2 || !pt[0].is_number() || !pt[1].is_number()) {
          // One malformed point discards the whole outline, not just that point.
          usable = false;
          break;
        }
        double x = pt[0].get<double>(), y = pt[1].get<double>();
        if (!std::isnan(x)) mx = std::max(mx, x);
        if (!std::isnan(y)) my = std::max(my, y);
      }
      if (usable) largest = std::pair{mx, my};
    }
  }
  // Each axis picks its source separately. With bed_size_x 250, no bed_size_y and an outline
  // reaching 210 in y, the centre is 125, 105.
  auto axis = [&](const char* size_key, bool is_x) {
    if (machine->is_object()) {
      auto it = machine->find(size_key);
      if (it != machine->end() && it->is_number()) return it->get<double>() / 2;
    }
    if (largest) return (is_x ? largest->first : largest->second) / 2;
    return 200.0;
  };
  return {axis("bed_size_x", true), axis("bed_size_y", false)};
}

std::vector<std::string> slice_warnings(const nlohmann::json& event) {
  std::vector<std::string> out;
  if (!event.is_object()) return out;
  auto it = event.find("warnings");
  if (it == event.end() || !it->is_array()) return out;
  for (const auto& w : *it) {
    if (!w.is_string()) continue;
    const auto& s = w.get_ref<const std::string&>();
    // Blank means whitespace only, the empty string included; other strings keep their outer
    // spaces.
    if (s.find_first_not_of(" \t\r\n\f\v") == std::string::npos) continue;
    out.push_back(s);
  }
  return out;
}

}  // namespace slicing
