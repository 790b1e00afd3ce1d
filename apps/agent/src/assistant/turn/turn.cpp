#include "assistant/turn/turn.hpp"

#include "assistant/turn/batch.hpp"
#include "assistant/turn/closing.hpp"
#include "assistant/turn/ledger.hpp"
#include "assistant/turn/context.hpp"
#include "assistant/turn/limits.hpp"
#include "assistant/turn/model_call.hpp"
#include "assistant/turn/refusal.hpp"
#include "base/panic.hpp"
#include "profile/store.hpp"

namespace assistant::turn {

namespace {

using json = nlohmann::json;

std::uint64_t budget_of(const TurnLedger& ledger) {
  return ledger.builds_variants ? kVariantsModelCallBudget : kModelCallBudget;
}

bool has_link_attachment(const requests::SendParams& params) {
  for (const auto& a : params.attachments) {
    if (!std::holds_alternative<requests::Attachment::Image>(a.variant)) return true;
  }
  return false;
}

bool is_image_at(const json& message, std::size_t index) {
  if (!message.is_object()) return false;
  auto content = message.find("content");
  if (content == message.end() || !content->is_array() || index >= content->size()) return false;
  const json& part = (*content)[index];
  auto type = part.is_object() ? part.find("type") : part.end();
  return part.is_object() && type != part.end() && *type == "image_url";
}

// The request's messages; the pictures of this turn that are still in them (pruning replaces a
// picture by a text part) are handed out as sent. A picture left out now never comes back.
std::vector<json> prepare_request(Conversation& conversation,
                                  std::vector<ledger::SentPicture>& sent) {
  auto pruned = prune_pictures(conversation.messages, conversation.turn_start);
  for (auto& slot : conversation.unsent_pictures) {
    if (slot.message < pruned.size() && is_image_at(pruned[slot.message], slot.content)) {
      sent.push_back({std::move(slot.part_ref), slot.build});
    }
  }
  conversation.unsent_pictures.clear();
  return trim_history(std::move(pruned), conversation.turn_start);
}

}  // namespace

boost::asio::awaitable<TurnOutcome> turn_loop(const TurnSettings& settings,
                                              const requests::SendParams& params,
                                              CancelReceiver cancel,
                                              guard::StepReporter& reporter,
                                              Conversation& conversation, TurnLedger& ledger) {
  const bool signed_in =
      settings.client && (!settings.session_stored || settings.session_stored());
  if (!signed_in) {
    conversation.messages.push_back(user_message(params.text, params.attachments, std::nullopt));
    co_return not_signed_in_outcome();
  }
  // The attachment intake is not part of the agent yet: paths and links get no note.
  (void)has_link_attachment;
  conversation.messages.push_back(user_message(params.text, params.attachments, std::nullopt));

  auto scene = co_await window::call_window(*settings.hub, settings.window_timeouts, cancel,
                                            params.turn_id, window::WindowMethod::SceneState,
                                            json::object());
  if (scene.kind == window::WindowCallResult::Kind::Cancelled) co_return outcome::Cancelled{};
  if (scene.kind == window::WindowCallResult::Kind::Failed) {
    co_return FailedOutcome{core::AssistantFailureCode::Window,
                            "could not read the scene: " + scene.error, std::nullopt};
  }
  const json context = turn_context(params, scene.value);
  // The catalog as it is now: edits of this turn are checked against one view of it.
  const profile::SettingsSchema schema =
      settings.presets ? settings.presets->settings_schema() : profile::SettingsSchema{};
  const std::vector<execute::MessagePart> parts;
  const execute::ToolContext tools{settings, schema, parts, params.turn_id, cancel, reporter};
  const std::string cycle_id = params.cycle_id.value_or(params.turn_id);
  const ModelCallSettings call_settings{settings.client.get(), settings.hub.get(),
                                        settings.retry_pauses};
  bool cut_by_length = false;
  for (;;) {
    const std::uint64_t budget = budget_of(ledger);
    if (ledger.model_calls >= budget) co_return budget_outcome(budget);
    std::vector<ledger::SentPicture> sent;
    auto messages = prepare_request(conversation, sent);
    if (!request_fits(messages)) co_return too_big_outcome();
    nimbusway::ModelCallRequest request{std::move(messages), context, params.turn_id, cycle_id,
                                        params.locale};
    ModelCallResult result =
        co_await model_call_step(call_settings, cancel, params.turn_id, std::move(request));
    if (std::holds_alternative<ModelCallCancelled>(result)) co_return outcome::Cancelled{};
    if (auto* error = std::get_if<nimbusway::NimbusWayError>(&result)) {
      co_return outcome_for_model_error(*error, std::chrono::system_clock::now());
    }
    auto& reply = std::get<nimbusway::ModelReply>(result);
    ++ledger.model_calls;
    ledger::mark_pictures_seen(ledger, sent);
    const bool last_call = ledger.model_calls == budget_of(ledger);
    const std::uint64_t marked = reply.marked_questions.value_or(kDefaultMarkedQuestions);
    if (auto message = assistant_message(reply.text, reply.tool_calls)) {
      conversation.messages.push_back(std::move(*message));
    }
    if (reply.finish_reason == "length" && reply.tool_calls.empty()) {
      if (cut_by_length) co_return too_long_twice_outcome();
      cut_by_length = true;
      conversation.messages.push_back(user_message(kLengthReminder, {}, std::nullopt));
      continue;
    }
    cut_by_length = false;
    if (reply.tool_calls.empty()) {
      ClosingResult closing = final_reply(ledger, conversation, std::move(reply.text), last_call);
      if (closing.outcome) co_return std::move(*closing.outcome);
      continue;
    }
    const BatchInput input{&reply.tool_calls, last_call, budget_of(ledger), marked};
    auto ended = co_await run_batch(tools, input, conversation, ledger);
    if (ended) co_return std::move(*ended);
  }
}

boost::asio::awaitable<void> run_turn(TurnSettings settings, requests::SendParams params,
                                      CancelReceiver cancel) {
  std::exception_ptr failure;
  {
    guard::TurnGuard guard(*settings.hub, params.turn_id, params.cycle_id.value_or(params.turn_id),
                           params.history);
    try {
      TurnOutcome outcome = co_await turn_loop(settings, params, cancel, *guard.reporter(),
                                               guard.conversation(), guard.ledger());
      guard.set_outcome(std::move(outcome));
    } catch (...) {
      failure = std::current_exception();
    }
  }
  // The guard has sent the final event ("the turn stopped unexpectedly") before the report.
  if (failure) base::panic::task_failed("assistant turn", failure, std::source_location::current());
}

}  // namespace assistant::turn
