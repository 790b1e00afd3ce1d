#pragma once
// Small helpers of the black-box tests: the hello that opens a session, the "code message" form
// of an error reply, and a statement run on the agent's database beside the running agent (WAL
// lets both use it).
// Header-only; the statement helper needs SQLite linked by its test.
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

namespace support {

// The hello request that opens a session as `client_id` (id 0).
inline nlohmann::json hello_request(const nlohmann::json& token, const std::string& client_id) {
  return {{"jsonrpc", "2.0"},
          {"id", 0},
          {"method", "hello"},
          {"params", {{"token", token}, {"client_id", client_id}}}};
}

inline std::string error_text(const nlohmann::json& reply) {
  if (!reply.contains("error")) return "no error: " + reply.dump();
  return std::to_string(reply["error"]["code"].get<int>()) + " " +
         reply["error"]["message"].get<std::string>();
}

// Empty on success, else SQLite's message.
inline std::string exec_sql(const std::filesystem::path& db_file, const std::string& statement) {
  sqlite3* db = nullptr;
  if (sqlite3_open(db_file.c_str(), &db) != SQLITE_OK) {
    sqlite3_close(db);
    return "cannot open " + db_file.string();
  }
  sqlite3_busy_timeout(db, 5000);
  char* message = nullptr;
  const int rc = sqlite3_exec(db, statement.c_str(), nullptr, nullptr, &message);
  std::string text = rc == SQLITE_OK ? "" : (message ? message : "failed");
  sqlite3_free(message);
  sqlite3_close(db);
  return text;
}

}  // namespace support
