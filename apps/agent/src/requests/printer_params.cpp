/*
 * Gives the printer and user-settings records their tables of message keys and struct members,
 * from which the record library reads and writes them. The tables follow one pattern: a
 * function-local static, built on the first call and shared by later ones, so the references
 * handed out stay good until the program ends. The flag after a member adjusts how that member is
 * read; the struct's own initialiser supplies the value when a defaulted key is absent.
 */
#include "requests/printer_params.hpp"

namespace requests {

using record::defaulted;
using record::field;
using record::optional_pos;

// The record shapes below are tables, a field a line: clang-format would align each
// field to its list's brace.
// clang-format off
const record::Shape& PrinterAddParams::record_shape() {
  using R = PrinterAddParams;
  static const auto shape = record::Shape::record<R>("PrinterAddParams", {
      field("name", &R::name),
      field("address", &R::address),
      field("kind", &R::kind, defaulted),
      field("camera_url", &R::camera_url),
  });
  return shape;
}

const record::Shape& PrinterAddressParams::record_shape() {
  using R = PrinterAddressParams;
  // There is no "klipper" fallback here: a missing kind reaches the caller as none, and the caller
  // has to cope with it.
  static const auto shape = record::Shape::record<R>("Params", {
      field("name", &R::name),
      field("address", &R::address),
      field("kind", &R::kind),
  });
  return shape;
}

const record::Shape& PrinterUpdateParams::record_shape() {
  using R = PrinterUpdateParams;
  // A null and a missing key both read as none, so a handler cannot tell "name":null from no name
  // at all.
  static const auto shape = record::Shape::record<R>("Params", {
      field("printer_id", &R::printer_id),
      field("name", &R::name),
      field("address", &R::address),
      field("camera_url", &R::camera_url),
  });
  return shape;
}

const record::Shape& PrinterRemoveParams::record_shape() {
  using R = PrinterRemoveParams;
  static const auto shape =
      record::Shape::record<R>("PrinterRemoveParams", {field("printer_id", &R::printer_id)});
  return shape;
}

const record::Shape& PrinterIdParams::record_shape() {
  using R = PrinterIdParams;
  static const auto shape =
      record::Shape::record<R>("PrinterIdParams", {field("printer_id", &R::printer_id)});
  return shape;
}

const record::Shape& PrinterIdParam::record_shape() {
  using R = PrinterIdParam;
  // Must stay without record::strict: the params read here also carry the method's own keys, such
  // as key and name for set_tool_hotend, and a strict table would refuse them.
  static const auto shape =
      record::Shape::record<R>("PrinterIdParam", {field("printer_id", &R::printer_id)});
  return shape;
}

const record::Shape& PrinterSetCameraParams::record_shape() {
  using R = PrinterSetCameraParams;
  // A missing camera_url reads as none just as null does, so a call with printer_id alone also
  // clears the stored camera.
  static const auto shape = record::Shape::record<R>("PrinterSetCameraParams", {
      field("printer_id", &R::printer_id),
      field("camera_url", &R::camera_url),
  });
  return shape;
}

const record::Shape& PrinterConnectParams::record_shape() {
  using R = PrinterConnectParams;
  // save_api_key stays true when absent, so a caller that does not want the key kept has to send
  // false.
  static const auto shape = record::Shape::record<R>("PrinterConnectParams", {
      field("printer_id", &R::printer_id),
      field("api_key", &R::api_key),
      field("save_api_key", &R::save_api_key, defaulted),
  });
  return shape;
}

const record::Shape& ProbeParams::record_shape() {
  using R = ProbeParams;
  // "Params" is the name that error messages show, not the C++ type; changing it changes text that
  // callers receive.
  static const auto shape = record::Shape::record<R>("Params", {
      field("address", &R::address),
      field("api_key", &R::api_key),
  });
  return shape;
}

const record::Shape& UrlParams::record_shape() {
  using R = UrlParams;
  static const auto shape = record::Shape::record<R>("Params", {field("url", &R::url)});
  return shape;
}

const record::Shape& ScanIdParams::record_shape() {
  using R = ScanIdParams;
  static const auto shape = record::Shape::record<R>("Params", {field("scan_id", &R::scan_id)});
  return shape;
}

const record::Shape& PassportParams::record_shape() {
  using R = PassportParams;
  // The method's printer_id is still among these params and is passed over: {"printer_id":"p1"}
  // reads as refresh = false.
  static const auto shape =
      record::Shape::record<R>("PassportParams", {field("refresh", &R::refresh, defaulted)});
  return shape;
}

const record::Shape& SetToolHotendParams::record_shape() {
  using R = SetToolHotendParams;
  // The order of the lines is the order of the elements when the params come as an array:
  // ["t0",null,null] reads as no name and no flow, while ["t0"] is refused.
  static const auto shape = record::Shape::record<R>("SetToolHotendParams", {
      field("key", &R::key),
      field("name", &R::name, optional_pos),
      field("max_flow_mm3_s", &R::max_flow_mm3_s, optional_pos),
  });
  return shape;
}

const record::Shape& PrinterTool::record_shape() {
  using R = PrinterTool;
  static const auto shape = record::Shape::record<R>("PrinterTool", {
      field("key", &R::key),
      field("section", &R::section),
      field("diameter_mm", &R::diameter_mm, optional_pos),
      field("material", &R::material, optional_pos),
      field("hotend_name", &R::hotend_name),
      field("hotend_max_flow_mm3_s", &R::hotend_max_flow_mm3_s),
  });
  return shape;
}

const record::Shape& PrinterToolheads::record_shape() {
  using R = PrinterToolheads;
  static const auto shape = record::Shape::record<R>("PrinterToolheads", {
      field("hotend", &R::hotend, optional_pos),
      field("tools", &R::tools),
  });
  return shape;
}

const record::Shape& OptInLevelParams::record_shape() {
  using R = OptInLevelParams;
  static const auto shape = record::Shape::record<R>("Params", {field("level", &R::level)});
  return shape;
}

const record::Shape& LanguageParams::record_shape() {
  using R = LanguageParams;
  static const auto shape =
      record::Shape::record<R>("Params", {field("language", &R::language)});
  return shape;
}

const record::Shape& OpenUrl::record_shape() {
  using R = OpenUrl;
  // The only strict table in this file: {"url":"u","x":1} is refused here, though UrlParams, with
  // the same single key, reads it.
  static const auto shape =
      record::Shape::record<R>("OpenUrl", {field("url", &R::url)}, record::strict);
  return shape;
}

const record::Shape& EnabledParams::record_shape() {
  using R = EnabledParams;
  // enabled carries no flag, so the struct's false is no fallback: a call without the key fails
  // instead of switching reporting off.
  static const auto shape = record::Shape::record<R>("Params", {field("enabled", &R::enabled)});
  return shape;
}
// clang-format on

}  // namespace requests
