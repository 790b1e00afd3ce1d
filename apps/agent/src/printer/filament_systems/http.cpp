// The Moonraker object reads behind the filament systems: one GET per endpoint, and the snapshot
// of the object list, the configuration and the status of the objects that matter.
#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "printer/filament_systems/filament_systems.hpp"
#include "printer/http_send.hpp"
#include "record/json.hpp"

namespace printer::filament_systems {

namespace asio = boost::asio;
using nlohmann::json;

// Asks the adapter for the URL and request, sends it and parses the body. A transport failure, a
// 4xx or 5xx status and a body that is not JSON each throw a base::Error with a general message
// and the detail nested as its cause.
asio::awaitable<json> read_objects(const moonraker::MoonrakerAdapter& adapter, std::string path) {
  auto [url, request] = co_await adapter.http_request(std::chrono::seconds(8), "GET", path);
  auto response = co_await send_http(adapter.env(), std::move(request));
  if (!response) {
    throw base::Error("filament system request failed",
                      std::make_exception_ptr(base::Error(response.error().message)));
  }
  if (response->status >= 400 && response->status <= 599) {
    throw base::Error(
        "printer refused filament system read",
        std::make_exception_ptr(base::Error("HTTP status " + http::status_text(response->status) +
                                            " for url (" + url + ")")));
  }
  auto parsed = record::parse(response->body);
  if (!parsed) {
    throw base::Error("filament system response is not JSON",
                      std::make_exception_ptr(base::Error(parsed.error().text())));
  }
  co_return std::move(*parsed);
}

// Makes three reads in turn. The list must come first, because the sensor and stepper names found
// in it go into the last query.
asio::awaitable<PrinterObjectsSnapshot> read_snapshot(const moonraker::MoonrakerAdapter& adapter) {
  json list = co_await read_objects(adapter, "/printer/objects/list");
  const json* objects = detail::member(detail::member(&list, "result"), "objects");
  if (!objects || !objects->is_array()) {
    throw base::Error("printer response has no result.objects array");
  }
  PrinterObjectsSnapshot snapshot;
  for (const auto& name : *objects) {
    // One entry that is not a string fails the whole snapshot instead of being skipped.
    if (!name.is_string()) throw base::Error("invalid printer object name");
    snapshot.objects.push_back(name.get<std::string>());
  }
  json config = co_await read_objects(adapter, "/printer/objects/query?configfile=settings");
  const json* settings = detail::member(
      detail::member(detail::member(detail::member(&config, "result"), "status"), "configfile"),
      "settings");
  // Settings are optional: without them the snapshot goes on with nullopt, while a missing status
  // object below throws.
  if (settings && settings->is_object()) snapshot.settings = *settings;

  json queried = co_await read_objects(adapter, status_query_path(snapshot.objects));
  const json* status = detail::member(detail::member(&queried, "result"), "status");
  if (!status || !status->is_object()) {
    throw base::Error("printer response has no result.status object");
  }
  // Queried names that answered with something count as objects too, after the listed ones.
  std::vector<std::string> names = query_object_names();
  // These names are already listed, so in effect only the four fixed names can be added below.
  // That matters for multi_color_controller, which the QIDI reader looks for in the object list.
  for (const auto& name : snapshot.objects) {
    if (name.starts_with("filament_switch_sensor ") || name.starts_with("extruder_stepper ")) {
      names.push_back(name);
    }
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  for (const auto& name : names) {
    const json* value = detail::member(status, name);
    // An empty object does not count as an answer, and the search keeps a listed name from being
    // added twice.
    if (value && value->is_object() && !value->empty() &&
        std::find(snapshot.objects.begin(), snapshot.objects.end(), name) ==
            snapshot.objects.end()) {
      snapshot.objects.push_back(name);
    }
  }
  // status points into queried, so the copy has to be made while queried is still alive.
  snapshot.status = *status;
  co_return snapshot;
}

}  // namespace printer::filament_systems
