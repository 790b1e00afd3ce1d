#pragma once
// What the agent asks of the person at the slicer window, and the word that a request is over.
// Written as JSON values (keys in ascending byte order) under the tag `type`.
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace core {

namespace window_event {

// Open a new project tab.
struct NewProject {
  std::string request_id;
};
// Confirm the print of `file_name` on the printer; `preflight` is the checks' outcome
// {problems, warnings, tools}.
struct PrintConfirm {
  std::string request_id;
  std::string printer_id;
  std::string printer_name;
  std::string file_name;
  std::vector<std::string> parts;
  bool start = false;
  nlohmann::json preflight = nlohmann::json::object();
};
// The request is no longer open.
struct Closed {
  std::string request_id;
};

}  // namespace window_event

struct WindowEvent {
  std::variant<window_event::NewProject, window_event::PrintConfirm, window_event::Closed> event;
};

inline nlohmann::json to_value(const WindowEvent& e) {
  using nlohmann::json;
  struct Writer {
    json operator()(const window_event::NewProject& v) const {
      return json{{"type", "NewProject"}, {"request_id", v.request_id}};
    }
    json operator()(const window_event::PrintConfirm& v) const {
      return json{{"type", "PrintConfirm"},     {"request_id", v.request_id},
                  {"printer_id", v.printer_id}, {"printer_name", v.printer_name},
                  {"file_name", v.file_name},   {"parts", v.parts},
                  {"start", v.start},           {"preflight", v.preflight}};
    }
    json operator()(const window_event::Closed& v) const {
      return json{{"type", "Closed"}, {"request_id", v.request_id}};
    }
  };
  return std::visit(Writer{}, e.event);
}

}  // namespace core
