/*
 * Sends the user's feedback to the cloud service in one pass: check the comment, gather the logs
 * and build details, get a token, post the report, read the acknowledgement. Each step that fails
 * ends the call with its own error, and nothing is posted before the comment and the token are in
 * order.
 */
#include "dispatch/cloud/feedback.hpp"

#include <sys/utsname.h>

#include "base/log_captures.hpp"
#include "base/utf8.hpp"
#include "client_errors/reporter.hpp"
#include "dispatch/method.hpp"
#include "dispatch/result_mapping.hpp"
#include "endpoint/build_info.hpp"
#include "http/client.hpp"
#include "nimbusway/client.hpp"
#include "nimbusway/replies.hpp"
#include "nimbusway/reply_check.hpp"
#include "requests/ai_params.hpp"
#include "state/agent_state.hpp"
#include "telemetry/scrub.hpp"

namespace dispatch::cloud::feedback {

// If uname fails the defaults stay, giving "Linux unknown (<architecture>)", so a report can still
// be made.
std::string os_text() {
  std::string system = "Linux";
  std::string release = "unknown";
  struct utsname name {};
  if (::uname(&name) == 0) {
    system = name.sysname;
    release = name.release;
  }
  return system + " " + release + " (" + client_errors::reporter::build_platform().arch + ")";
}

boost::asio::awaitable<server::DispatchResult> submit(const Call& call) {
  core::AgentState& state = *call.state;
  nlohmann::json params = call.params;
  auto p = read_params<requests::FeedbackSubmitParams>(std::move(params));
  if (!p) co_return std::unexpected(p.error());
  // A comment of white space alone counts as missing; the check trims, but the report gets the
  // comment as it was typed.
  if (base::trim_white_space(p->comment).empty()) {
    co_return std::unexpected(RpcError::invalid_params("comment is required"));
  }
  // Both logs pass through the scrubber before they go into the report. A host log that was not
  // given stays absent rather than becoming an empty text.
  std::string agent_log = telemetry::scrub_text(state.log_captures->tail(base::kLogTailLines));
  std::optional<std::string> host_log;
  if (p->host_log) host_log = telemetry::scrub_text(*p->host_log);
  const auto& binary = endpoint::binary_info();
  // The parameters are moved away here, so anything needed from them has to be read above this
  // call.
  requests::FeedbackReport report = requests::make_feedback_report(
      std::move(*p), os_text(), std::move(agent_log), std::move(host_log),
      endpoint::to_value(endpoint::build_info()), endpoint::to_value(binary));

  auto& client = *state.nimbusway;
  auto token = co_await client.token();
  if (!token) {
    // Not being signed in has its own error, so the caller can tell it from other token failures,
    // which become internal errors.
    if (token.error().kind() == nimbusway::NimbusWayError::Kind::NotSignedIn) {
      co_return std::unexpected(RpcError::not_signed_in("not signed in"));
    }
    co_return std::unexpected(RpcError::internal(token.error().text()));
  }
  http::Request req = client.build_request("POST", client.base_url() + "/v1/feedback", *token);
  req.headers.push_back({"Content-Type", "application/json"});
  req.body = record::to_text(report);  // the report's own key order
  auto resp = co_await client.send(std::move(req), true);
  if (!resp) co_return std::unexpected(RpcError::internal(resp.error().text()));
  auto ack = nimbusway::read_reply<nimbusway::FeedbackAck>(*resp);
  if (!ack) co_return std::unexpected(RpcError::internal(ack.error().text()));
  co_return nlohmann::json{{"id", ack->id}, {"status", ack->status}};
}

namespace {

constexpr auto kMethods = std::to_array<Method>({
    {{"agent.feedback.submit"}, submit},
});

}  // namespace

const MethodTable& table() {
  static constexpr MethodTable kTable{.methods = kMethods};
  return kTable;
}

}  // namespace dispatch::cloud::feedback
