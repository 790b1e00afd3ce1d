// libFuzzer target: the daemon's requests. The input is one text frame a line. The first goes to
// a daemon that has not been greeted (the hello and its refusals); then a greeted daemon reads
// every line. Each request with an id gets one well-formed reply and a notification none. An
// import reads whatever file it names, so lines importing a named file are left out; with
// nothing imported a slice never starts and an export has nothing to write. The resolved
// configuration of a slice request goes through the translation the slice would make.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine.hpp"
#include "rpc.hpp"
#include "translate.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const fs::path& scratch() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("daemon-rpc-fuzz-" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

slicer_daemon::DaemonPaths paths() {
  std::promise<std::set<std::string>> options;
  options.set_value({"layer_height", "bed_shape", "max_print_height", "temperature"});
  return {scratch(), scratch(), scratch() / "no-engine", options.get_future().share()};
}

void check_reply(const std::string& text) {
  const json reply = json::parse(text, nullptr, false);
  if (!reply.is_object() || reply.value("jsonrpc", "") != "2.0") std::abort();
  if (reply.contains("method")) return;  // an event
  if (!reply.contains("id") || reply.contains("result") == reply.contains("error")) std::abort();
  if (reply.contains("error")) {
    const json& error = reply["error"];
    if (!error.is_object() || !error.contains("code") || !error["code"].is_number_integer() ||
        !error.contains("message") || !error["message"].is_string()) {
      std::abort();
    }
  }
}

bool touches_files(const json& msg) {
  if (!msg.is_object() || msg.value("method", json()) != "object.import_local") return false;
  const auto params = msg.find("params");
  if (params == msg.end() || !params->is_object()) return false;
  const auto source = params->find("source_path");
  return source != params->end() && source->is_string();
}

void translate_slice_config(const json& msg) {
  if (!msg.is_object() || msg.value("method", json()) != "slice.request") return;
  const auto params = msg.find("params");
  if (params == msg.end() || !params->is_object()) return;
  const auto config = params->find("resolved_config");
  if (config == params->end() || !config->is_object()) return;
  static const std::set<std::string> keys = {"bed_shape",
                                             "end_gcode",
                                             "extruder_clearance_height",
                                             "extruder_clearance_radius",
                                             "filament_type",
                                             "layer_height",
                                             "max_print_height",
                                             "nozzle_diameter",
                                             "perimeters",
                                             "retract_length",
                                             "start_gcode",
                                             "temperature"};
  auto translated =
      slicer_daemon::translate_config(*config, slicer_daemon::shipped_catalog(), keys);
  (void)slicer_daemon::to_ini(translated.options);
  (void)slicer_daemon::left_out_settings(*config, slicer_daemon::shipped_catalog());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string_view> lines;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    lines.push_back(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  if (lines.empty()) return 0;

  std::size_t replies = 0;
  auto count = [&](std::string text) {
    check_reply(text);
    ++replies;
  };
  {
    slicer_daemon::Rpc fresh("t", paths(), count);
    if (!touches_files(json::parse(lines[0], nullptr, false))) {
      (void)fresh.on_text(lines[0]);
      if (replies != 1) std::abort();
    }
  }

  slicer_daemon::Rpc rpc("t", paths(), count);
  (void)rpc.on_text(R"({"jsonrpc":"2.0","id":0,"method":"hello","params":{"token":"t"}})");
  for (const auto line : lines) {
    const json msg = json::parse(line, nullptr, false);
    if (touches_files(msg)) continue;
    translate_slice_config(msg);
    replies = 0;
    (void)rpc.on_text(line);
    const bool answered = msg.is_discarded() || !msg.is_object() || msg.contains("id");
    if (replies != (answered ? 1u : 0u)) std::abort();
  }
  return 0;
}
