/*
 * Answers the saved-chat and print-experience methods from the local database. Each handler that
 * takes parameters copies them, has them checked into a typed struct and returns early on an
 * error, before the database is locked. The store does the work and its result is turned into JSON
 * here. What differs between handlers is how a failure is reported: as invalid parameters or as an
 * internal error.
 */
#include "dispatch/cloud/chats.hpp"

#include <chrono>

#include "core/chat_history.hpp"
#include "core/db.hpp"
#include "core/print_experience.hpp"
#include "dispatch/method.hpp"
#include "dispatch/result_mapping.hpp"
#include "requests/ai_params.hpp"
#include "requests/print_params.hpp"
#include "state/agent_state.hpp"

namespace dispatch::cloud::chats {
namespace {

// Wall-clock milliseconds since the Unix epoch; the save handler passes this to the store as the
// time of saving.
std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

DispatchResult chat_list(const Call& call) {
  core::AgentState& state = *call.state;
  // The lock lives only until the end of this statement, so the JSON below is built from copies
  // without holding the database.
  const std::vector<chat_history::ChatSummary> chats = chat_history::list_chats(*state.db->lock());
  nlohmann::json out = nlohmann::json::array();
  for (const auto& chat : chats) out.push_back(chat_history::to_json(chat));
  return nlohmann::json{{"chats", std::move(out)}};
}

DispatchResult chat_get(const Call& call) {
  core::AgentState& state = *call.state;
  nlohmann::json params = call.params;
  auto p = read_params<requests::ChatIdParams>(std::move(params));
  if (!p) return std::unexpected(p.error());
  const std::optional<chat_history::Chat> chat = chat_history::get_chat(*state.db->lock(), p->id);
  if (!chat) return std::unexpected(RpcError::invalid_params("разговор не найден"));
  // Covers only the conversion to JSON. An exception from the lookup above is not caught here and
  // passes to the caller.
  try {
    return chat_history::to_json(*chat);
  } catch (const std::exception& e) {
    return std::unexpected(internal_error(e));
  }
}

DispatchResult chat_save(const Call& call) {
  core::AgentState& state = *call.state;
  nlohmann::json params = call.params;
  auto p = read_params<requests::ChatSaveParams>(std::move(params));
  if (!p) return std::unexpected(p.error());
  const std::int64_t now = now_ms();
  const std::expected<void, chat_history::ChatError> saved =
      chat_history::save_chat(*state.db->lock(), p->id, p->title, p->payload, now);
  if (!saved) {
    const auto& error = saved.error();
    // Separates a database failure from a refused chat: a missing table is an internal error,
    // while a blank title is the caller's mistake and comes back as invalid parameters.
    if (error.kind == chat_history::ChatError::Kind::Sqlite) {
      return std::unexpected(RpcError::internal(error.message()));
    }
    return std::unexpected(RpcError::invalid_params(error.message()));
  }
  return nlohmann::json{{"ok", true}};
}

DispatchResult chat_delete(const Call& call) {
  core::AgentState& state = *call.state;
  nlohmann::json params = call.params;
  auto p = read_params<requests::ChatIdParams>(std::move(params));
  if (!p) return std::unexpected(p.error());
  chat_history::delete_chat(*state.db->lock(), p->id);
  return nlohmann::json{{"ok", true}};
}

DispatchResult experience_list(const Call& call) {
  core::AgentState& state = *call.state;
  const std::vector<print_experience::ExperienceJob> entries =
      print_experience::list_recent_jobs(*state.db->lock());
  try {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& entry : entries) out.push_back(print_experience::to_json(entry));
    return out;
  } catch (const std::exception& e) {
    return std::unexpected(internal_error(e));
  }
}

DispatchResult experience_review(const Call& call) {
  core::AgentState& state = *call.state;
  nlohmann::json params = call.params;
  auto p = read_params<requests::Review>(std::move(params));
  if (!p) return std::unexpected(p.error());
  try {
    // A named guard holds the lock for the whole review. It is released on the way out of the
    // block, also when the review throws, before the handler below runs.
    auto conn = state.db->lock();
    print_experience::review_job(*conn, p->job_id, p->quality, p->note);
  } catch (const std::exception& e) {
    // `internal_error` is used only to get the exception's text; the code sent is invalid
    // parameters.
    return std::unexpected(RpcError::invalid_params(internal_error(e).detail()));
  }
  return nlohmann::json{{"ok", true}};
}

namespace {

// `std::to_array` works out the length, so a new method needs just one more row.
constexpr auto kMethods = std::to_array<Method>({
    {{"agent.ai.chatList"}, chat_list},
    {{"agent.ai.chatGet"}, chat_get},
    {{"agent.ai.chatSave"}, chat_save},
    {{"agent.ai.chatDelete"}, chat_delete},
    {{"agent.experience.list"}, experience_list},
    {{"agent.experience.review"}, experience_review},
});

}  // namespace

const MethodTable& table() {
  static constexpr MethodTable kTable{.methods = kMethods};
  return kTable;
}

}  // namespace dispatch::cloud::chats
