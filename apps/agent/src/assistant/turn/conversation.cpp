/*
 * Builds the JSON messages of a model conversation and reads them back. History is cleaned when
 * the conversation starts, and new messages come from the builders here, which keep tool arguments
 * a JSON object and tool results within a size limit. Some user messages are written by the
 * program itself; is_person_message tells them apart by their opening text, so builders and
 * recognisers must change together. messages_for_interface produces a separate copy in which
 * unanswered tool calls get an answer.
 */
#include "assistant/turn/conversation.hpp"

#include <fmt/format.h>

#include "assistant/turn/limits.hpp"
#include "assistant/turn/text.hpp"
#include "base/utf8.hpp"
#include "record/json.hpp"

namespace assistant::turn {

namespace {

using json = nlohmann::json;

json text_part(std::string_view text) { return json{{"text", text}, {"type", "text"}}; }

json image_part(std::string_view mime, std::string_view data) {
  return json{{"image_url", {{"url", fmt::format("data:{};base64,{}", mime, data)}}},
              {"type", "image_url"}};
}

bool string_starts(const json& v, std::string_view prefix, std::size_t min_bytes) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  return s.size() >= min_bytes && std::string_view(s).starts_with(prefix);
}

// Emptying the list afterwards keeps a call from being answered twice when this runs again for a
// later message.
void add_not_executed(std::vector<json>& out, std::vector<std::string>& pending,
                      std::string_view reason) {
  for (const auto& id : pending) {
    out.push_back(not_executed_message(id, reason));
  }
  pending.clear();
}

}  // namespace

// Text that parses to an object is returned unchanged, not reformatted, and rejection_record
// relies on that. An array such as [1], a cut-off object or empty text becomes {}.
std::string normalize_arguments(std::string_view arguments) {
  auto parsed = record::parse(arguments);
  if (parsed && parsed->is_object()) return std::string(arguments);
  return "{}";
}

// Anything without the expected shape passes through untouched; only string arguments inside a
// call's function are rewritten.
nlohmann::json sanitize_history_message(nlohmann::json message) {
  if (!message.is_object()) return message;
  auto calls = message.find("tool_calls");
  if (calls == message.end() || !calls->is_array()) return message;
  for (auto& call : *calls) {
    if (!call.is_object()) continue;
    auto f = call.find("function");
    if (f == call.end() || !f->is_object()) continue;
    auto args = f->find("arguments");
    if (args != f->end() && args->is_string()) {
      *args = normalize_arguments(args->get_ref<const std::string&>());
    }
  }
  return message;
}

nlohmann::json& MessageList::writable(std::size_t i) {
  auto& item = items_[i];
  // Clones an item that something else also holds, so that a write through the returned reference
  // does not show up there.
  if (item.use_count() > 1) item = std::make_shared<nlohmann::json>(*item);
  return *item;
}

std::vector<nlohmann::json> MessageList::copy() const {
  std::vector<nlohmann::json> out;
  out.reserve(items_.size());
  for (const auto& item : items_) out.push_back(*item);
  return out;
}

Conversation start_conversation(std::vector<nlohmann::json> history) {
  Conversation c;
  // The index of the first message this turn adds: with 4 history messages it is 4.
  c.turn_start = history.size();
  c.messages.reserve(history.size() + 1);
  for (auto& m : history) c.messages.push_back(sanitize_history_message(std::move(m)));
  return c;
}

// Attachments that are not images are skipped. Without images the content is a plain string,
// otherwise an array with the text first, which is the part is_person_message looks at.
nlohmann::json user_message(std::string_view text,
                            const std::vector<requests::Attachment>& attachments,
                            const std::optional<std::string>& note) {
  std::string full = note ? fmt::format("{}\n\n{}", text, *note) : std::string(text);
  json images = json::array();
  for (const auto& a : attachments) {
    if (const auto* image = std::get_if<requests::Attachment::Image>(&a.variant)) {
      images.push_back(image_part(image->mime, image->data));
    }
  }
  if (images.empty()) return json{{"content", std::move(full)}, {"role", "user"}};
  json content = json::array({text_part(full)});
  for (auto& part : images) content.push_back(std::move(part));
  return json{{"content", std::move(content)}, {"role", "user"}};
}

