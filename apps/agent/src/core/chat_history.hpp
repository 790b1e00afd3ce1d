#pragma once
// The chat history store: the interface's saved AI generation chats (table `generation_chats`).
// Payloads are opaque to the agent. At most the 50 most recently saved chats are kept.
// The caller holds the database lock for the whole call.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/sqlite.hpp"
#include "record/record.hpp"

namespace chat_history {

inline constexpr std::size_t kMaxPayloadBytes = 8388608;  // 8 MiB
inline constexpr std::int64_t kChatsKept = 50;

struct ChatSummary {
  std::string id;
  std::string title;
  std::int64_t created_at = 0;  // Unix milliseconds
  std::int64_t updated_at = 0;

  bool operator==(const ChatSummary&) const = default;
  static const record::Shape& record_shape();
};

struct Chat {
  std::string id;
  std::string title;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::string payload;  // as the client sent it

  bool operator==(const Chat&) const = default;
  static const record::Shape& record_shape();
};

nlohmann::json to_json(const ChatSummary& chat);
nlohmann::json to_json(const Chat& chat);  // payload as a JSON string, never parsed

struct ChatError {
  enum class Kind { EmptyId, EmptyTitle, TooLarge, Sqlite };
  Kind kind;
  std::string sqlite_message;  // for Sqlite

  // The text shown to the user.
  std::string message() const;
};

// None when there is no chat with that id. SQLite failures are thrown as db::SqliteError.
std::optional<Chat> get_chat(db::Connection& conn, std::string_view id);
std::vector<ChatSummary> list_chats(db::Connection& conn);

// Upserts the chat (created_at kept for an existing id) and prunes to the 50 newest.
std::expected<void, ChatError> save_chat(db::Connection& conn, std::string_view id,
                                         std::string_view title, std::string_view payload,
                                         std::int64_t now_ms);

// The number of rows deleted (0 or 1).
std::int64_t delete_chat(db::Connection& conn, std::string_view id);

}  // namespace chat_history
