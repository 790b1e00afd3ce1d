/*
 * Drives one slice through the daemon as a chain of awaited calls, each started only after the one
 * before succeeded. Ids taken from one reply feed the next call: the imported object ids go into
 * the transforms, and the job id picks this slice's events out of the subscription. The final
 * event supplies the result, and the export follows only when an output was asked for. A failure
 * at any step ends the coroutine with an error outcome instead of an exception from this code.
 */
#include "slicing/job_sequence.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace slicing {

boost::asio::awaitable<RunEnd> run_job(DaemonClient& client, std::string input, std::string source,
                                       std::optional<std::string> output, nlohmann::json config,
                                       BeforeExport before_export) {
  // Subscribed before the first call, so a final event that arrives before the reply to
  // slice.request has been handled is still waiting in the receiver.
  auto events = client.subscribe();
  // Ends the run with the text of a failed call and keeps the daemon's cause beside it for the
  // log.
  auto failed = [](const DaemonClientError& e) {
    return RunEnd(std::unexpected(e.text()), e.cause);
  };

  nlohmann::json params = nlohmann::json::object();
  params["title"] = project_title(input);
  auto r = co_await client.call("project.new", std::move(params));
  if (!r) co_return failed(r.error());

  params = nlohmann::json::object();
  params["source_path"] = source;
  r = co_await client.call("object.import_local", std::move(params));
  if (!r) co_return failed(r.error());
  std::vector<std::string> ids;
  // Read leniently: a reply of another shape, or ids that are not strings, simply add nothing. The
  // emptiness check below then turns an import without a usable id into a failure.
  if (r->is_object()) {
    if (auto it = r->find("object_ids"); it != r->end() && it->is_array()) {
      for (const auto& id : *it) {
        if (id.is_string()) ids.push_back(id.get<std::string>());
      }
    }
  }
  if (ids.empty()) co_return RunOutcome(std::unexpected("daemon imported nothing from " + input));

  const std::pair<double, double> center = bed_center(config);
  // A 4x4 matrix in column order: three identity columns, then the translation. For a bed of 300
  // by 250 the centre is (150, 125), so the last four numbers are 150, 125, 0, 1. Every imported
  // object gets this same transform.
  nlohmann::json transform = nlohmann::json::array();
  for (double v : {1.0, 0.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 1.0, 0.0})
    transform.push_back(v);
  transform.push_back(center.first);
  transform.push_back(center.second);
  transform.push_back(0.0);
  transform.push_back(1.0);
  for (const auto& id : ids) {
    params = nlohmann::json::object();
    params["object_id"] = id;
    params["transform"] = transform;
    r = co_await client.call("object.transform", std::move(params));
    if (!r) co_return failed(r.error());
  }

  params = nlohmann::json::object();
  params["plate_id"] = 0;
  params["resolved_config"] = config;
  r = co_await client.call("slice.request", std::move(params));
  if (!r) co_return failed(r.error());
  std::string daemon_job;
  if (r->is_object()) {
    if (auto it = r->find("job_id"); it != r->end() && it->is_string())
      daemon_job = it->get<std::string>();
  }

  nlohmann::json done;
  for (;;) {
    auto got = events.try_recv();
    // A lag means that some events were dropped, not that the channel ended, so reading goes on
    // with the next one kept.
    if (got.status == base::RecvStatus::Lagged) continue;
    if (got.status == base::RecvStatus::Closed)
      co_return RunOutcome(std::unexpected("daemon went silent before the slice finished"));
    if (got.status == base::RecvStatus::Empty) {
      if (client.closed()) {
        // Drain what arrived before the end.
        auto last = events.try_recv();
        // An event may have come in between the empty read and the closed check. A second read
        // finds it, and only when that has no value either is the daemon taken for gone.
        if (last.status != base::RecvStatus::Value) {
          co_return RunOutcome(std::unexpected("daemon went silent before the slice finished"));
        }
        got = std::move(last);
      } else {
        co_await client.wait_event();
        continue;
      }
    }
    if (got.status != base::RecvStatus::Value) continue;
    // Hides the outer `params` inside the loop: here it is the event's payload, not the arguments
    // of a call.
    const nlohmann::json& params = *got.value;
    if (!params.is_object()) continue;
    auto ev_it = params.find("event");
    if (ev_it == params.end() || !ev_it->is_object()) continue;
    const auto& ev = *ev_it;
    auto jid = ev.find("job_id");
    auto type = ev.find("type");
    // Events of other jobs, and those without a string job id, are passed over, so they cannot end
    // this run.
    if (jid == ev.end() || !jid->is_string() || jid->get<std::string>() != daemon_job) continue;
    if (type == ev.end() || !type->is_string()) continue;
    const auto& t = type->get_ref<const std::string&>();
    // The three final types leave the loop; any other type, such as progress, falls through to the
    // next read.
    if (t == "SliceFailed") {
      auto err = ev.find("error");
      auto cause = ev.find("cause");
      // An error that is absent or not a string gets a stock text, and a missing cause becomes an
      // empty string, which the runner's log treats as no cause.
      co_return RunEnd(std::unexpected(err != ev.end() && err->is_string()
                                           ? err->get<std::string>()
                                           : std::string("daemon refused the slice")),
                       cause != ev.end() && cause->is_string() ? cause->get<std::string>() : "");
    }
    if (t == "SliceCanceled") co_return RunOutcome(std::unexpected("slice canceled"));
    if (t == "SliceCompleted") {
      // Copied, because `ev` refers into the event held by `got`, which ends with this pass of the
      // loop.
      done = ev;
      break;
    }
  }
  RunResult result;
  result.daemon_job_id = daemon_job;
  if (auto it = done.find("gcode_path"); it != done.end() && it->is_string())
    result.gcode_path = it->get<std::string>();
  if (auto it = done.find("total_layers"); it != done.end() && it->is_number_integer()) {
    // The signed read is reached only for values not stored as unsigned. A negative count leaves
    // the field as it was; a larger one keeps its low 32 bits, so 4294967297 becomes 1.
    if (it->is_number_unsigned() || it->get<std::int64_t>() >= 0) {
      result.total_layers = static_cast<std::uint32_t>(it->get<std::uint64_t>() & 0xffffffffu);
    }
  }
  if (auto it = done.find("suggested_filename"); it != done.end() && it->is_string()) {
    result.suggested_filename = it->get<std::string>();
  }
  result.warnings = slice_warnings(done);
  if (output) {
    // Awaited to its end before the export is asked for, so whatever the hook does with the G-code
    // is done even if the export then fails.
    if (before_export) co_await before_export(result.gcode_path);
    params = nlohmann::json::object();
    params["dest_path"] = *output;
    r = co_await client.call("project.export_gcode", std::move(params));
    if (!r) co_return failed(r.error());
  }
  co_return RunOutcome(std::move(result));
}

}  // namespace slicing
