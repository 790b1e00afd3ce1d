// Slicing over /rpc as the slicer interface does it: the real agent, the real daemon beside it
// and the real engine for the happy paths; scripted fake daemons (VANTREL_DAEMON_PATH) for the
// failures of the daemon.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "support/agent_process.hpp"
#include "support/cube_stl.hpp"
#include "support/gcode_reader.hpp"
#include "support/http_test_server.hpp"
#include "support/killed_step_testing.hpp"
#include "support/private_tmpfs.hpp"
#include "support/rpc_session.hpp"
#include "support/shipped_presets.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace slice_jobs_test {
namespace {

const fs::path kAgent = AGENT_EXECUTABLE;
const fs::path kFakeDaemon = FAKE_DAEMON;

std::string fixture(const std::string& name) {
  return std::string(AGENT_FIXTURES_DIR) + "/models/3mf/" + name;
}

// Processes whose parent is `pid`.
std::vector<int> children_of(int pid) {
  std::vector<int> out;
  DIR* d = ::opendir("/proc");
  while (dirent* e = ::readdir(d)) {
    int p = std::atoi(e->d_name);
    if (p <= 0) continue;
    std::string stat = support::read_text(fs::path("/proc") / e->d_name / "stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == pid &&
        state != 'Z') {
      out.push_back(p);
    }
  }
  ::closedir(d);
  return out;
}

class Agent {
 public:
  using Env = std::map<std::string, std::string>;
  explicit Agent(Env extra = {}) {
    Env env = {{"XDG_DATA_HOME", dir_.path().string()},
               {"TMPDIR", dir_.path().string()},
               {"VANTREL_AGENT_LOG", "debug"}};
    for (auto& e : extra) env[e.first] = e.second;
    proc_ = std::make_unique<support::AgentProcess>(kAgent, std::vector<std::string>{"run"}, env);
    auto ready = proc_->wait_for_log("agent ready");
    if (!ready) throw std::runtime_error(proc_->stderr_text());
    port_ = static_cast<std::uint16_t>(ready->at("fields").at("port").get<int>());
    auto endpoint =
        json::parse(support::read_text(dir_.path() / "Vantrel Ruridu" / "agent.endpoint"));
    rpc_ = std::make_unique<support::RpcSession>(port_, endpoint["token"], "ui-test",
                                                 std::chrono::seconds(90));
  }

  // Another session, opened with hello as `client_id`.
  std::unique_ptr<support::RpcSession> session(const std::string& client_id) {
    auto endpoint =
        json::parse(support::read_text(dir_.path() / "Vantrel Ruridu" / "agent.endpoint"));
    return std::make_unique<support::RpcSession>(port_, endpoint["token"], client_id);
  }

  // A call's reply; notifications that come first are kept for next_event.
  json call(const std::string& method, json params) {
    return rpc_->call(method, std::move(params));
  }

  json next_event() { return rpc_->next("agent.slice.event"); }

  // The event that ends the job (skipping "slicing").
  json final_event(const std::string& job) {
    for (;;) {
      json e = next_event();
      if (e.is_null()) return e;
      if (e["job_id"] == job && e["state"] != "slicing") return e;
    }
  }

  // Makes a shipped machine with its process, extruder and one spool of its filament active.
  void activate_shipped_presets(bool rx517 = false) {
    ASSERT_EQ(support::shipped::activate(dir_.path() / "Vantrel Ruridu" / "agent.db", rx517), "");
  }

  fs::path tmp() const { return dir_.path(); }
  // The per-user slice folder under the agent's TMPDIR.
  fs::path slice_dir() const { return tmp() / ("vantrel-slicer-" + std::to_string(::geteuid())); }
  support::AgentProcess& process() { return *proc_; }
  std::uint16_t port() const { return port_; }

