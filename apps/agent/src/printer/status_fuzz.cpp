// libFuzzer target: Moonraker's status reports folded into the status a connection keeps. The
// input is one report per line (the subscribe reply's status object, then updates), each folded
// into the same status as a session does; any sequence folds, and the status keeps writing its
// JSON form with its nine keys.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "printer/status.hpp"
#include "record/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  printer::PrinterStatusEvent status;
  status.printer_id = "p";
  std::int64_t now = 1'700'000'000;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    auto report = record::parse(line);
    if (!report || !report->is_object()) continue;
    printer::merge_status_report(status, *report, ++now);
    const nlohmann::json out = printer::to_json(status);
    if (!out.is_object() || out.size() != 9) std::abort();
    (void)record::to_compact(out);
  }
  return 0;
}