std::optional<nlohmann::json> assistant_message(std::string_view text,
                                                const std::vector<ModelToolCall>& calls) {
  if (calls.empty()) {
    // Blank text without calls would make an empty message, so there is none.
    if (base::is_blank(text)) return std::nullopt;
    return json{{"content", text}, {"role", "assistant"}};
  }
  json entries = json::array();
  for (const auto& call : calls) {
    entries.push_back(json{
        {"function", {{"arguments", normalize_arguments(call.arguments)}, {"name", call.name}}},
        {"id", call.id},
        {"type", "function"}});
  }
  // With calls present the message is needed even without text, and its content is then null.
  return json{{"content", base::is_blank(text) ? json(nullptr) : json(text)},
              {"role", "assistant"},
              {"tool_calls", std::move(entries)}};
}

// The result is cut to the limit first and then stored as compact JSON text, so content is a
// string even for an object.
nlohmann::json tool_message(std::string_view call_id, const nlohmann::json& result) {
  return json{{"content", record::to_compact(limit_result(result, kToolResultLimit))},
              {"role", "tool"},
              {"tool_call_id", call_id}};
}

nlohmann::json not_executed_message(std::string_view call_id, std::string_view reason) {
  return tool_message(call_id, json{{"error", fmt::format("not executed: {}", reason)}});
}

nlohmann::json rejection_record(std::string_view arguments, std::string_view error) {
  json record{{"error", error}};
  // The excerpts are added only when the arguments are not a JSON object, which is when
  // normalizing changes them. A well-formed object refused for its fields gets the error alone.
  if (!base::is_blank(arguments) && normalize_arguments(arguments) != arguments) {
    record["arguments_start"] = first_chars(arguments, 600);
    record["arguments_end"] = last_chars(arguments, 300);
  }
  return record;
}

std::optional<nlohmann::json> pictures_message(const std::vector<Picture>& pictures) {
  const std::size_t n = pictures.size();
  if (n == 0) return std::nullopt;
  json content = json::array();
  if (n <= kPicturesPerMessage) {
    content.push_back(text_part(kPicturesSentence));
  } else {
    content.push_back(text_part(fmt::format("{} Earlier pictures of this reply omitted: {}.",
                                            kPicturesSentence, n - kPicturesPerMessage)));
  }
  // Keeps the newest pictures. With a limit of 3, for example, 5 pictures start at index 2 and the
  // sentence above reports 2 omitted. The min keeps the unsigned subtraction from wrapping when
  // there are fewer than the limit.
  for (std::size_t i = n - std::min(n, kPicturesPerMessage); i < n; ++i) {
    content.push_back(text_part(pictures[i].caption));
    content.push_back(image_part("image/png", pictures[i].data));
  }
  return json{{"content", std::move(content)}, {"role", "user"}};
}

namespace {

// The data URL of an image part, or null.
const std::string* image_text(const json& part) {
  if (!part.is_object()) return nullptr;
  auto type = part.find("type");
  if (type == part.end() || *type != "image_url") return nullptr;
  auto image = part.find("image_url");
  if (image == part.end() || !image->is_object()) return nullptr;
  auto url = image->find("url");
  if (url == image->end() || !url->is_string()) return nullptr;
  // Points into the part itself, so it is valid only while that JSON value stays unchanged.
  return &url->get_ref<const std::string&>();
}

}  // namespace

// std::hash promises equal results only within one run of the program, so these values must not be
// stored and compared later.
std::size_t picture_hash(std::string_view text) { return std::hash<std::string_view>{}(text); }

