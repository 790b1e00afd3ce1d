#pragma once
// The job methods of one slice, on a connected daemon client: project, import, placement at the
// bed centre, slice, the wait for the daemon's final event, and the optional export. The daemon
// imports `source` and exports to `output`, both files of the agent's own; `input` is the model
// as the caller named it, for the project's title and the texts. A rejected call's end, and a
// failed slice's, carry the daemon's cause beside its text.
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "slicing/daemon_client.hpp"
#include "slicing/job.hpp"

namespace slicing {

// With an `output`, `before_export` is awaited with the slice's G-code path once the daemon has
// sliced and before the export is asked for.
using BeforeExport = std::function<boost::asio::awaitable<void>(std::string gcode_path)>;

boost::asio::awaitable<RunEnd> run_job(DaemonClient& client, std::string input, std::string source,
                                       std::optional<std::string> output, nlohmann::json config,
                                       BeforeExport before_export = nullptr);

}  // namespace slicing
