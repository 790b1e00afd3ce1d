#pragma once
// Parameters of the printer registry, discovery and printer-tool methods, the print-heads
// reply of the printer-side control service, and the small user-settings methods (telemetry
// opt-in, language, links, error reporting).
//
// The readers check forms only: whether a printer exists, a language or opt-in level is
// accepted, a head key has the form tN, or a link is allowed is for the handlers to say.
// Several small records share the name `Params` in their messages ("struct Params with 3
// elements"); that is what the interface has always seen.
#include <optional>
#include <string>
#include <vector>

#include "record/record.hpp"

namespace requests {

// agent.printer.add: a printer registered under an address already known is updated instead.
struct PrinterAddParams {
  std::string name;
  std::string address;
  std::string kind = "klipper";  // only an absent key takes it; null is refused
  std::optional<std::string> camera_url;
  static const record::Shape& record_shape();
};

// agent.printer.ensure_from_cloud: unlike PrinterAddParams, a null kind is no kind.
struct PrinterAddressParams {
  std::string name;
  std::string address;
  std::optional<std::string> kind;
  static const record::Shape& record_shape();
};

struct PrinterUpdateParams {
  std::string printer_id;
  std::optional<std::string> name;
  std::optional<std::string> address;
  std::optional<std::string> camera_url;
  static const record::Shape& record_shape();
};

struct PrinterRemoveParams {
  std::string printer_id;
  static const record::Shape& record_shape();
};

// agent.printer.disconnect, .status, .forget_api_key and agent.camera.subscribe.
struct PrinterIdParams {
  std::string printer_id;
  static const record::Shape& record_shape();
};

// The printer of agent.printer.passport, .set_tool_hotend and .filament_system. Read from a
// copy of the params, which the method's own record then reads again (skipping printer_id).
struct PrinterIdParam {
  std::string printer_id;
  static const record::Shape& record_shape();
};

struct PrinterSetCameraParams {
  std::string printer_id;
  std::optional<std::string> camera_url;  // none clears the stored camera address
  static const record::Shape& record_shape();
};

struct PrinterConnectParams {
  std::string printer_id;
  std::optional<std::string> api_key;
  bool save_api_key = true;
  static const record::Shape& record_shape();
};

struct ProbeParams {
  std::string address;
  std::optional<std::string> api_key;
  static const record::Shape& record_shape();
};

struct UrlParams {
  std::string url;
  static const record::Shape& record_shape();
};

struct ScanIdParams {
  std::string scan_id;
  static const record::Shape& record_shape();
};

struct PassportParams {
  bool refresh = false;
  static const record::Shape& record_shape();
};

// By position all three elements are needed; name and flow may be null there.
struct SetToolHotendParams {
  std::string key;
  std::optional<std::string> name;
  std::optional<double> max_flow_mm3_s;
  static const record::Shape& record_shape();
};

// One print head of the control service's GET /quillfen/toolheads reply.
struct PrinterTool {
  std::string key;
  std::string section;
  std::optional<double> diameter_mm;
  std::optional<std::string> material;
  std::optional<std::string> hotend_name;
  std::optional<double> hotend_max_flow_mm3_s;
  static const record::Shape& record_shape();
};

struct PrinterToolheads {
  std::optional<std::string> hotend;
  std::vector<PrinterTool> tools;
  static const record::Shape& record_shape();
};

struct OptInLevelParams {
  std::string level;
  static const record::Shape& record_shape();
};

struct LanguageParams {
  std::string language;
  static const record::Shape& record_shape();
};

// agent.system.openUrl refuses members it does not know: a link opener should not guess.
struct OpenUrl {
  std::string url;
  static const record::Shape& record_shape();
};

// agent.errors.set_enabled.
struct EnabledParams {
  bool enabled = false;
  static const record::Shape& record_shape();
};

}  // namespace requests
