/*
 * Turns window events and print checks into JSON. The check records are described once as tables
 * of key and member, which the record library walks, while the events are built by hand, one
 * overload per variant alternative. The two meet in the print confirmation, which embeds its
 * preflight through the record path. Key strings here are what the receiver reads, so renaming one
 * changes the message format.
 */
#include "core/window_event.hpp"

#include "record/record.hpp"

namespace core {

// The record shapes below are tables, a field a line: clang-format would align each
// field to its list's brace.
// clang-format off
const record::Shape& ErrorInfo::record_shape() {
  using R = ErrorInfo;
  // Built on the first call and kept for the life of the process, so the returned reference stays
  // valid; initialisation of a local static is thread-safe.
  static const auto shape =
      record::Shape::record<R>("ErrorInfo", {
                                                record::field("code", &R::code),
                                                record::field("message", &R::message),
                                            });
  return shape;
}

const record::Shape& PreflightTool::record_shape() {
  using R = PreflightTool;
  static const auto shape = record::Shape::record<R>(
      "PreflightTool", {
                           record::field("tool", &R::tool),
                           record::field("filament_type", &R::filament_type),
                           record::field("machine_slot", &R::machine_slot),
                           record::field("machine_material", &R::machine_material),
                       });
  return shape;
}

const record::Shape& Preflight::record_shape() {
  using R = Preflight;
  static const auto shape =
      record::Shape::record<R>("Preflight", {
                                                record::field("problems", &R::problems),
                                                record::field("warnings", &R::warnings),
                                                record::field("tools", &R::tools),
                                            });
  return shape;
}
// clang-format on

nlohmann::json to_value(const Preflight& p) { return record::to_value(p); }

nlohmann::json to_value(const WindowEvent& e) {
  using nlohmann::json;
  // std::visit needs an overload for every alternative: adding an event type to the variant
  // without one here fails to compile.
  struct Writer {
    json operator()(const window_event::NewProject& v) const {
      return json{{"type", "NewProject"}, {"request_id", v.request_id}};
    }
    json operator()(const window_event::PrintConfirm& v) const {
      // A braced list becomes an object only while each element is a pair starting with a string.
      // The order written here is free, because nlohmann::json keeps object keys sorted.
      return json{{"type", "PrintConfirm"},     {"request_id", v.request_id},
                  {"printer_id", v.printer_id}, {"printer_name", v.printer_name},
                  {"file_name", v.file_name},   {"parts", v.parts},
                  {"start", v.start},           {"preflight", to_value(v.preflight)}};
    }
    json operator()(const window_event::Closed& v) const {
      return json{{"type", "Closed"}, {"request_id", v.request_id}};
    }
  };
  return std::visit(Writer{}, e.event);
}

}  // namespace core
