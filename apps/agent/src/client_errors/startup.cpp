/*
 * Wires error reporting into the agent's start: one function installs the reporter and the panic
 * hook, the other starts the task that sends queued events. The two share no objects but the log
 * ring and meet through the outbox directory, so both must be given the same one. Each scrubs the
 * log tail before handing it on.
 */
#include "client_errors/startup.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/log_captures.hpp"
#include "base/panic.hpp"
#include "base/spawn.hpp"
#include "client_errors/panic_hook.hpp"
#include "client_errors/reporter.hpp"
#include "client_errors/uploader.hpp"
#include "error_outbox/ids.hpp"
#include "identity/service.hpp"
#include "telemetry/scrub.hpp"

namespace client_errors {

void start_error_reporting(const std::filesystem::path& data_dir,
                           const std::filesystem::path& outbox_dir, prefs::PrefsStore prefs,
                           std::shared_ptr<base::LogCaptures> log_ring) {
  std::string install_id;
  try {
    // Comes before everything else: on failure neither reporter nor hook is installed, and
    // queue_agent_error then drops what it is given.
    install_id = error_outbox::ids::load_or_create_install_id(data_dir);
  } catch (const std::exception& e) {
    base::log::warn("install_id unavailable; agent errors not recorded",
                    {{"error", base::chain_text(e)}});
    return;
  }
  auto reporter = std::make_shared<reporter::ErrorReporter>(
      error_outbox::ErrorOutbox(outbox_dir), std::move(install_id),
      error_outbox::ids::new_session_id(), std::move(prefs));
  // Never waits for the ring: the report may come from a thread that is itself logging.
  reporter->with_sink(
      reporter::make_sink([ring = std::move(log_ring)]() -> std::optional<std::string> {
        if (!ring) return std::nullopt;
        auto tail = ring->try_tail(base::kLogTailLines);
        if (!tail) return std::nullopt;
        return telemetry::scrub_text(*tail);
      }));
  // The order matters. The log source is set before install() because other threads may use the
  // reporter, without a lock on that field, as soon as it is published. The hook comes last so
  // that the first panic it passes on finds a reporter.
  reporter::install(std::move(reporter));
  install_panic_hook();
}

void start_error_uploader(boost::asio::io_context& io, const std::filesystem::path& outbox_dir,
                          std::string base_url, std::shared_ptr<identity::IdentityService> identity,
                          prefs::PrefsStore prefs, std::shared_ptr<base::LogCaptures> log_ring) {
  uploader::TokenSource token_source =
      [identity]() -> boost::asio::awaitable<std::optional<std::string>> {
    if (!identity) co_return std::nullopt;
    auto token = co_await identity->access_token();
    // No identity service or no token is not an error here: the uploader then sends anonymously.
    if (!token) co_return std::nullopt;
    co_return std::move(*token);
  };
  uploader::LogSource log_source = [ring = std::move(log_ring)]() -> std::string {
    if (!ring) return {};
    // Uses tail and not try_tail, as this runs in the uploader's own task and not on a thread that
    // may be in the middle of logging.
    return telemetry::scrub_text(ring->tail(base::kLogTailLines));
  };
  auto up = std::make_shared<uploader::ErrorUploader>(error_outbox::ErrorOutbox(outbox_dir),
                                                      std::move(base_url), std::move(token_source),
                                                      std::move(prefs), std::move(log_source), io);
  // The captured pointer keeps the uploader alive for as long as its endless run() exists.
  base::spawn(
      boost::asio::make_strand(io), [up]() -> boost::asio::awaitable<void> { co_await up->run(); },
      base::panic::detached("error uploader"));
}

}  // namespace client_errors