// Records the size and hash of each kept picture's data URL in pending, then appends the message.
// Omitted pictures get no record.
void add_pictures_message(Conversation& conversation, const std::vector<Picture>& pictures,
                          std::vector<PendingPicture>& pending) {
  auto message = pictures_message(pictures);
  if (!message) return;
  const std::size_t n = pictures.size();
  const std::size_t first = n - std::min(n, kPicturesPerMessage);
  // The content is the sentence, then a caption and its picture for each one kept.
  const json& content = (*message)["content"];
  for (std::size_t i = first; i < n; ++i) {
    // The sentence is at 0, so the first picture is at 2 and the second at 4. The pointer is used
    // unchecked, which relies on the layout that pictures_message builds.
    const std::string& text = *image_text(content[2 + 2 * (i - first)]);
    pending.push_back({pictures[i].part_ref, pictures[i].build, text.size(), picture_hash(text)});
  }
  // Must stay last, since content refers into the message being moved.
  conversation.messages.push_back(std::move(*message));
}

// Passes on the same data URL text that add_pictures_message measures and hashes, in message
// order, and skips parts of other kinds.
void for_each_picture(const nlohmann::json& message,
                      const std::function<void(const std::string& text)>& found) {
  if (!message.is_object()) return;
  auto content = message.find("content");
  if (content == message.end() || !content->is_array()) return;
  for (const auto& part : *content) {
    if (const std::string* text = image_text(part)) found(*text);
  }
}

// Has to begin with kFinishNudge, because is_person_message recognises the nudge by that prefix.
nlohmann::json finish_nudge(const nlohmann::json& refusal) {
  return json{{"content", fmt::format("{} {}", kFinishNudge, record::to_compact(refusal))},
              {"role", "user"}};
}

// The role alone does not decide, since the length reminder, finish nudges and picture messages
// are user messages too. A user message with missing or unfamiliar content counts as the person's.
bool is_person_message(const nlohmann::json& message) {
  if (!message.is_object()) return false;
  auto role = message.find("role");
  if (role == message.end() || !role->is_string() || *role != "user") return false;
  auto content = message.find("content");
  if (content == message.end()) return true;
  if (content->is_string()) {
    const auto& s = content->get_ref<const std::string&>();
    // The reminder must match in full, while the nudge below is matched by its start because the
    // refusal follows it.
    if (s == kLengthReminder) return false;
    if (string_starts(*content, kFinishNudge, kFinishNudge.size())) return false;
    return true;
  }
  if (content->is_array() && !content->empty()) {
    const auto& first = (*content)[0];
    if (first.is_object()) {
      auto text = first.find("text");
      if (text != first.end() &&
          string_starts(*text, kPicturesSentence, kPicturesSentence.size())) {
        return false;
      }
    }
  }
  return true;
}

// Follows the open call ids through the messages. If a reply calls a and b and only a is answered,
// a "not executed" message for b goes in before the next message that is not a tool result.
std::vector<nlohmann::json> messages_for_interface(const Conversation& conversation,
                                                   std::string_view reason) {
  // Works on a deep copy, so neither the pruning nor the added answers reach the running
  // conversation.
  auto pruned = prune_pictures(conversation.messages.copy(), conversation.turn_start);
  std::vector<json> out;
  out.reserve(pruned.size());
  std::vector<std::string> pending;
  for (auto& message : pruned) {
    const json* role = message.is_object() && message.contains("role") ? &message["role"] : nullptr;
    if (role && role->is_string() && *role == "tool") {
      auto id = message.find("tool_call_id");
      if (id != message.end() && id->is_string()) {
        // Must come before the move below, because id points into the message.
        std::erase(pending, id->get_ref<const std::string&>());
      }
      out.push_back(std::move(message));
      continue;
    }
    // Runs before this message's own calls are collected, so the ids still open belong to an
    // earlier reply.
    add_not_executed(out, pending, reason);
    if (message.is_object()) {
      auto calls = message.find("tool_calls");
      if (calls != message.end() && calls->is_array()) {
        for (const auto& call : *calls) {
          if (call.is_object() && call.contains("id") && call["id"].is_string()) {
            pending.push_back(call["id"].get<std::string>());
          }
        }
      }
    }
    out.push_back(std::move(message));
  }
  // Covers calls still open when the conversation ends, as after a cancel in the middle of a
  // batch.
  add_not_executed(out, pending, reason);
  return out;
}

}  // namespace assistant::turn
