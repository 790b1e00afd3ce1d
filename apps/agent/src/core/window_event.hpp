#pragma once
// What the agent asks of the person at the slicer window, and the word that a request is over.
// Written as JSON values (keys in ascending byte order) under the tag `type`.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "record/fwd.hpp"

namespace core {

// One reason that blocks a print: a fixed code the window can tell apart, and the text for the
// person.
struct ErrorInfo {
  std::string code;
  std::string message;
  bool operator==(const ErrorInfo&) const = default;
  static const record::Shape& record_shape();
};

// One tool the G-code uses and what the printer feeds it with; what is not known is null.
struct PreflightTool {
  std::uint32_t tool = 0;
  std::optional<std::string> filament_type;
  std::optional<std::string> machine_slot;
  std::optional<std::string> machine_material;
  bool operator==(const PreflightTool&) const = default;
  static const record::Shape& record_shape();
};

// The checks made before a print: `problems` block it, `warnings` name what could not be
// checked, `tools` has one line per tool the G-code uses. Empty lists are written as [].
struct Preflight {
  std::vector<ErrorInfo> problems;
  std::vector<std::string> warnings;
  std::vector<PreflightTool> tools;
  bool operator==(const Preflight&) const = default;
  static const record::Shape& record_shape();
};

namespace window_event {

// Open a new project tab.
struct NewProject {
  std::string request_id;
};
// Confirm the print of `file_name` on the printer, showing the person the checks' outcome.
struct PrintConfirm {
  std::string request_id;
  std::string printer_id;
  std::string printer_name;
  std::string file_name;
  std::vector<std::string> parts;
  bool start = false;
  Preflight preflight;
};
// The request is no longer open.
struct Closed {
  std::string request_id;
};

}  // namespace window_event

struct WindowEvent {
  std::variant<window_event::NewProject, window_event::PrintConfirm, window_event::Closed> event;
};

nlohmann::json to_value(const Preflight& p);
nlohmann::json to_value(const WindowEvent& e);

}  // namespace core
