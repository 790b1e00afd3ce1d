#pragma once
// The identifiers of client error reports: the install id kept in the data folder, the session id
// of one run, the time-ordered event id, and the report time stamp.
// The data folder itself is the platform layer's (startup::data_dir).
#include <filesystem>
#include <string>

namespace error_outbox::ids {

// The install id of `data_dir`/install_id, made once and published with a hard link (or an
// exclusive creation where links fail) so processes starting together agree on one id. An
// unreadable file is moved aside under the repair lock `install_id.lock` and replaced.
// Throws base::Error on I/O failures and "install_id: no stable id appeared on disk" after 500
// attempts.
std::string load_or_create_install_id(const std::filesystem::path& data_dir);

// A random v4 UUID, once per run.
std::string new_session_id();
// A v7 UUID; ids of one process sort as text in the order they were made.
std::string new_event_id();
// "YYYY-MM-DDTHH:MM:SS.mmmZ" of the current UTC time.
std::string now_rfc3339();

}  // namespace error_outbox::ids
