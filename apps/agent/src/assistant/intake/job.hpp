#pragma once
// The intake's one way to run file work on the blocking pool: the task waits for each job, a
// job's own failure becomes the text "background task failed: <what>", and the turn's
// cancellation passes through (the job finishes in the background, its result dropped).
// Includes Asio: for the intake's .cpp files only.
#include <expected>
#include <string>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "assistant/intake/state.hpp"
#include "base/blocking.hpp"

namespace assistant::intake {

template <class F>
boost::asio::awaitable<std::expected<std::invoke_result_t<F&>, std::string>> intake_job(
    const IntakeContext& context, F& work) {
  try {
    auto value = co_await base::run_blocking(*context.blocking, work);
    co_return value;
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) throw;
    co_return std::unexpected(background_failure(e));
  } catch (const std::exception& e) {
    co_return std::unexpected(background_failure(e));
  }
}

}  // namespace assistant::intake