 private:
  support::TempDir dir_;
  std::unique_ptr<support::AgentProcess> proc_;
  std::uint16_t port_ = 0;
  std::unique_ptr<support::RpcSession> rpc_;
};

// A child ends on its own time after the job's last event; a busy machine may take a while.
bool no_children_left(Agent& a) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!children_of(a.process().pid()).empty()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// SQLite's own verdict on a database file, read-only: "ok" for a whole database; a G-code or any
// other file written over it reads as the open's or the check's error.
std::string quick_check(const fs::path& db) {
  sqlite3* handle = nullptr;
  std::string verdict;
  if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    verdict = sqlite3_errmsg(handle);
  } else {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(handle, "PRAGMA quick_check", -1, &stmt, nullptr) != SQLITE_OK) {
      verdict = sqlite3_errmsg(handle);
    } else if (sqlite3_step(stmt) == SQLITE_ROW) {
      verdict = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    } else {
      verdict = sqlite3_errmsg(handle);
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(handle);
  return verdict;
}

TEST(SliceJobs, SlicesBox3mfWithTheRealDaemonAndLeavesNoProcess) {
  Agent a;
  a.activate_shipped_presets();
  auto out = a.tmp() / "exported.gcode";
  auto r = a.call("agent.slice.file", {{"input", fixture("box.3mf")}, {"output", out.string()}});
  ASSERT_TRUE(r.contains("result")) << r.dump();
  std::string job = r["result"]["job_id"];
  EXPECT_EQ(job.size(), 26u);
  EXPECT_EQ(r["result"].size(), 1u);

  auto second = a.call("agent.slice.file", {{"input", fixture("box.3mf")}});
  ASSERT_TRUE(second.contains("error")) << second.dump();
  EXPECT_EQ(second["error"]["code"], -32603);
  EXPECT_EQ(second["error"]["message"], "internal: already slicing job " + job);

  auto first = a.next_event();
  EXPECT_EQ(first, (json{{"job_id", job}, {"state", "slicing"}}));
  auto done = a.final_event(job);
  ASSERT_EQ(done["state"], "completed") << done.dump() << a.process().stderr_text();
  // The output is the job's G-code: the slice folder keeps no second copy.
  fs::path gcode = done["gcode_path"].get<std::string>();
  EXPECT_EQ(gcode, out);
  EXPECT_GT(done["total_layers"].get<int>(), 0);
  EXPECT_EQ(done["suggested_filename"], "box.gcode");

  // Every extrusion lies inside the printable area the profile reports.
  auto resolved = a.call("profile.resolve_slice_once", json::object());
  json area = resolved["result"]["resolved_config"]["machine"]["printable_area"];
  ASSERT_TRUE(area.is_array()) << resolved.dump().substr(0, 2000);
  double max_x = 0, max_y = 0, min_x = 1e9, min_y = 1e9;
  for (const auto& p : area) {
    max_x = std::max(max_x, p[0].get<double>()), max_y = std::max(max_y, p[1].get<double>());
    min_x = std::min(min_x, p[0].get<double>()), min_y = std::min(min_y, p[1].get<double>());
  }
  std::istringstream lines(support::read_text(gcode));
  std::string line;
  int extrusions = 0;
  while (std::getline(lines, line)) {
    if (!line.starts_with("G1 ") || line.find(" E") == std::string::npos) continue;
    auto x = line.find(" X"), y = line.find(" Y");
    if (x == std::string::npos || y == std::string::npos) continue;
    double px = std::stod(line.substr(x + 2)), py = std::stod(line.substr(y + 2));
    ++extrusions;
    ASSERT_TRUE(px >= min_x && px <= max_x && py >= min_y && py <= max_y) << line;
  }
  EXPECT_GT(extrusions, 100);

  auto status = a.call("agent.slice.status", {{"job_id", job}});
  EXPECT_EQ(status["result"], done);
  auto cancel = a.call("agent.slice.cancel", {{"job_id", job}});
  EXPECT_EQ(cancel["result"], json::object());
  EXPECT_TRUE(no_children_left(a));

  // The READY line reached the debug log, its token did not.
  std::string log = a.process().stderr_text();
  auto at = log.find("READY port=");
  ASSERT_NE(at, std::string::npos);
  EXPECT_NE(log.find("token=<redacted>", at), std::string::npos);
}

// Replaces every "[name]" of a G-code template by its value.
std::string expand(std::string text, const std::map<std::string, std::string>& values) {
  for (const auto& [name, value] : values) {
    const std::string placeholder = "[" + name + "]";
    for (auto at = text.find(placeholder); at != std::string::npos;
         at = text.find(placeholder, at)) {
      text.replace(at, placeholder.size(), value);
      at += value.size();
    }
  }
  return text;
}

std::string value_text(const json& v) {
  return v.is_number_integer() ? std::to_string(v.get<long>()) : v.dump();
}

// The cube sliced with the shipped presets, read the way Klipper reads it.
class ShippedFamily : public ::testing::TestWithParam<bool> {};

TEST_P(ShippedFamily, ACubeSlicedWithTheShippedPresetsRunsOnKlipper) {
  Agent a;
  a.activate_shipped_presets(GetParam());
  auto cube = a.tmp() / "cube-20mm.stl";
  support::write_cube_stl(cube, 20);
  auto resolved = a.call("profile.resolve_slice_once", json::object());
  ASSERT_EQ(resolved.value("error", json()), json());
  const json config = resolved["result"]["resolved_config"];
  const json& machine = config["machine"];
  const json& filament = config["filaments"][0];
  const json& extruder = config["extruders"][0];
  const json& process = config["process"];

  auto r = a.call("agent.slice.file", {{"input", cube.string()}});
  ASSERT_TRUE(r.contains("result")) << r.dump();
  auto done = a.final_event(r["result"]["job_id"]);
  ASSERT_EQ(done["state"], "completed") << done.dump() << a.process().stderr_text();
  const auto program =
      support::gcode::read(support::read_text(done["gcode_path"].get<std::string>()));

  // Every line is one Klipper runs.
  auto breaks = support::gcode::klipper_rule_breaks(program);
  EXPECT_TRUE(breaks.empty()) << breaks.size() << " breaks, the first: " << breaks.front();

  // The machine's start G-code, with the sliced temperatures in it, comes first.
  ASSERT_TRUE(machine["machine_start_gcode"].is_string());
  const std::string start = expand(
      machine["machine_start_gcode"],
      {{"first_layer_bed_temperature", value_text(filament["bed_temperature_initial_layer"])},
       {"first_layer_temperature", value_text(filament["nozzle_temperature_initial_layer"])}});
  auto start_at = support::gcode::find_block(program, start);
  ASSERT_TRUE(start_at) << start;
  const std::size_t model_from = *start_at + std::count(start.begin(), start.end(), '\n');

  // The model: moves after the start G-code up to the end G-code's first line.
  const std::string end_template = machine["machine_end_gcode"];
  const std::string end_first = end_template.substr(0, end_template.find('\n'));
  std::size_t model_to = program.lines.size();
  for (std::size_t i = model_from; i < program.lines.size(); ++i) {
    if (program.lines[i] == end_first) model_to = i;
  }
  ASSERT_LT(model_to, program.lines.size()) << "no end G-code";
  std::vector<const support::gcode::Move*> model;
  for (const auto& m : program.moves) {
    if (m.command->line > model_from && m.command->line <= model_to) model.push_back(&m);
  }
  ASSERT_GT(model.size(), 1000u);

  // Extrusion stays on the bed; layers are where the process puts them.
  double min_x = 1e9, min_y = 1e9, max_x = -1e9, max_y = -1e9;
  for (const auto& p : machine["printable_area"]) {
    min_x = std::min(min_x, p[0].get<double>()), max_x = std::max(max_x, p[0].get<double>());
    min_y = std::min(min_y, p[1].get<double>()), max_y = std::max(max_y, p[1].get<double>());
  }
  std::set<double> layers;
  for (const auto* m : model) {
    if (m->extruded <= 0 || (m->x0 == m->x1 && m->y0 == m->y1)) continue;
    for (auto [x, y] : {std::pair{m->x0, m->y0}, std::pair{m->x1, m->y1}}) {
      ASSERT_TRUE(x >= min_x && x <= max_x && y >= min_y && y <= max_y)
          << "line " << m->command->line << ": " << m->command->text;
    }
    layers.insert(std::round(m->z1 * 1000) / 1000);
  }
  const double first = process["initial_layer_height"], height = process["layer_height"];
  EXPECT_DOUBLE_EQ(*layers.begin(), first);
  EXPECT_NEAR(*layers.rbegin(), 20, height / 2);
  EXPECT_EQ(layers.size(), 1 + std::lround((*layers.rbegin() - first) / height));
  EXPECT_EQ(done["total_layers"], layers.size());

  // Retraction, its speed and the lift after it are the extruder's.
  const double length = extruder["retraction_length"], speed = extruder["retraction_speed"];
  const double lift = extruder["z_hop"];
  int retractions = 0, lifts = 0;
  for (std::size_t i = 0; i < model.size(); ++i) {
    const auto& m = *model[i];
    const auto& c = *m.command;
    if (m.extruded >= 0 || c.get('X') || c.get('Y') || c.get('Z')) continue;
    ++retractions;
    EXPECT_NEAR(m.extruded, -length, 1e-9) << "line " << c.line << ": " << c.text;
    EXPECT_EQ(m.feed, speed * 60) << "line " << c.line << ": " << c.text;
    if (i + 1 < model.size() && model[i + 1]->z1 > model[i + 1]->z0) {
      ++lifts;
      EXPECT_NEAR(model[i + 1]->z1 - model[i + 1]->z0, lift, 1e-9) << model[i + 1]->command->text;
    }
  }
  EXPECT_GT(retractions, 10);
  EXPECT_GT(lifts, 10);

  // Temperatures after the first layer, the flavour Klipper runs, and the end G-code.
  std::set<double> nozzle, bed;
  for (const auto& c : program.commands) {
    if (c.line <= model_from || c.line > model_to) continue;
    if (c.name == "M104") nozzle.insert(*c.get('S'));
    if (c.name == "M140") bed.insert(*c.get('S'));
  }
  // The engine writes a temperature after the first layer only where it changes.
  auto after_first = [](const json& first, const json& rest) {
    return first == rest ? std::set<double>{} : std::set<double>{rest.get<double>()};
  };
  EXPECT_EQ(nozzle, after_first(filament["nozzle_temperature_initial_layer"],
                                filament["nozzle_temperature_normal"]));
  EXPECT_EQ(bed, after_first(filament["bed_temperature_initial_layer"],
                             filament["bed_temperature_normal"]));
  EXPECT_EQ(machine["gcode_flavor"], "klipper");
  EXPECT_EQ(program.settings.at("gcode_flavor"), "marlin");
  const double top = std::min(*layers.rbegin() + 10, machine["printable_height"].get<double>());
  std::istringstream end_lines(end_template);
  std::string want;
  for (std::size_t i = model_to; std::getline(end_lines, want); ++i) {
    ASSERT_LT(i, program.lines.size());
    if (want.find("{min(") != std::string::npos) {
      auto move = support::gcode::read(program.lines[i]).commands.at(0);
      EXPECT_NEAR(*move.get('Z'), top, 1e-6) << program.lines[i];
    } else {
      EXPECT_EQ(program.lines[i], want);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(SliceJobs, ShippedFamily, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Rx517" : "Qidi"; });

// A user preset derived from `parent` with `values` set: its id.
std::string derive_preset(Agent& a, const std::string& parent, const std::string& kind,
                          const std::string& display_name, const json& values) {
  auto made = a.call("preset.create_derived", {{"parent_id", parent},
                                               {"kind", kind},
                                               {"display_name", display_name},
                                               {"preserve_locks", true}});
  if (!made.contains("result")) throw std::runtime_error(made.dump());
  const std::string id = made["result"]["id"];
  for (const auto& [key, value] : values.items()) {
    auto set = a.call("preset.update_user", {{"id", id}, {"key", key}, {"value", value}});
    if (!set.contains("result")) throw std::runtime_error(key + ": " + set.dump());
  }
  return id;
}

// A two-head machine printing with its second head, whose extruder and filament differ from the
// first's in everything the engine takes per head: the G-code is the second head's.
TEST(SliceJobs, TheChosenHeadsExtruderAndFilamentReachTheEngine) {
  Agent a;
  a.activate_shipped_presets();
  auto derive = [&](const std::string& parent, const std::string& kind, const json& values) {
    return derive_preset(a, parent, kind, "head 2 " + kind, values);
  };
  const std::string extruder = derive(support::shipped::kExtruder, "Extruder",
                                      {{"retraction_length", 1.5},
                                       {"retraction_speed", 45.0},
                                       {"z_hop", 0.6},
                                       {"extruder_clearance_radius", 47.5},
                                       {"extruder_clearance_height_to_rod", 31.0}});
  const std::string filament = derive(support::shipped::kFilament, "Filament",
                                      {{"nozzle_temperature_initial_layer", 245},
                                       {"nozzle_temperature_normal", 240},
                                       {"bed_temperature_initial_layer", 75},
                                       {"bed_temperature_normal", 70},
                                       {"filament_type", "PETG"},
                                       {"pressure_advance", 0.06}});
  ASSERT_EQ(support::exec_sql(a.tmp() / "Vantrel Ruridu" / "agent.db",
                              "UPDATE active_set SET extruder_count = 2, spool_count = 2, "
                              "print_head = 1 WHERE id = 1;"
                              "INSERT INTO active_set_slots VALUES (1, '" +
                                  extruder + "', '" + filament +
                                  "', 'user');"
                                  "INSERT INTO active_set_spools VALUES (1, '" +
                                  filament + "', 1, NULL, 'user');"),
            "");

  auto resolved = a.call("profile.resolve_slice_once", json::object());
  ASSERT_EQ(resolved.value("error", json()), json());
  const json config = resolved["result"]["resolved_config"];
  EXPECT_EQ(config["print_head"], 1);
  EXPECT_EQ(config["print_head_spool"], 1);

  auto cube = a.tmp() / "cube-20mm.stl";
  support::write_cube_stl(cube, 20);
  auto r = a.call("agent.slice.file", {{"input", cube.string()}});
  ASSERT_TRUE(r.contains("result")) << r.dump();
  auto done = a.final_event(r["result"]["job_id"]);
  ASSERT_EQ(done["state"], "completed") << done.dump() << a.process().stderr_text();
  const auto program =
      support::gcode::read(support::read_text(done["gcode_path"].get<std::string>()));

  const std::map<std::string, std::string> want = {{"bed_temperature", "70"},
                                                   {"extruder_clearance_height", "31"},
                                                   {"extruder_clearance_radius", "47.5"},
                                                   {"filament_type", "PETG"},
                                                   {"first_layer_bed_temperature", "75"},
                                                   {"first_layer_temperature", "245"},
                                                   {"nozzle_diameter", "0.4"},
                                                   {"retract_length", "1.5"},
                                                   {"retract_lift", "0.6"},
                                                   {"retract_speed", "45"},
                                                   {"temperature", "240"}};
  std::map<std::string, std::string> got;
  for (const auto& [key, value] : want) {
    auto it = program.settings.find(key);
    got[key] = it == program.settings.end() ? "(absent)" : it->second;
  }
  EXPECT_EQ(got, want);

  // What the configuration said the engine would not take is what the slice warned of.
  std::vector<std::string> told;
  for (const auto& u : config["unsupported_settings"]) {
    told.push_back(u["key"].get<std::string>() + ": " + u["reason"].get<std::string>());
  }
  EXPECT_EQ(told, std::vector<std::string>{
                      "pressure_advance: not supported by the slicing engine (the engine writes no "
                      "pressure advance; the firmware's own setting applies)"});
  EXPECT_EQ(done.value("warnings", json::array()), json(told));
}

// Settings the catalog names no engine setting for: a user's vase mode and elephant foot
// compensation in a process derived from the shipped one reach the engine; hole compensation,
// which the engine lacks, and the head's own print height, which it cannot take apart from the
// machine's, are what the configuration and the slice warn of.
TEST(SliceJobs, SettingsWithoutAnEngineNameReachTheEngineOrAreWarnedOf) {
  Agent a;
  a.activate_shipped_presets();
  auto derive = [&](const std::string& parent, const std::string& kind, const json& values) {
    return derive_preset(a, parent, kind, "mine " + kind, values);
  };
  const std::string process = derive(
      support::shipped::kProcess, "Process",
      {{"spiral_mode", true}, {"elefant_foot_compensation", 0.25}, {"xy_hole_compensation", 0.1}});
  const std::string extruder =
      derive(support::shipped::kExtruder, "Extruder", {{"extruder_printable_height", 300.0}});
  ASSERT_EQ(support::exec_sql(a.tmp() / "Vantrel Ruridu" / "agent.db",
                              "UPDATE active_set SET process_preset_id = '" + process +
                                  "';"
                                  "UPDATE active_triple SET process_preset_id = '" +
                                  process +
                                  "';"
                                  "UPDATE active_set_slots SET extruder_preset_id = '" +
                                  extruder + "';"),
            "");

  auto resolved = a.call("profile.resolve_slice_once", json::object());
  ASSERT_EQ(resolved.value("error", json()), json());
  const json config = resolved["result"]["resolved_config"];
  EXPECT_EQ(config["extruders"][0]["extruder_printable_height"], 300.0);
  const json want = json::array(
      {{{"key", "extruder_printable_height"},
        {"reason",
         "not supported by the slicing engine (the engine has one print volume for every "
         "extruder (printable_height))"}},
       {{"key", "xy_hole_compensation"},
        {"reason",
         "not supported by the slicing engine (the engine cannot resize holes apart from the "
         "outline)"}}});
  auto by_key = [](json list) {
    std::sort(list.begin(), list.end(),
              [](const json& l, const json& r) { return l["key"] < r["key"]; });
    return list;
  };
  EXPECT_EQ(by_key(config["unsupported_settings"]), want);

  auto cube = a.tmp() / "cube-20mm.stl";
  support::write_cube_stl(cube, 20);
  auto r = a.call("agent.slice.file", {{"input", cube.string()}});
  ASSERT_TRUE(r.contains("result")) << r.dump();
  auto done = a.final_event(r["result"]["job_id"]);
  ASSERT_EQ(done["state"], "completed") << done.dump() << a.process().stderr_text();
  const auto program =
      support::gcode::read(support::read_text(done["gcode_path"].get<std::string>()));
  std::map<std::string, std::string> got;
  for (const char* key : {"spiral_vase", "elefant_foot_compensation", "xy_size_compensation"}) {
    auto it = program.settings.find(key);
    got[key] = it == program.settings.end() ? "(absent)" : it->second;
  }
  EXPECT_EQ(got, (std::map<std::string, std::string>{{"elefant_foot_compensation", "0.25"},
                                                     {"spiral_vase", "1"},
                                                     {"xy_size_compensation", "0"}}));

  // The slice warns of what the configuration said, in the same words.
  std::vector<std::string> told;
  for (const auto& u : config["unsupported_settings"]) {
    told.push_back(u["key"].get<std::string>() + ": " + u["reason"].get<std::string>());
  }
  EXPECT_EQ(done.value("warnings", json::array()), json(told));
}

// What earlier runs left in the slice folder goes at start-up once it is a day old.
// The start-up's "slice folder swept" line, which may come before "agent ready" (read past by
// the start already) or after it; none within a minute.
std::optional<json> slice_folder_swept(support::AgentProcess& agent) {
  std::istringstream earlier(agent.stderr_text());
  for (std::string line; std::getline(earlier, line);) {
    auto j = json::parse(line, nullptr, false);
    if (j.is_object() && j.contains("fields") &&
        j["fields"].value("message", "") == "slice folder swept") {
      return j;
    }
  }
  return agent.wait_for_log("slice folder swept", std::chrono::seconds(60));
}

TEST(SliceJobs, StartUpSweepsSliceLeftoversOlderThanADay) {
  support::TempDir tmp;
  const fs::path dir = tmp.path() / ("vantrel-slicer-" + std::to_string(::geteuid()));
  fs::create_directory(dir);
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
  auto file = [&](const std::string& name, std::chrono::hours age) {
    std::ofstream(dir / name) << "G28\n";
    fs::last_write_time(dir / name, fs::file_time_type::clock::now() - age);
    return dir / name;
  };
  const auto old_slice = file("job-01J0ABCDEFGHJKMNPQRSTVWXYZ.gcode", std::chrono::hours(25));
  const auto young_slice = file("job-01J0ABCDEFGHJKMNPQRSTVWXY0.gcode", std::chrono::hours(2));
  const auto not_a_slice = file("notes.txt", std::chrono::hours(25));
  fs::create_directory(dir / "daemon-left1");
  fs::last_write_time(dir / "daemon-left1",
                      fs::file_time_type::clock::now() - std::chrono::hours(48));

  Agent a(Agent::Env{{"TMPDIR", tmp.path().string()}});
  const std::optional<json> swept = slice_folder_swept(a.process());
  ASSERT_TRUE(swept) << a.process().stderr_text();
  EXPECT_EQ(swept->at("fields").at("removed"), 2);
  EXPECT_FALSE(fs::exists(old_slice));
  EXPECT_FALSE(fs::exists(dir / "daemon-left1"));
  EXPECT_TRUE(fs::exists(young_slice));
  EXPECT_TRUE(fs::exists(not_a_slice));
}

// The slice outputs and work folders in the slice folder, sorted (the daemon's cache of the
// engine's option names aside).
std::vector<std::string> slice_folder_names(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename();
    if (name.starts_with("job-") || name.starts_with("agent-") || name.starts_with("daemon-")) {
      out.push_back(name);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Each slice left its G-code in the slice folder for a day, a slice with an output as well: a
// copy of the output there, 94 MB an hour for a slice every 30 s. Now a slice with an output
// leaves nothing there (the output is its G-code), one without leaves its G-code alone, and
// neither the stop nor the next start leaves more.
TEST(SliceJobs, WhatSlicesLeaveInTheSliceFolder) {
  support::TempDir tmp;
  const fs::path dir = tmp.path() / ("vantrel-slicer-" + std::to_string(::geteuid()));
  const fs::path out = tmp.path() / "out.gcode";
  std::string kept;
  {
    Agent a(Agent::Env{{"TMPDIR", tmp.path().string()}});
    a.activate_shipped_presets();
    auto r = a.call("agent.slice.file", {{"input", fixture("box.3mf")}, {"output", out.string()}});
    ASSERT_TRUE(r.contains("result")) << r.dump();
    auto done = a.final_event(r["result"]["job_id"]);
    ASSERT_EQ(done["state"], "completed") << done.dump() << a.process().stderr_text();
    EXPECT_EQ(done["gcode_path"], out.string());
    EXPECT_TRUE(fs::is_regular_file(out));
    EXPECT_EQ(slice_folder_names(dir), std::vector<std::string>{});

    r = a.call("agent.slice.file", {{"input", fixture("box.3mf")}});
    ASSERT_TRUE(r.contains("result")) << r.dump();
    done = a.final_event(r["result"]["job_id"]);
    ASSERT_EQ(done["state"], "completed") << done.dump() << a.process().stderr_text();
    const fs::path gcode = done["gcode_path"].get<std::string>();
    EXPECT_EQ(gcode.parent_path(), dir);
    kept = gcode.filename();
    EXPECT_EQ(slice_folder_names(dir), std::vector<std::string>{kept});
    EXPECT_TRUE(no_children_left(a));
    a.process().signal(SIGTERM);
    ASSERT_EQ(a.process().wait_exit(), 0) << a.process().stderr_text();
  }
  EXPECT_EQ(slice_folder_names(dir), std::vector<std::string>{kept});
  {
    Agent again(Agent::Env{{"TMPDIR", tmp.path().string()}});
    EXPECT_EQ(slice_folder_names(dir), std::vector<std::string>{kept});
  }
  EXPECT_EQ(slice_folder_names(dir), std::vector<std::string>{kept});
}

// An engine that says it has started (the file MARK) and then works on until it is ended.
constexpr const char* kEndlessEngine = R"(#!/bin/sh
for a in "$@"; do
  if [ "$a" = --output ]; then
    : > "$MARK"
    exec sleep 600
  fi
done
exit 0
)";

bool process_gone(int pid) {
  return support::HttpTestServer::wait_until(
      [pid] {
        const std::string stat =
            support::read_text(fs::path("/proc") / std::to_string(pid) / "stat");
        const auto close = stat.rfind(')');
        return close == std::string::npos || stat.substr(close + 1, 3) == " Z ";
      },
      std::chrono::seconds(60));
}

// The work folders ("daemon-", "agent-") in the slice folder.
std::vector<std::string> work_folders(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("daemon-") || name.starts_with("agent-")) out.push_back(name);
  }
  return out;
}

// A stop in the middle of a slice left the daemon's work folder (with its copies of the model)
// after SIGTERM, and the agent's own folder of the run after SIGKILL, and the next start kept
// both for a day. Now a stop removes both, and the next start removes what a killed run left,
// as soon as no live run holds it.
TEST(SliceJobs, AStopDuringASliceLeavesNoWorkFolder) {
  for (const int signo : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(signo);
    support::TempDir scratch;
    const fs::path engine = scratch.path() / "engine.sh";
    std::ofstream(engine) << kEndlessEngine;
    fs::permissions(engine, fs::perms::owner_all);
    const fs::path mark = scratch.path() / "engine-started";
    const fs::path cube = scratch.path() / "cube.stl";
    support::write_cube_stl(cube, 10);
    const Agent::Env env = {{"VANTREL_SLICER_ENGINE", engine.string()}, {"MARK", mark.string()}};
    Agent a(env);
    a.activate_shipped_presets();
    auto r = a.call("agent.slice.file", {{"input", cube.string()}});
    ASSERT_TRUE(r.contains("result")) << r.dump();
    ASSERT_TRUE(support::HttpTestServer::wait_until([&] { return fs::exists(mark); },
                                                    std::chrono::seconds(60)))
        << a.process().stderr_text();
    const std::vector<int> daemons = children_of(a.process().pid());
    ASSERT_EQ(daemons.size(), 1u);
    ASSERT_EQ(work_folders(a.slice_dir()).size(), 2u);

    a.process().signal(signo);
    a.process().wait_exit(std::chrono::seconds(60));
    // The daemon ends with the agent (it is told so when the agent dies).
    ASSERT_TRUE(process_gone(daemons[0]));
    if (signo == SIGTERM) {
      EXPECT_EQ(work_folders(a.slice_dir()), std::vector<std::string>{});
      continue;
    }
    support::AgentProcess next(kAgent, {"run"},
                               {{"XDG_DATA_HOME", a.tmp().string()},
                                {"TMPDIR", a.tmp().string()},
                                {"VANTREL_AGENT_LOG", "debug"}});
    ASSERT_TRUE(next.wait_for_log("agent ready", std::chrono::seconds(60))) << next.stderr_text();
    ASSERT_TRUE(slice_folder_swept(next)) << next.stderr_text();
    EXPECT_EQ(work_folders(a.slice_dir()), std::vector<std::string>{});
  }
}

// A kill at each step of a slice with an output that writes a temporary, then a start: nothing
// of the run is left in the slice folder (its work folders, the daemon's copy of the G-code) or
// beside the output, and no output either, as no step reached its end. Each step is held where
// its temporary stands: the engine at work (the real daemon and an engine that never ends), the
// daemon's export (a daemon that stops midway through it), and the agent's own write beside the
// output (a hold on its first read of the export). The G-code copy stayed a day after the two
// later kills.
TEST(SliceJobs, NothingOfAKilledSliceWithAnOutputIsLeftAfterTheNextStart) {
  support::TempDir scratch;
  const fs::path engine = scratch.path() / "engine.sh";
  std::ofstream(engine) << kEndlessEngine;
  fs::permissions(engine, fs::perms::owner_all);
  const fs::path cube = scratch.path() / "cube.stl";
  support::write_cube_stl(cube, 10);
  const fs::path mark = scratch.path() / "step-reached";
  const fs::path gate = scratch.path() / "gate";
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  support::ReadHold hold;
  const Agent::Env fake = {{"VANTREL_DAEMON_PATH", kFakeDaemon.string()},
                           {"FAKE_DAEMON_MARK", mark.string()},
                           {"FAKE_DAEMON_GATE", gate.string()}};
  const auto step_reached = [&] { return fs::exists(mark); };
  const struct {
    std::string step;
    Agent::Env env;
    // Brings the started slice to its step; a reason when it cannot be held here.
    std::function<std::optional<std::string>(Agent&)> hold_it;
    std::function<bool()> reached;
  } rows[] = {
      {"the engine at work",
       {{"VANTREL_SLICER_ENGINE", engine.string()}, {"MARK", mark.string()}},
       [](Agent&) { return std::optional<std::string>(); },
       step_reached},
      {"the daemon's export",
       [&] {
         Agent::Env env = fake;
         env["FAKE_DAEMON_MODE"] = "export_hold";
         return env;
       }(),
       [](Agent&) { return std::optional<std::string>(); }, step_reached},
      {"the agent's write beside the output",
       [&] {
         Agent::Env env = fake;
         env["FAKE_DAEMON_MODE"] = "export_gate";
         return env;
       }(),
       [&](Agent& a) -> std::optional<std::string> {
         // The export is whole once the daemon marks it; its answer waits for the gate.
         if (!support::HttpTestServer::wait_until(step_reached, std::chrono::seconds(60))) {
           return std::string("the daemon did not export");
         }
         const auto exports = support::entries_under(
             a.slice_dir(), [](const fs::path& p) { return p.filename() == "export.gcode"; });
         if (exports.size() != 1) return std::string("no single export in the slice folder");
         if (auto refused = hold.start(exports[0])) return refused;
         ::close(::open(gate.c_str(), O_WRONLY | O_CLOEXEC));
         return std::nullopt;
       },
       [&] { return hold.held(); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.step);
    fs::remove(mark);
    const fs::path out = scratch.path() / "out";
    fs::remove_all(out);
    fs::create_directories(out);
    Agent a(row.env);
    a.activate_shipped_presets();
    auto r = a.call("agent.slice.file",
                    {{"input", cube.string()}, {"output", (out / "cube.gcode").string()}});
    ASSERT_TRUE(r.contains("result")) << r.dump();
    if (auto reason = row.hold_it(a)) {
      std::cerr << "skipped: " << row.step << ": " << *reason << "\n";
      hold.end();
      continue;
    }
    ASSERT_TRUE(support::HttpTestServer::wait_until(row.reached, std::chrono::seconds(60)))
        << a.process().stderr_text();
    if (hold.held()) {
      // The agent's write stands beside the output: a file with no name yet, open there.
      const auto open_there = support::entries_under(
          fs::path("/proc") / std::to_string(a.process().pid()) / "fd", [&](const fs::path& p) {
            std::error_code ec;
            return fs::read_symlink(p, ec).string().starts_with(out.string() + "/");
          });
      EXPECT_EQ(open_there.size(), 1u);
    }
    const std::vector<int> daemons = children_of(a.process().pid());
    a.process().signal(SIGKILL);
    hold.end();
    ASSERT_EQ(a.process().wait_exit(std::chrono::seconds(60)), 128 + SIGKILL);
    // A daemon ends with the agent; until it has, its work folder is still held.
    for (const int daemon : daemons) ASSERT_TRUE(process_gone(daemon));
    support::AgentProcess next(kAgent, {"run"},
                               {{"XDG_DATA_HOME", a.tmp().string()},
                                {"TMPDIR", a.tmp().string()},
                                {"VANTREL_AGENT_LOG", "debug"}});
    ASSERT_TRUE(next.wait_for_log("agent ready", std::chrono::seconds(60))) << next.stderr_text();
    ASSERT_TRUE(slice_folder_swept(next)) << next.stderr_text();
    EXPECT_EQ(slice_folder_names(a.slice_dir()), std::vector<std::string>{});
    EXPECT_EQ(support::entries_under(out, [](const fs::path&) { return true; }),
              std::vector<fs::path>{});
  }
}

TEST(SliceJobs, BadParametersAndUnknownJobs) {
  Agent a;
  struct Case {
    std::string method;
    json params;
    int code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"agent.slice.file", json::array(), -32602, "invalid params: missing input"},
      {"agent.slice.file",
       {{"input", "/x.stl"}, {"presets", {{"machine_preset_id", 7}}}},
       -32602,
       "invalid params: machine_preset_id must be a string"},
      {"agent.slice.file",
       {{"input", "/x.stl"}, {"presets", {{"filament_spool_idx", 1.5}}}},
       -32602,
       "invalid params: filament_spool_idx is not a spool: 1.5"},
      // A fresh data folder has no machine active: the catalog's defaults fit no printer.
      {"agent.slice.file",
       {{"input", fixture("box.3mf")}},
       -32602,
       "invalid params: не выбран профиль принтера: файл резался бы умолчаниями схемы; укажите "
       "machine_preset_id или сделайте профиль принтера активным"},
      {"agent.slice.status", json::object(), -32602, "invalid params: missing job_id"},
      {"agent.slice.cancel", {{"job_id", "X"}}, -33001, "not found: no such slice job: X"},
      {"agent.slice.status", {{"job_id", "X"}}, -33001, "not found: no such slice job: X"},
  };
  for (const auto& c : cases) {
    auto r = a.call(c.method, c.params);
    ASSERT_TRUE(r.contains("error")) << c.method << " " << r.dump();
    EXPECT_EQ(r["error"]["code"], c.code) << c.message;
    EXPECT_EQ(r["error"]["message"], c.message);
  }
  // An assistant may not print through a slice.
  auto mcp = a.session("mcp-a");
  auto r = mcp->call("agent.slice.file", json{{"input", "/x.stl"}, {"print_to", "p1"}});
  EXPECT_EQ(r["error"]["message"],
            "invalid params: ИИ отправляет файл только через agent.print.request_confirm: "
            "подтверждает человек");
}

// A failed slice's log line quotes its input as every caller value is quoted: 256 bytes and an
// ellipsis, not the kilobytes a caller may send.
TEST(SliceJobs, AFailedSlicesLogLineQuotesItsInputShort) {
  Agent a;
  a.activate_shipped_presets();
  // Long, yet of names a file system holds: a longer name is refused before any job.
  std::string input;
  while (input.size() < 2000) input += "/" + std::string(200, 'm');
  input += ".stl";
  auto r = a.call("agent.slice.file", {{"input", input}});
  ASSERT_TRUE(r.contains("result")) << r.dump().substr(0, 300);
  EXPECT_EQ(a.final_event(r["result"]["job_id"])["state"], "failed");
  auto line = a.process().wait_for_log("slice failed");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->at("fields").at("input"), input.substr(0, 256) + "\u2026");
}

// A slice's G-code never replaces the agent's own files: before, `output` set to agent.db
// completed, and the next start failed with "file is not a database".
TEST(SliceJobs, OutputsIntoTheDataFolderAreRefusedBeforeAnyJob) {
  Agent a;
  a.activate_shipped_presets();
  const fs::path data = a.tmp() / "Vantrel Ruridu";
  const fs::path link = a.tmp() / "db.gcode";
  fs::create_symlink(data / "agent.db", link);
  const fs::path mine = a.tmp() / "mine.gcode";
  std::ofstream(mine) << "; kept\n";
  const std::string input = fixture("box.3mf");
  const std::pair<std::string, std::string> refused[] = {
      {(data / "agent.db").string(),
       "invalid params: output lies in the agent's data folder: " + (data / "agent.db").string()},
      {link.string(), "invalid params: output lies in the agent's data folder: " + link.string()},
      {"agent.db", "invalid params: output must be an absolute file path: agent.db"},
  };
  for (const auto& [output, message] : refused) {
    auto r = a.call("agent.slice.file", {{"input", input}, {"output", output}});
    EXPECT_EQ(r["error"]["message"], message) << r.dump();
  }
  // An assistant may not replace an existing file at all.
  auto mcp = a.session("mcp-a");
  auto r = mcp->call("agent.slice.file", json{{"input", input}, {"output", mine.string()}});
  EXPECT_EQ(r["error"]["message"],
            "invalid params: output names an existing file: " + mine.string());
  EXPECT_EQ(support::read_text(mine), "; kept\n");
  EXPECT_TRUE(no_children_left(a));
  // No job ran: the next request is not told that one is slicing.
  auto next = a.call("agent.slice.file", {{"input", "/x.stl"}});
  ASSERT_TRUE(next.contains("result")) << next.dump();
  EXPECT_EQ(a.final_event(next["result"]["job_id"])["state"], "failed");
}

// The output's folder is judged when the call arrives and the G-code is written into that very
// folder: a link on the output's path repointed while the slice runs, at the data folder or at
// the model's folder, once had the G-code replace agent.db or the model being sliced.
TEST(SliceJobs, AnOutputLinkSwappedDuringTheSliceReplacesNothing) {
  struct Case {
    std::string name;
    std::string client;
    std::function<fs::path(const fs::path& tmp)> output;
    std::function<std::string(const fs::path& tmp)> swap;  // "<link>|<target>" for the daemon
    std::string error;                                     // after the output path
    std::vector<std::string> left;                         // what the harmless folder holds
  };
  const fs::path data_name = "Vantrel Ruridu";
  const std::vector<Case> cases = {
      {"out repointed at the data folder",
       "ui-swap",
       [](const fs::path& t) { return t / "out" / "agent.db"; },
       [&](const fs::path& t) { return (t / "out").string() + "|" + (t / data_name).string(); },
       "output folder changed during the slice: ",
       {}},
      {"out repointed at the model's folder",
       "ui-swap",
       [](const fs::path& t) { return t / "out" / "cube.stl"; },
       [](const fs::path& t) { return (t / "out").string() + "|" + (t / "models").string(); },
       "output folder changed during the slice: ",
       {}},
      {"a link planted at an assistant's new file",
       "mcp-swap",
       [](const fs::path& t) { return t / "harmless" / "new.gcode"; },
       [](const fs::path& t) {
         return (t / "harmless" / "new.gcode").string() + "|" + (t / "mine.gcode").string();
       },
       "output names an existing file: ",
       {"new.gcode"}},
  };
  const std::string model_bytes = "solid cube\nendsolid cube\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    support::TempDir scratch;
    const fs::path t = scratch.path();
    fs::create_directories(t / "harmless");
    fs::create_directories(t / "models");
    std::ofstream(t / "models" / "cube.stl") << model_bytes;
    std::ofstream(t / "mine.gcode") << "; kept\n";
    fs::create_directory_symlink(t / "harmless", t / "out");
    Agent a(Agent::Env{{"VANTREL_DAEMON_PATH", kFakeDaemon.string()},
                       {"FAKE_DAEMON_MODE", "swap_then_complete"},
                       {"FAKE_DAEMON_SWAP", c.swap(t)}});
    a.activate_shipped_presets();
    // The data folder of this case's agent, reached as its own files are.
    fs::create_directory_symlink(a.tmp() / data_name, t / data_name);
    const fs::path db = a.tmp() / data_name / "agent.db";
    const fs::path output = c.output(t);
    auto client = a.session(c.client);
    auto r = client->call("agent.slice.file", json{{"input", (t / "models" / "cube.stl").string()},
                                                   {"output", output.string()}});
    ASSERT_TRUE(r.contains("result")) << r.dump();
    auto done = a.final_event(r["result"]["job_id"]);
    EXPECT_EQ(done["state"], "failed") << done.dump();
    EXPECT_EQ(done["error"], c.error + output.string());
    EXPECT_EQ(quick_check(db), "ok");
    EXPECT_EQ(support::read_text(t / "models" / "cube.stl"), model_bytes);
    EXPECT_EQ(support::read_text(t / "mine.gcode"), "; kept\n");
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(t / "harmless")) {
      EXPECT_TRUE(fs::is_symlink(e.symlink_status())) << e.path();
      left.push_back(e.path().filename().string());
    }
    EXPECT_EQ(left, c.left);
    EXPECT_TRUE(no_children_left(a));
  }
}

// The model is opened once, when the call arrives, and judged by the open file: a hard link to
// one of the agent's files is refused for what it is, and what the daemon reads is the file that
// was judged, whatever the caller's link points at by then.
TEST(SliceJobs, AModelThatIsOneOfTheAgentsFilesIsRefused) {
  Agent a;
  const fs::path data = a.tmp() / "Vantrel Ruridu";
  const fs::path models = a.tmp() / "models";
  fs::create_directories(models);
  fs::create_hard_link(data / "agent.endpoint", models / "endpoint.stl");
  fs::create_hard_link(data / "agent.db", models / "db.3mf");
  fs::create_symlink(data / "agent.endpoint", models / "linked.stl");
  for (const auto& name : {"endpoint.stl", "db.3mf", "linked.stl"}) {
    const std::string input = (models / name).string();
    auto r = a.call("agent.slice.file", {{"input", input}});
    EXPECT_EQ(
        r.value("error", json()),
        (json{{"code", -32602},
              {"message", "invalid params: input lies in the agent's data folder: " + input}}))
        << r.dump();
  }
  EXPECT_TRUE(no_children_left(a));
}

TEST(SliceJobs, AModelLinkSwappedAfterTheCallIsNotFollowed) {
  support::TempDir scratch;
  const fs::path t = scratch.path();
  const std::string model_bytes = "solid cube\nendsolid cube\n";
  std::ofstream(t / "cube.stl") << model_bytes;
  fs::create_symlink(t / "cube.stl", t / "in.stl");
  // Repointed, once the call was answered, at the file with the session token.
  Agent a(
      Agent::Env{{"VANTREL_DAEMON_PATH", kFakeDaemon.string()},
                 {"FAKE_DAEMON_MODE", "swap_then_read"},
                 {"FAKE_DAEMON_SWAP", (t / "in.stl").string() + "|" + (t / "endpoint").string()}});
  a.activate_shipped_presets();
  fs::create_symlink(a.tmp() / "Vantrel Ruridu" / "agent.endpoint", t / "endpoint");
  auto r = a.call("agent.slice.file", {{"input", (t / "in.stl").string()}});
  ASSERT_TRUE(r.contains("result")) << r.dump();
  auto done = a.final_event(r["result"]["job_id"]);
  EXPECT_EQ(done["error"], "daemon rejected object.import_local: read: " + model_bytes);
  EXPECT_TRUE(no_children_left(a));
}

TEST(SliceJobs, NotAModelFailsWithTheDaemonsMessageAndLeavesNoGcode) {
  Agent a;
  a.activate_shipped_presets();
  auto junk = a.tmp() / "notes.stl";
  std::ofstream(junk) << "not a model\n";
  auto r = a.call("agent.slice.file", {{"input", junk.string()}});
  std::string job = r["result"]["job_id"];
  auto done = a.final_event(job);
  ASSERT_EQ(done["state"], "failed") << done.dump();
  EXPECT_EQ(done["error"].get<std::string>().rfind(
                "daemon rejected object.import_local: " + junk.string(), 0),
            0u)
      << done.dump();
  EXPECT_TRUE(no_children_left(a));
  // The daemon's work folder goes with it; no G-code is left.
  EXPECT_TRUE(!fs::exists(a.slice_dir()) || fs::is_empty(a.slice_dir()));
}

TEST(SliceJobs, FailuresOfTheDaemonBecomeJobErrors) {
  // The daemon is handed the model the call opened: it has to be there.
  const std::string model = fixture("box.3mf");
  struct Case {
    std::string mode;
    std::string error;
    std::string input;
  };
  const std::vector<Case> cases = {
      {"stderr_exit", "daemon exited before it was ready: engine missing\ngiving up", model},
      {"refuse_hello", "daemon refused the handshake: scripted refusal", model},
      {"ping_hello", "daemon refused the handshake: unexpected hello reply: ping frame (2 bytes)",
       model},
      // Nothing follows the control frame: the hello fails on it, not on the hello's time limit.
      {"ping_silent", "daemon refused the handshake: unexpected hello reply: ping frame (2 bytes)",
       model},
      {"pong_silent", "daemon refused the handshake: unexpected hello reply: pong frame (3 bytes)",
       model},
      {"no_objects", "daemon imported nothing from " + model, model},
      {"bare_failed", "daemon refused the slice", model},
      {"close_mid", "daemon went silent before the slice finished", model},
      // A model that did not open when the call came is never looked for again.
      {"no_objects", "/models/m.stl: No such file or directory", "/models/m.stl"},
  };
  for (const auto& c : cases) {
    Agent a(
        Agent::Env{{"VANTREL_DAEMON_PATH", kFakeDaemon.string()}, {"FAKE_DAEMON_MODE", c.mode}});
    a.activate_shipped_presets();
    auto r = a.call("agent.slice.file", {{"input", c.input}});
    ASSERT_TRUE(r.contains("result")) << c.mode << ": " << r.dump();
    std::string job = r["result"]["job_id"];
    auto done = a.final_event(job);
    EXPECT_EQ(done["state"], "failed") << c.mode;
    EXPECT_EQ(done["error"], c.error) << c.mode;
    EXPECT_TRUE(no_children_left(a)) << c.mode;
  }
  Agent missing(Agent::Env{{"VANTREL_DAEMON_PATH", "/nonexistent/daemon"}});
  missing.activate_shipped_presets();
  auto r = missing.call("agent.slice.file", {{"input", "/models/m.stl"}});
  auto done = missing.final_event(r["result"]["job_id"]);
  EXPECT_EQ(done["error"], "daemon binary not found; looked at: /nonexistent/daemon");
}

// A slice whose agent keeps its temporary folder, where the slice folder lies, on a small tmpfs in
// a mount namespace of this test's own, so the machine's disks are never filled; its engine is
// `script`, which fills the volume through the file FILL_AT names.
struct FullVolume {
  explicit FullVolume(const char* script) {
    std::ofstream(engine) << script;
    fs::permissions(engine, fs::perms::owner_all);
    support::write_cube_stl(cube, 10);
  }
  Agent::Env agent_env() const {
    return {{"TMPDIR", volume.string()},
            {"VANTREL_AGENT_LOG", ""},
            {"VANTREL_SLICER_ENGINE", engine.string()},
            {"FILL_AT", (volume / "filler").string()}};
  }

