/*
 * Reads, lists, saves and deletes chats in the generation_chats table through a connection the
 * caller supplies. Reading maps rows to structs by column position, so the SELECT texts and the
 * two row readers must change together. Saving checks its input first, then upserts the row and
 * prunes the table in the same call. Only saving turns SQLite failures into a ChatError; the other
 * calls let the exception through.
 */
#include "core/chat_history.hpp"

#include <nlohmann/json.hpp>

#include "base/utf8.hpp"

namespace chat_history {
namespace {

constexpr std::string_view kGet =
    "SELECT id, title, created_at, updated_at, payload FROM generation_chats WHERE id = ?1";
// The id breaks ties between equal times, which makes the order total. kPrune sorts the same way,
// so the rows it keeps are the ones at the top of this list.
constexpr std::string_view kList =
    "SELECT id, title, created_at, updated_at FROM generation_chats ORDER BY updated_at DESC, id "
    "DESC";
// ?3 fills both times on insert. The conflict branch leaves created_at out of its SET list, so
// saving at 1000 and again at 1500 gives created 1000, updated 1500.
constexpr std::string_view kUpsert =
    "INSERT INTO generation_chats (id, title, created_at, updated_at, payload) VALUES (?1, ?2, "
    "?3, ?3, ?4) ON CONFLICT(id) DO UPDATE SET title = ?2, updated_at = ?3, payload = ?4";
constexpr std::string_view kPrune =
    "DELETE FROM generation_chats WHERE id NOT IN ( SELECT id FROM generation_chats ORDER BY "
    "updated_at DESC, id DESC LIMIT ?1 )";
constexpr std::string_view kDelete = "DELETE FROM generation_chats WHERE id = ?1";

// Relies on the first four columns of kList, in that order.
ChatSummary read_summary(const db::Row& r) {
  return ChatSummary{r.text(0), r.text(1), r.i64(2), r.i64(3)};
}

// Index 4 exists only in kGet; running this reader over kList's rows would ask for a column that
// is not there.
Chat read_chat(const db::Row& r) {
  return Chat{r.text(0), r.text(1), r.i64(2), r.i64(3), r.text(4)};
}

}  // namespace

// The return after the switch covers a kind outside the enumerators.
std::string ChatError::message() const {
  switch (kind) {
    case Kind::EmptyId: return "пустой идентификатор разговора";
    case Kind::EmptyTitle: return "пустой заголовок разговора";
    case Kind::TooLarge: return fmt::format("разговор больше {} байт", kMaxPayloadBytes);
    case Kind::Sqlite: return sqlite_message;
  }
  return sqlite_message;
}

// The shape is built on the first call and lives until the program ends, so the returned reference
// stays valid.
const record::Shape& ChatSummary::record_shape() {
  using R = ChatSummary;
  static const auto shape =
      record::Shape::record<R>("ChatSummary", {
                                                  record::field("id", &R::id),
                                                  record::field("title", &R::title),
                                                  record::field("created_at", &R::created_at),
                                                  record::field("updated_at", &R::updated_at),
                                              });
  return shape;
}

const record::Shape& Chat::record_shape() {
  using R = Chat;
  static const auto shape =
      record::Shape::record<R>("Chat", {
                                           record::field("id", &R::id),
                                           record::field("title", &R::title),
                                           record::field("created_at", &R::created_at),
                                           record::field("updated_at", &R::updated_at),
                                           record::field("payload", &R::payload),
                                       });
  return shape;
}

nlohmann::json to_json(const ChatSummary& chat) { return record::to_value(chat); }

nlohmann::json to_json(const Chat& chat) { return record::to_value(chat); }

std::optional<Chat> get_chat(db::Connection& conn, std::string_view id) {
  return conn.prepare_cached(kGet).query_optional(read_chat, id);
}

std::vector<ChatSummary> list_chats(db::Connection& conn) {
  return conn.prepare_cached(kList).query_map(read_summary);
}

std::expected<void, ChatError> save_chat(db::Connection& conn, std::string_view id,
                                         std::string_view title, std::string_view payload,
                                         std::int64_t now_ms) {
  // Blank is wider than empty: whitespace alone is refused as well. The id is checked before the
  // title, so a chat with both blank reports the id.
  if (base::is_blank(id)) return std::unexpected(ChatError{ChatError::Kind::EmptyId, {}});
  if (base::is_blank(title)) return std::unexpected(ChatError{ChatError::Kind::EmptyTitle, {}});
  // Counts bytes, not characters, and the limit itself is allowed: 8388608 passes, 8388609 is
  // refused.
  if (payload.size() > kMaxPayloadBytes) {
    return std::unexpected(ChatError{ChatError::Kind::TooLarge, {}});
  }
  try {
    conn.execute(kUpsert, id, title, now_ms, payload);
    // Runs after the upsert so that the new row competes for a place. A chat saved with a time
    // older than fifty others is deleted here, and the save still returns success.
    conn.execute(kPrune, kChatsKept);
  } catch (const db::SqliteError& e) {
    return std::unexpected(ChatError{ChatError::Kind::Sqlite, e.what()});
  }
  return {};
}

std::int64_t delete_chat(db::Connection& conn, std::string_view id) {
  return conn.execute(kDelete, id);
}

}  // namespace chat_history
