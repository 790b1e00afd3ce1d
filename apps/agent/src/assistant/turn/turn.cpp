/*
 * Carries one assistant turn from the user's message to an outcome. run_turn gives the history to
 * a guard and awaits turn_loop, which checks the sign-in, takes in the attachments, reads the
 * scene from the window and then alternates model calls with batches of tool calls. The
 * conversation and the ledger belong to the guard and are changed in place, so what was added
 * stays there when the loop leaves early. Normal exits return an outcome; an exception is caught
 * in run_turn and reported once the guard is gone.
 */
#include "assistant/turn/turn.hpp"

#include "assistant/author_settings.hpp"
#include "assistant/intake/intake.hpp"
#include "assistant/records.hpp"
#include "assistant/turn/batch.hpp"
#include "assistant/turn/closing.hpp"
#include "assistant/turn/context.hpp"
#include "assistant/turn/ledger.hpp"
#include "assistant/turn/limits.hpp"
#include "assistant/turn/model_call.hpp"
#include "assistant/turn/refusal.hpp"
#include "base/blocking.hpp"
#include "base/panic.hpp"
#include "profile/store/store.hpp"

namespace assistant::turn {

namespace {

using json = nlohmann::json;

// Asked again at each use instead of being kept, because the ledger can change while the turn
// runs. With 40 calls made, a plain turn is at its end, while one that builds variants has 20
// left.
std::uint64_t budget_of(const TurnLedger& ledger) {
  return ledger.builds_variants ? kVariantsModelCallBudget : kModelCallBudget;
}

bool has_path_or_link(const requests::SendParams& params) {
  for (const auto& a : params.attachments) {
    if (!std::holds_alternative<requests::Attachment::Image>(a.variant)) return true;
  }
  return false;
}

// The pictures that passed their check, each with the type its bytes show.
std::vector<requests::Attachment> checked_pictures(const intake::IntakeResult& result) {
  std::vector<requests::Attachment> out;
  for (const auto& p : result.pictures) {
    out.push_back(requests::Attachment{requests::Attachment::Image{p.mime, p.data}});
  }
  return out;
}

// Pictures are recognised by the "image " prefix of the failure's name, so this depends on the
// intake's naming: another prefix there would make a lost picture go unmentioned.
bool picture_left_out(const intake::IntakeResult& result) {
  for (const auto& f : result.failures) {
    const auto* unreadable = std::get_if<intake::failure::Unreadable>(&f.variant);
    if (unreadable && unreadable->name.starts_with("image ")) return true;
  }
  return false;
}

// The author's settings of a 3MF in the agent's keys, checked against the turn's catalog.
std::optional<json> author_settings_of(
    const profile::settings::SettingsSchema& schema, const model_intake::AuthorSettings& author,
    const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::vector<author_settings::TakenInObject> objects;
  for (const auto& [part_id, name] : pairs) objects.push_back({part_id, name});
  auto converted = author_settings::convert_author_settings(author, objects, schema.defs);
  // A failed conversion gives no value rather than an error, which leaves it to the intake how to
  // go on without the author's settings.
  if (!converted) return std::nullopt;
  return records::to_value(*converted);
}

// The result borrows: it points at the settings' download limits, and its callbacks hold the
// reporter and the schema by reference. All of them must outlive the intake that uses it.
intake::IntakeContext intake_context(const TurnSettings& settings,
                                     const profile::settings::SettingsSchema& schema,
                                     guard::StepReporter& reporter) {
  intake::IntakeContext context;
  context.assistant_dir = settings.assistant_dir;
  context.data_dir = settings.data_dir;
  context.download_client = settings.download_client;
  context.download_limits = &settings.download_limits;
  context.blocking = settings.blocking;
  context.step = [&reporter](std::string_view label, core::AssistantStepState state,
                             std::string detail) {
    reporter.report_step(std::string(label), state, json(std::move(detail)));
  };
  context.convert_author = [&schema](
                               const model_intake::AuthorSettings& author,
                               const std::vector<std::pair<std::string, std::string>>& pairs) {
    return author_settings_of(schema, author, pairs);
  };
  return context;
}

// The request's messages. Every pending picture the request carries, wherever it stands (this
// turn's messages or the history of an earlier turn of the cycle), is handed out as sent; pruning
// has already replaced the pictures left out by a text part. A pending picture of a build that
// is no longer its part's can never count, and is dropped.
std::vector<SharedMessage> prepare_request(Conversation& conversation, TurnLedger& ledger,
                                           std::vector<ledger::SentPicture>& sent) {
  auto messages = request_messages(conversation);
  auto& pending = ledger.pending_pictures;
  std::erase_if(pending, [&ledger](const PendingPicture& p) {
    auto part = ledger.parts.find(p.part_ref);
    return part == ledger.parts.end() || part->second.build != p.build;
  });
  if (pending.empty()) return messages;
  std::vector<bool> found(pending.size(), false);
  for (const auto& message : messages) {
    // Lengths are compared first, so a text is hashed only if some unfound picture has its size,
    // and then once at most. The search goes on after a match, so two pending entries with the
    // same picture are both found by one text.
    for_each_picture(*message, [&](const std::string& text) {
      std::optional<std::size_t> hash;
      for (std::size_t i = 0; i < pending.size(); ++i) {
        if (found[i] || pending[i].bytes != text.size()) continue;
        if (!hash) hash = picture_hash(text);
        if (pending[i].hash == *hash) found[i] = true;
      }
    });
  }
  std::vector<PendingPicture> waiting;
  for (std::size_t i = 0; i < pending.size(); ++i) {
    if (found[i]) {
      sent.push_back({std::move(pending[i].part_ref), pending[i].build});
    } else {
      waiting.push_back(std::move(pending[i]));
    }
  }
  // Pictures this request does not carry stay pending for a later one. The moved-from entries
  // vanish with the old list.
  pending = std::move(waiting);
  return messages;
}

}  // namespace

boost::asio::awaitable<TurnOutcome> turn_loop(const TurnSettings& settings,
                                              const requests::SendParams& params,
                                              CancelReceiver cancel, guard::StepReporter& reporter,
                                              Conversation& conversation, TurnLedger& ledger) {
  // Without a cloud client the session is not asked about at all; with a client but no check to
  // run, the client alone counts as signed in.
  bool signed_in = settings.cloud != nullptr;
  if (signed_in && settings.session_stored) {
    if (settings.blocking != nullptr) {
      // Reading the stored session may decrypt the keystore: never on an io thread.
      auto check = settings.session_stored;
      signed_in = co_await base::run_blocking(*settings.blocking, check);
    } else {
      signed_in = settings.session_stored();
    }
  }
  if (!signed_in) {
    // The user's message is recorded on this early exit too, with the attachments as they were
    // sent.
    conversation.messages.push_back(user_message(params.text, params.attachments, std::nullopt));
    co_return not_signed_in_outcome();
  }
  // The catalog as it is now: the intake and the edits of this turn use one view of it.
  const profile::settings::SettingsSchema schema =
      settings.presets ? settings.presets->settings_schema() : profile::settings::SettingsSchema{};
  // Stays empty when the attachments are not taken in, and placing then has no part ids to accept.
  std::vector<execute::MessagePart> parts;
  if (settings.blocking && settings.download_client) {
    const intake::IntakeContext context = intake_context(settings, schema, reporter);
    auto taken = co_await intake::take_in_attachments(params.attachments, context, cancel);
    if (std::holds_alternative<intake::Cancelled>(taken)) {
      conversation.messages.push_back(user_message(params.text, params.attachments, std::nullopt));
      co_return outcome::Cancelled{};
    }
    const auto& result = std::get<intake::IntakeResult>(taken);
    std::optional<std::string> note;
    // Pictures that all passed speak for themselves and get no note. A path or a link, or a
    // picture that could not be read, does: the message itself carries only the checked pictures.
    if (has_path_or_link(params) || picture_left_out(result)) {
      note = intake::attachments_note(result);
    }
    conversation.messages.push_back(user_message(params.text, checked_pictures(result), note));
    for (const auto& part : result.parts) parts.push_back({part.part_id, part.name, part.path});
  } else {
    conversation.messages.push_back(user_message(params.text, params.attachments, std::nullopt));
  }

  auto scene =
      co_await window::call_window(*settings.hub, settings.window_timeouts, cancel, params.turn_id,
                                   window::WindowMethod::SceneState, json::object());
  if (scene.kind == window::WindowCallResult::Kind::Cancelled) co_return outcome::Cancelled{};
  if (scene.kind == window::WindowCallResult::Kind::Failed) {
    co_return FailedOutcome{core::AssistantFailureCode::Window,
                            "could not read the scene: " + scene.error, std::nullopt};
  }
  // Built once, before the loop: each request of the turn carries the scene as it was read here.
  const json context = turn_context(params, scene.value);
  const execute::ToolContext tools{settings, schema, parts, params.turn_id, cancel, reporter};
  // A turn without a cycle is a cycle of its own. run_turn gives its guard the same fallback, and
  // the two must agree.
  const std::string cycle_id = params.cycle_id.value_or(params.turn_id);
  const ModelCallSettings call_settings{settings.cloud.get(), settings.hub.get(),
                                        settings.model_retry_pauses};
  bool cut_by_length = false;
  for (;;) {
    const std::uint64_t budget = budget_of(ledger);
    // Checked before the call, so with a budget of 40 a 41st call is never made.
    if (ledger.model_calls >= budget) co_return budget_outcome(budget);
    std::vector<ledger::SentPicture> sent;
    auto messages = prepare_request(conversation, ledger, sent);
    if (!request_fits(messages)) co_return too_big_outcome();
    nimbusway::ModelCallRequest request{std::move(messages), context, params.turn_id, cycle_id,
                                        params.locale};
    ModelCallResult result =
        co_await model_call_step(call_settings, cancel, params.turn_id, std::move(request));
    // A cancelled or failed call returns before the counter below, so only answered calls use up
    // the budget.
    if (std::holds_alternative<ModelCallCancelled>(result)) co_return outcome::Cancelled{};
    if (auto* error = std::get_if<nimbusway::NimbusWayError>(&result)) {
      co_return outcome_for_model_error(*error, std::chrono::system_clock::now());
    }
    auto& reply = std::get<nimbusway::ModelReply>(result);
    ++ledger.model_calls;
    // Pictures count as seen only once a reply has come back, as a request that failed gives no
    // sign that the model saw them.
    ledger::mark_pictures_seen(ledger, sent);
    // True when the call just counted was the last allowed, for example the 40th of 40; closing
    // and the batch are both told, as no further call can follow.
    const bool last_call = ledger.model_calls == budget_of(ledger);
    const std::uint64_t marked = reply.marked_questions.value_or(kDefaultMarkedQuestions);
    // Built from the reply before final_reply moves the text away. It may be empty, in which case
    // nothing is recorded.
    if (auto message = assistant_message(reply.text, reply.tool_calls)) {
      conversation.messages.push_back(std::move(*message));
    }
    // Only a cut reply without tool calls lands here; a cut one with calls goes on to its batch.
    // The first cut earns a reminder and another call, a second in a row ends the turn. Any other
    // reply resets the flag, so cut, tool call, cut brings a second reminder, not the end.
    if (reply.finish_reason == "length" && reply.tool_calls.empty()) {
      if (cut_by_length) co_return too_long_twice_outcome();
      cut_by_length = true;
      conversation.messages.push_back(user_message(kLengthReminder, {}, std::nullopt));
      continue;
    }
    cut_by_length = false;
    if (reply.tool_calls.empty()) {
      ClosingResult closing = final_reply(ledger, conversation, std::move(reply.text), last_call);
      // Without an outcome the turn is not closed and the model is called again; each such round
      // costs a call, so the budget bounds them.
      if (closing.outcome) co_return std::move(*closing.outcome);
      continue;
    }
    // Points into `reply`, which lives until the end of this pass and so outlasts the batch.
    const BatchInput input{&reply.tool_calls, last_call, budget_of(ledger), marked};
    auto ended = co_await run_batch(tools, input, conversation, ledger);
    if (ended) co_return std::move(*ended);
  }
}

// Settings and params are taken by value so that they live in this coroutine's frame, since
// turn_loop holds only references to them.
boost::asio::awaitable<void> run_turn(TurnSettings settings, requests::SendParams params,
                                      CancelReceiver cancel) {
  // Declared outside the guard's block so that the exception outlives the guard.
  std::exception_ptr failure;
  {
    // The history is the guard's from here on: the turn reads it only as the conversation.
    guard::TurnGuard guard(*settings.hub, params.turn_id, params.cycle_id.value_or(params.turn_id),
                           std::move(params.history));
    try {
      TurnOutcome outcome = co_await turn_loop(settings, params, cancel, *guard.reporter(),
                                               guard.conversation(), guard.ledger());
      // Skipped when the loop throws, and the guard then ends the turn without an outcome from it.
      guard.set_outcome(std::move(outcome));
    } catch (...) {
      failure = std::current_exception();
    }
  }
  // The guard has sent the final event ("the turn stopped unexpectedly") before the report.
  if (failure) base::panic::task_failed("assistant turn", failure, std::source_location::current());
}

}  // namespace assistant::turn
