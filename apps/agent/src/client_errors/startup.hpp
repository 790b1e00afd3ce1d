#pragma once
// The start-up steps of client error reporting: the install id, the reporter with its scrubbed
// log tail, and the panic hook. Without a stable install id the run records no errors (a
// warning says so) and everything else goes on.
#include <filesystem>
#include <memory>
#include <string>

#include "core/prefs.hpp"

namespace base {
class LogCaptures;
}
namespace boost::asio {
class io_context;
}
namespace identity {
class IdentityService;
}

namespace client_errors {

void start_error_reporting(const std::filesystem::path& data_dir,
                           const std::filesystem::path& outbox_dir, prefs::PrefsStore prefs,
                           std::shared_ptr<base::LogCaptures> log_ring);

// Builds the uploader (whether or not reporting started) and runs it as a detached task that
// lives as long as the io context.
void start_error_uploader(boost::asio::io_context& io, const std::filesystem::path& outbox_dir,
                          std::string base_url, std::shared_ptr<identity::IdentityService> identity,
                          prefs::PrefsStore prefs, std::shared_ptr<base::LogCaptures> log_ring);

}  // namespace client_errors
