#pragma once
// The chat messages a turn carries to the model and back to the interface: their builders, the
// engine's own fixed messages, and the repair that gives every tool call a result when the turn
// ends. Messages are JSON objects; sizes and picture pruning are in limits.hpp.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "assistant/ledger.hpp"
#include "nimbusway/stream.hpp"
#include "requests/assistant_params.hpp"

namespace assistant::turn {

using SharedMessage = nimbusway::SharedMessage;

// The messages of a conversation. Each request of the turn holds the messages it carries by
// reference count, so preparing a request copies no picture; a message is changed only where no
// request holds it (else it is copied first), and a picture's data goes with its last holder.
class MessageList {
 public:
  void push_back(nlohmann::json message) {
    items_.push_back(std::make_shared<nlohmann::json>(std::move(message)));
  }
  void reserve(std::size_t n) { items_.reserve(n); }
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  const nlohmann::json& operator[](std::size_t i) const { return *items_[i]; }
  const nlohmann::json& back() const { return *items_.back(); }
  SharedMessage share(std::size_t i) const { return items_[i]; }
  // The message, to change in place: no request sees the change.
  nlohmann::json& writable(std::size_t i);
  std::vector<nlohmann::json> copy() const;

 private:
  std::vector<std::shared_ptr<nlohmann::json>> items_;
};

struct Conversation {
  MessageList messages;
  // How many messages came from the send's history; the turn's own user message stands here.
  std::size_t turn_start = 0;
};

// A picture a tool produced (base64 PNG) with the caption shown before it, and the part and
// build it shows.
struct Picture {
  std::string data;
  std::string caption;
  std::string part_ref{};
  std::uint64_t build = 0;
};

using ModelToolCall = nimbusway::StreamedToolCall;

inline constexpr std::string_view kLengthReminder = "Ответ обрезан по длине. Отправь план короче";
inline constexpr std::string_view kFinishNudge =
    "Your reply would end the turn, but the part is not done. Fix this, then call finish:";
inline constexpr std::string_view kPicturesSentence =
    "Pictures from the tool results above, each after its caption.";
// Most pictures one pictures message carries: the last ones of the batch.
inline constexpr std::size_t kPicturesPerMessage = 4;
inline constexpr std::size_t kToolResultLimit = 20000;

// Starts a conversation from the send's history (tool-call arguments normalised).
Conversation start_conversation(std::vector<nlohmann::json> history);
nlohmann::json sanitize_history_message(nlohmann::json message);
// The text unchanged when it is a JSON object, else "{}".
std::string normalize_arguments(std::string_view arguments);

nlohmann::json user_message(std::string_view text,
                            const std::vector<requests::Attachment>& attachments,
                            const std::optional<std::string>& note);
std::optional<nlohmann::json> assistant_message(std::string_view text,
                                                const std::vector<ModelToolCall>& calls);
// The result is cut to the tool-result limit before it is written.
nlohmann::json tool_message(std::string_view call_id, const nlohmann::json& result);
// The result of a call left unrun when the turn ended: {"error":"not executed: <reason>"}.
nlohmann::json not_executed_message(std::string_view call_id, std::string_view reason);
nlohmann::json rejection_record(std::string_view arguments, std::string_view error);
std::optional<nlohmann::json> pictures_message(const std::vector<Picture>& pictures);
// Appends the pictures message of a batch; each picture it carries joins `pending` until a request
// is found to carry it.
void add_pictures_message(Conversation& conversation, const std::vector<Picture>& pictures,
                          std::vector<PendingPicture>& pending);
// Calls `found` with the text (a data URL) of every picture the message carries.
void for_each_picture(const nlohmann::json& message,
                      const std::function<void(const std::string& text)>& found);
// The hash a PendingPicture keeps of its picture's text.
std::size_t picture_hash(std::string_view text);
nlohmann::json finish_nudge(const nlohmann::json& refusal);
bool is_person_message(const nlohmann::json& message);

// The conversation for the final event: pictures pruned as for a request, and every tool call
// without a result given {"error":"not executed: <reason>"}.
std::vector<nlohmann::json> messages_for_interface(const Conversation& conversation,
                                                   std::string_view reason);

}  // namespace assistant::turn
