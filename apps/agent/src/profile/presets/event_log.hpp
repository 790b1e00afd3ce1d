#pragma once
// The profile event log: every change the store makes to a preset is one row of
// `profile_events`, chained by HMAC-SHA256. Each row carries the previous row's `row_hmac` as
// `prev_hmac` and its own HMAC over that link and a canonical JSON form of the row, so a row
// removed or edited afterwards no longer matches its successor. Append-only.
//
// The caller holds the store's connection lock across an append, so reading the chain head and
// inserting are never interleaved with another append of this process.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/sqlite.hpp"
#include "profile/edit_client.hpp"
#include "profile/error.hpp"
#include "record/setting_value.hpp"
#include "record/uuid.hpp"

namespace profile::presets {

using EventHmacKey = std::array<std::uint8_t, 32>;
using Hmac = std::array<std::uint8_t, 32>;

enum class ProfileEventOp : std::uint8_t {
  Create,
  Clone,
  Delete,
  Rename,
  SetValue,
  UnsetValue,
  Activate,
  AcceptSuggestion,
  RejectSuggestion,
  ExpireSuggestion,
  CommitOverlay,
  BundleApply,
  BundleRollback,
  ImportOrca,
  ImportPrusa,
  Import,
  SchemaMigrate,
  Bootstrap,
  Error,
};
std::string_view op_name(ProfileEventOp op);
std::optional<ProfileEventOp> parse_op(std::string_view name);

struct ProfileEvent {
  ProfileEventOp op = ProfileEventOp::SetValue;
  std::string actor = "user";  // user, ai, vendor_update or system
  std::optional<record::Uuid> preset_id;
  std::optional<std::string> key;
  std::optional<record::SettingValue> prev_value;
  std::optional<record::SettingValue> new_value;
  std::optional<std::string> reason;
  bool pii_flag = false;
  std::optional<record::Uuid> linked_job_id;
  std::optional<std::string> linked_suggestion_id;
  std::optional<record::Uuid> printer_instance_id;
};

struct AppendedEvent {
  std::string id;
  std::string ts;
  std::string op;
  Hmac prev_hmac{};
  Hmac row_hmac{};
};

struct EventSummary {
  std::string id;
  std::string ts;
  std::string op;
  std::optional<record::Uuid> preset_id;
  std::optional<std::string> key;
  Hmac row_hmac{};
};

struct KeyTouch {
  std::string key;
  std::uint32_t touches = 0;
  std::string last_ts;
};

namespace event_log {

inline constexpr std::size_t kMaxReasonBytes = 4096;

// A reason over 4096 bytes: its first 4076 bytes (shortened to a whole UTF-8 character) and
// "…[truncated]".
std::string cut_reason(std::string_view reason);

// `client` is where the change comes from, or null for background work (no client recorded).
// An MCP client's "user" actor is recorded as "ai".
std::expected<AppendedEvent, ProfileError> append(db::Connection& conn, const EventHmacKey& key,
                                                  const ProfileEvent& event,
                                                  const EditClient* client);

// The canonical row and the HMAC over link + row, as append computes them (for checking).
std::string canonical_row(const std::string& id, const std::string& ts, const std::string& actor,
                          const std::optional<std::string>& client, const ProfileEvent& event,
                          const std::optional<std::string>& reason);
Hmac row_hmac(const EventHmacKey& key, const Hmac& prev, std::string_view canonical);

std::expected<std::vector<EventSummary>, ProfileError> recent(db::Connection& conn,
                                                              std::uint32_t limit);
std::expected<std::vector<KeyTouch>, ProfileError> key_touches(db::Connection& conn,
                                                               std::uint32_t window_days,
                                                               std::uint32_t bucket_minutes);

// Walks the whole log in id order and recomputes every link and HMAC under `key`; the number of
// rows checked, or HmacChainBroken naming the first row that does not match.
std::expected<std::uint64_t, ProfileError> verify_chain(db::Connection& conn,
                                                        const EventHmacKey& key);

// set_value, unset_value or commit_overlay on a key other than inherits_id and
// filament_catalog_key (or on no key).
bool is_value_change(std::string_view op, const std::optional<std::string>& key);

}  // namespace event_log
}  // namespace profile::presets
