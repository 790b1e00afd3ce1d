#pragma once
// The job methods of one slice, on a connected daemon client: project, import, placement at the
// bed centre, slice, the wait for the daemon's final event, and the optional export. The daemon
// imports `source` and exports to `output`, both files of the agent's own; `input` is the model
// as the caller named it, for the project's title and the texts. A rejected call's end, and a
// failed slice's, carry the daemon's cause beside its text.
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "slicing/daemon_client.hpp"
#include "slicing/job.hpp"

namespace slicing {

boost::asio::awaitable<RunEnd> run_job(DaemonClient& client, std::string input, std::string source,
                                       std::optional<std::string> output, nlohmann::json config);

}  // namespace slicing