  support::TempDir scratch;
  const fs::path volume = scratch.path() / "volume";
  support::PrivateTmpfs tmpfs{volume, "size=4m,mode=0700"};
  const fs::path engine = scratch.path() / "engine.sh";
  const fs::path cube = scratch.path() / "cube.stl";
};

// An engine that writes a little G-code where it is told to, then fills the file system named by
// FILL_AT to the last byte: the slice completes and the export that follows meets a full disk.
constexpr const char* kFillingEngine = R"(#!/bin/sh
while [ $# -gt 0 ]; do
  if [ "$1" = --output ]; then
    printf ';LAYER_CHANGE\nG1 X1 Y1\n' > "$2"
    cat /dev/zero > "$FILL_AT" 2>/dev/null
  fi
  shift
done
exit 0
)";

// A full disk under the daemon's export: the job's error is the daemon's answer as it always
// was, and the agent's log at its default level says why (the daemon's own line is a debug
// one).
TEST(SliceJobs, AFullDiskUnderTheExportIsNamedInTheLog) {
  FullVolume full(kFillingEngine);
  if (!full.tmpfs.refused().empty()) GTEST_SKIP() << full.tmpfs.refused();
  const fs::path& scratch = full.scratch.path();
  const fs::path& cube = full.cube;
  Agent a(full.agent_env());
  a.activate_shipped_presets();
  const fs::path slice_dir = full.volume / ("vantrel-slicer-" + std::to_string(::geteuid()));
  auto r = a.call("agent.slice.file",
                  {{"input", cube.string()}, {"output", (scratch / "cube.gcode").string()}});
  ASSERT_TRUE(r.contains("result")) << r.dump();
  auto done = a.final_event(r["result"]["job_id"]);
  ASSERT_EQ(done["state"], "failed") << done.dump() << a.process().stderr_text();
  // The daemon's export goes to the agent's own folder of the run, through a temporary name.
  const std::string answer = "daemon rejected project.export_gcode: ";
  const std::string written = "writing " + slice_dir.string() + "/agent-";
  const std::string error = done["error"];
  // The whole text: the fixed words, then the folder's and the temporary's random names.
  const std::string fixed =
      std::regex_replace(answer + written, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
  ASSERT_TRUE(std::regex_match(
      error, std::regex(fixed + "[A-Za-z0-9]{6}/export\\.[0-9]+-[0-9]+-[0-9a-f]+\\.tmp")))
      << error;

  auto line = a.process().wait_for_log("slice failed");
  ASSERT_TRUE(line) << a.process().stderr_text();
  EXPECT_EQ(line->value("level", ""), "WARN") << line->dump();
  EXPECT_EQ(line->at("fields"),
            (json{{"message", "slice failed"},
                  {"input", cube.string()},
                  {"error", error},
                  {"cause", error.substr(answer.size()) + ": No space left on device"}}));
  EXPECT_FALSE(fs::exists(scratch / "cube.gcode"));
  EXPECT_TRUE(no_children_left(a));
}

// An engine that fills the file system named by FILL_AT before it writes its G-code, and so
// fails on a full volume where its own messages (a file on that volume) are lost too.
constexpr const char* kEngineOnAFullVolume = R"(#!/bin/sh
while [ $# -gt 0 ]; do
  if [ "$1" = --output ]; then
    cat /dev/zero > "$FILL_AT" 2>/dev/null
    printf ';LAYER_CHANGE\nG1 X1 Y1\n' > "$2" || exit 1
    [ -s "$2" ] || exit 1
  fi
  shift
done
exit 0
)";

// The engine fails on a full volume: the job's error stays the engine's ("exit status 1", all
// that is left of it), and the agent's log says why. Before, the log said no more than the job.
TEST(SliceJobs, AnEngineFailingOnAFullVolumeIsNamedInTheLog) {
  FullVolume full(kEngineOnAFullVolume);
  if (!full.tmpfs.refused().empty()) GTEST_SKIP() << full.tmpfs.refused();
  const fs::path& cube = full.cube;
  Agent a(full.agent_env());
  a.activate_shipped_presets();
  const fs::path slice_dir = full.volume / ("vantrel-slicer-" + std::to_string(::geteuid()));
  auto r = a.call("agent.slice.file", {{"input", cube.string()}});
  ASSERT_TRUE(r.contains("result")) << r.dump();
  auto done = a.final_event(r["result"]["job_id"]);
  ASSERT_EQ(done["state"], "failed") << done.dump() << a.process().stderr_text();
  EXPECT_EQ(done["error"], "slicing engine failed: exit status 1");

  auto line = a.process().wait_for_log("slice failed");
  ASSERT_TRUE(line) << a.process().stderr_text();
  EXPECT_EQ(line->value("level", ""), "WARN") << line->dump();
  json fields = line->at("fields");
  const std::string cause = fields.value("cause", "");
  fields.erase("cause");
  EXPECT_EQ(fields, (json{{"message", "slice failed"},
                          {"input", cube.string()},
                          {"error", "slicing engine failed: exit status 1"}}));
  const std::string folder =
      std::regex_replace(slice_dir.string(), std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
  EXPECT_TRUE(std::regex_match(
      cause, std::regex("writing in " + folder +
                        "/daemon-[A-Za-z0-9]{6}/job-[^/]+: No space left on device")))
      << cause;
  EXPECT_TRUE(no_children_left(a));
}

// An engine that fills the volume to its last byte while it lists its options, which the daemon
// asks for before it writes the job's configuration: that write then meets a full volume.
constexpr const char* kEngineFillingWhileListed = R"(#!/bin/sh
if [ "$1" = --help-fff ]; then
  cat /dev/zero > "$FILL_AT" 2>/dev/null
  printf ' --layer-height N   Layer height.\n --perimeters N   Walls.\n'
  exit 0
fi
exit 1
)";

// The daemon's job configuration cannot be written on a full volume: the job's error names the
// write, and the agent's log names its cause whole. The model lies on the volume itself, so the
// daemon keeps it by a link that needs no space, whenever the volume fills.
TEST(SliceJobs, AJobConfigurationWriteOnAFullVolumeNamesItsCause) {
  support::TempDir scratch;
  const fs::path volume = scratch.path() / "volume";
  support::PrivateTmpfs tmpfs(volume, "size=4m,mode=0700");
  if (!tmpfs.refused().empty()) GTEST_SKIP() << tmpfs.refused();
  const fs::path engine = scratch.path() / "engine.sh";
  std::ofstream(engine) << kEngineFillingWhileListed;
  fs::permissions(engine, fs::perms::owner_all);
  const fs::path cube = volume / "cube.stl";
  support::write_cube_stl(cube, 10);
  const fs::path slice_dir = volume / ("vantrel-slicer-" + std::to_string(::geteuid()));
  const std::string folder =
      std::regex_replace(slice_dir.string(), std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
  // The configuration goes through a temporary name in the job's folder of the daemon's.
  const std::regex written(
      "writing " + folder +
      "/daemon-[A-Za-z0-9]{6}/job-[0-9A-Z]{26}/config\\.[0-9]+-[0-9]+-[0-9a-f]+"
      "\\.tmp");

  Agent a(Agent::Env{{"TMPDIR", volume.string()},
                     {"VANTREL_AGENT_LOG", ""},
                     {"VANTREL_SLICER_ENGINE", engine.string()},
                     {"FILL_AT", (volume / "filler").string()}});
  a.activate_shipped_presets();
  auto r = a.call("agent.slice.file", {{"input", cube.string()}});
  ASSERT_TRUE(r.contains("result")) << r.dump();
  auto done = a.final_event(r["result"]["job_id"]);
  ASSERT_EQ(done["state"], "failed") << done.dump() << a.process().stderr_text();
  const std::string error = done["error"];
  EXPECT_TRUE(std::regex_match(error, written)) << error;

  auto line = a.process().wait_for_log("slice failed");
  ASSERT_TRUE(line) << a.process().stderr_text();
  EXPECT_EQ(line->value("level", ""), "WARN") << line->dump();
  EXPECT_EQ(line->at("fields"), (json{{"message", "slice failed"},
                                      {"input", cube.string()},
                                      {"error", error},
                                      {"cause", error + ": No space left on device"}}));
  EXPECT_TRUE(no_children_left(a));
}

TEST(SliceJobs, ASilentDaemonFreesTheSlotAfterTheReadyLimit) {
  Agent a(Agent::Env{{"VANTREL_DAEMON_PATH", kFakeDaemon.string()},
                     {"FAKE_DAEMON_MODE", "silent_hello"}});
  a.activate_shipped_presets();
  auto r = a.call("agent.slice.file", {{"input", "/models/m.stl"}});
  auto done = a.final_event(r["result"]["job_id"]);
  EXPECT_EQ(done["error"], "daemon refused the handshake: no hello reply within 30s");
  EXPECT_TRUE(no_children_left(a));
  EXPECT_TRUE(a.call("agent.slice.file", {{"input", "/models/m.stl"}}).contains("result"));
}

TEST(SliceJobs, CancelEndsTheRunningJobAndItsDaemon) {
  Agent a(Agent::Env{{"VANTREL_DAEMON_PATH", kFakeDaemon.string()}, {"FAKE_DAEMON_MODE", "slow"}});
  a.activate_shipped_presets();
  auto r = a.call("agent.slice.file", {{"input", fixture("box.3mf")}});
  std::string job = r["result"]["job_id"];
  EXPECT_EQ(a.next_event()["state"], "slicing");
  // Cancel once the daemon has taken the slice (it says so on its standard output, which the
  // agent logs line by line).
  ASSERT_TRUE(a.process().wait_for_log("slice accepted", std::chrono::seconds(60)))
      << a.process().stderr_text();
  auto c = a.call("agent.slice.cancel", {{"job_id", job}});
  EXPECT_EQ(c["result"], json::object());
  auto done = a.final_event(job);
  EXPECT_EQ(done, (json{{"job_id", job}, {"state", "canceled"}}));
  EXPECT_TRUE(no_children_left(a));
  auto again = a.call("agent.slice.file", {{"input", "/models/m.stl"}});
  EXPECT_TRUE(again.contains("result")) << again.dump();
}

}  // namespace
}  // namespace slice_jobs_test
