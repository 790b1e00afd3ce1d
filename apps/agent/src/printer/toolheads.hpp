#pragma once
// The printer-side control service (Quillfen) of the maker's printers: the reads of its report
// of the tool heads and of Moonraker's limits, the hotend write, and the cached passport. What
// the replies are read into is in toolheads_reply.hpp.
#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "printer/auth.hpp"
#include "printer/controller.hpp"
#include "printer/moonraker.hpp"
#include "printer/passport.hpp"
#include "printer/toolheads_reply.hpp"
#include "requests/printer_params.hpp"

namespace printer {

// GET /quillfen/toolheads through the adapter: the toolheads, none (no usable service: 404, not
// JSON), or a throw ("toolheads: <status> <body>", "toolheads from <url>: ...", the reader's).
boost::asio::awaitable<std::optional<PrinterToolheads>> read_toolheads(
    const moonraker::MoonrakerAdapter& adapter);

// The Moonraker `status` object of the motion-limit query, or a throw with the user's text.
boost::asio::awaitable<nlohmann::json> read_motion_limits(
    const moonraker::MoonrakerAdapter& adapter);

enum class HotendWriteKind {
  Forbidden,
  LoginRejected,
  HotendUnknown,
  Refused,
  PassportNotReread,
  Other
};
struct HotendWriteError {
  HotendWriteKind kind = HotendWriteKind::Other;
  std::string text;  // the full message
};

// PUT /quillfen/toolheads/tools/<key>/hotend; the toolheads the service answers with.
boost::asio::awaitable<std::expected<PrinterToolheads, HotendWriteError>> write_hotend(
    const moonraker::MoonrakerAdapter& adapter, std::string key, std::optional<std::string> name,
    std::optional<double> max_flow_mm3_s);

// The passport of a printer: cached unless `refresh`, else read afresh through a temporary
// adapter (Moonraker limits required, control-service heads optional) and cached unless the
// heads were unreadable. Throws the motion read's error.
boost::asio::awaitable<PrinterPassport> read_passport(controller::Controller& controller,
                                                      std::string printer_id, std::string base_url,
                                                      PrinterAuth auth, bool own_printer,
                                                      bool refresh);

}  // namespace printer
