/*
 * Writes profile changes to `profile_events` as an HMAC chain, reads them back and checks them.
 * append settles the reason, client and actor, reads the newest row's HMAC as the link, then
 * hashes the text from canonical_row with row_hmac and inserts the same values. verify_chain
 * rebuilds that text from the stored columns through the same two functions, so a change to either
 * one makes rows already stored fail. The chain's order is the order of the ids, which is why
 * append, recent and verify_chain all sort by id.
 */
#include "profile/presets/event_log.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "base/log.hpp"
#include "base/ulid.hpp"
#include "base/utf8.hpp"
#include "profile/guarded.hpp"
#include "record/datetime.hpp"
#include "record/json.hpp"

namespace profile::presets {
namespace {

// Indexed by the numeric value of ProfileEventOp, so both lists must keep the same order and
// length: SetValue is 4 and finds "set_value". The names are stored and hashed, so renaming one
// makes verify_chain stop at the first row that carries the old name.
constexpr std::string_view kOpNames[] = {"create",
                                         "clone",
                                         "delete",
                                         "rename",
                                         "set_value",
                                         "unset_value",
                                         "activate",
                                         "accept_suggestion",
                                         "reject_suggestion",
                                         "expire_suggestion",
                                         "commit_overlay",
                                         "bundle_apply",
                                         "bundle_rollback",
                                         "import_orca",
                                         "import_prusa",
                                         "import",
                                         "schema_migrate",
                                         "bootstrap",
                                         "error"};

// Passes the same format arguments as the window start in key_touches, which compares the two as
// text.
std::string now_ts() {
  return record::DateTime::now().to_rfc3339(record::DateTime::Fraction::Auto, false);
}

record::Value opt_text(const std::optional<std::string>& s) {
  return s ? record::Value(*s) : record::Value(nullptr);
}
record::Value opt_uuid(const std::optional<record::Uuid>& u) {
  return u ? record::Value(u->to_string()) : record::Value(nullptr);
}
// This form goes into the hashed text, while opt_json makes the column text. Reading the column
// back must give the same value here, including the difference between 3 and 3.0, or the row no
// longer verifies.
record::Value opt_value(const std::optional<record::SettingValue>& v) {
  return v ? v->to_value() : record::Value(nullptr);
}
// No value becomes an SQL NULL, whereas a value that is not finite becomes the four letters null.
// Both hash as JSON null.
std::optional<std::string> opt_json(const std::optional<record::SettingValue>& v) {
  if (!v) return std::nullopt;
  return v->to_compact();
}
std::optional<std::string> opt_uuid_text(const std::optional<record::Uuid>& u) {
  if (!u) return std::nullopt;
  return u->to_string();
}

}  // namespace

std::string_view op_name(ProfileEventOp op) { return kOpNames[static_cast<std::size_t>(op)]; }

std::optional<ProfileEventOp> parse_op(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kOpNames); ++i) {
    if (kOpNames[i] == name) return static_cast<ProfileEventOp>(i);
  }
  return std::nullopt;
}

namespace event_log {

std::string cut_reason(std::string_view reason) {
  if (reason.size() <= kMaxReasonBytes) return std::string(reason);
  // The marker takes 14 bytes (3 for the ellipsis, 11 for the rest), so a cut reason has at most
  // 4076 + 14 = 4090 bytes and stays under the limit. If byte 4076 falls inside a two-byte
  // character, that character is dropped whole and the result has 4089.
  std::string out(base::utf8_prefix(reason, 4076));
  out += "\xE2\x80\xA6[truncated]";
  return out;
}

// Builds the exact text that is hashed, so field names, null handling and number format are all
// part of the stored data's contract. It takes the final actor, client and reason as arguments
// because append may have changed them from what the event holds; passing the event's own values
// would give a different HMAC.
std::string canonical_row(const std::string& id, const std::string& ts, const std::string& actor,
                          const std::optional<std::string>& client, const ProfileEvent& event,
                          const std::optional<std::string>& reason) {
  record::Value row = record::Value::object();
  row["actor"] = actor;
  // Unlike the other optional fields, which are written as null, a missing client leaves its key
  // out altogether. Writing null here would change the HMAC of each row stored without a client.
  if (client) row["client"] = *client;
  row["id"] = id;
  row["key"] = opt_text(event.key);
  row["linked_job_id"] = opt_uuid(event.linked_job_id);
  row["linked_suggestion_id"] = opt_text(event.linked_suggestion_id);
  row["new_value"] = opt_value(event.new_value);
  row["op"] = std::string(op_name(event.op));
  row["pii_flag"] = event.pii_flag;
  row["preset_id"] = opt_uuid(event.preset_id);
  row["prev_value"] = opt_value(event.prev_value);
  row["printer_instance_id"] = opt_uuid(event.printer_instance_id);
  row["reason"] = opt_text(reason);
  row["ts"] = ts;
  return record::to_compact(row);
}

Hmac row_hmac(const EventHmacKey& key, const Hmac& prev, std::string_view canonical) {
  // The link goes first as 32 raw bytes. Its length is fixed, so no separator is needed to tell
  // where the row text starts.
  std::string message(reinterpret_cast<const char*>(prev.data()), prev.size());
  message.append(canonical);
  Hmac out{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), out.data(), &len);
  return out;
}

std::expected<AppendedEvent, ProfileError> append(db::Connection& conn, const EventHmacKey& key,
                                                  const ProfileEvent& event,
                                                  const EditClient* made_by) {
  std::optional<std::string> reason;
  if (event.reason) reason = cut_reason(*event.reason);

  std::optional<std::string> client;
  std::string actor = event.actor;
  // The actor must be settled before the row is hashed and inserted, since both use it. Only
  // "user" is rewritten for an MCP client; "system" stays as it is. As key_touches counts only the
  // actor "user", edits rewritten to "ai" are left out there.
  if (made_by != nullptr) {
    switch (made_by->kind) {
      case core::ClientKind::Ui: client = "window"; break;
      case core::ClientKind::Mcp:
        client = "mcp";
        if (actor == "user") actor = "ai";
        break;
      case core::ClientKind::Other: client = "external"; break;
    }
  }

  // The new id has to sort after the ids already stored: the next append finds its head by the
  // highest id, and verify_chain walks upwards from the lowest.
  std::string id = base::new_ulid();
  std::string ts = now_ts();

  // A failing head query must not start a second chain at zeros while reporting success: the
  // append fails instead. Only an empty table links to zeros.
  Hmac prev{};
  auto head = guarded([&] {
    return conn.prepare_cached("SELECT row_hmac FROM profile_events ORDER BY id DESC LIMIT 1")
        .query_optional([](const db::Row& r) {
          return r.is_null(0) ? std::vector<std::uint8_t>{} : r.blob(0);
        });
  });
  if (!head) return std::unexpected(head.error());
  // An empty table gives no head and prev stays all zeros, the same start verify_chain uses. A
  // head of another length also leaves zeros and the append goes on with a warning; verify_chain
  // then stops at that head row, because it requires 32 bytes.
  if (*head) {
    if ((*head)->size() == prev.size()) {
      std::memcpy(prev.data(), (*head)->data(), prev.size());
    } else {
      base::log::warn("profile event chain head has no 32-byte row_hmac; linking to zeros",
                      {{"len", static_cast<std::int64_t>((*head)->size())}});
    }
  }

  std::string canonical = canonical_row(id, ts, actor, client, event, reason);
  Hmac mac = row_hmac(key, prev, canonical);

  // Binds the same id, ts, actor, reason and client that were hashed above. A column added to the
  // hashed text must also be stored here and read in verify_chain, or the row cannot be
  // recomputed.
  auto inserted = guarded([&] {
    conn.prepare_cached(
            "INSERT INTO profile_events (id, ts, actor, preset_id, key, prev_value, new_value, op, "
            "reason, pii_flag, linked_job_id, linked_suggestion_id, printer_instance_id, "
            "prev_hmac, row_hmac, client) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, "
            "?12, ?13, ?14, ?15, ?16)")
        .execute(id, ts, actor, opt_uuid_text(event.preset_id), event.key,
                 opt_json(event.prev_value), opt_json(event.new_value),
                 std::string(op_name(event.op)), reason, event.pii_flag,
                 opt_uuid_text(event.linked_job_id), event.linked_suggestion_id,
                 opt_uuid_text(event.printer_instance_id),
                 std::span<const std::uint8_t>(prev.data(), prev.size()),
                 std::span<const std::uint8_t>(mac.data(), mac.size()), client);
  });
  if (!inserted) return std::unexpected(inserted.error());
  return AppendedEvent{std::move(id), std::move(ts), std::string(op_name(event.op)), prev, mac};
}

// Newest rows first, at most `limit` of them. The HMACs are passed on without being recomputed;
// checking them is left to verify_chain.
std::expected<std::vector<EventSummary>, ProfileError> recent(db::Connection& conn,
                                                              std::uint32_t limit) {
  struct Raw {
    std::string id, ts, op;
    std::optional<std::string> preset_id, key;
    std::vector<std::uint8_t> mac;
  };
  auto rows = guarded([&] {
    return conn
        .prepare_cached(
            "SELECT id, ts, op, preset_id, key, row_hmac FROM profile_events ORDER BY id "
            "DESC LIMIT ?1")
        .query_map(
            [](const db::Row& r) {
              return Raw{r.text(0),     r.text(1),
                         r.text(2),     r.opt_text(3),
                         r.opt_text(4), r.is_null(5) ? std::vector<std::uint8_t>{} : r.blob(5)};
            },
            static_cast<std::int64_t>(limit));
  });
  if (!rows) return std::unexpected(rows.error());
  std::vector<EventSummary> out;
  out.reserve(rows->size());
  for (auto& raw : *rows) {
    // One malformed id or preset id fails the whole call, so a caller gets either the full list or
    // an error and no partial result.
    if (!base::is_ulid(raw.id)) return std::unexpected(ProfileError::hmac_chain_broken(raw.id));
    EventSummary s{raw.id, raw.ts, raw.op, std::nullopt, raw.key, {}};
    if (raw.preset_id) {
      auto id = record::Uuid::parse(*raw.preset_id);
      if (!id) return std::unexpected(ProfileError::uuid(id.error()));
      s.preset_id = *id;
    }
    // A stored HMAC that is null or of another length shows as zeros in the summary instead of
    // failing the call.
    if (raw.mac.size() == s.row_hmac.size()) std::memcpy(s.row_hmac.data(), raw.mac.data(), 32);
    out.push_back(std::move(s));
  }
  return out;
}

std::expected<std::vector<KeyTouch>, ProfileError> key_touches(db::Connection& conn,
                                                               std::uint32_t window_days,
                                                               std::uint32_t bucket_minutes) {
  auto now = record::DateTime::now();
  record::DateTime start{now.seconds - static_cast<std::int64_t>(window_days) * 86400, now.nanos};
  std::string window_start = start.to_rfc3339(record::DateTime::Fraction::Auto, false);
  // Bucket length in seconds; 0 minutes counts as 1 so that the query does not divide by zero.
  std::int64_t bucket = static_cast<std::int64_t>(bucket_minutes == 0 ? 1 : bucket_minutes) * 60;
  // The inner query folds edits of one key on one preset within one bucket into a single row, and
  // the outer one counts those rows per key. With 60 minutes the divisor is 3600, so seconds 7200
  // and 10799 both fall in bucket 2 and count once, while 10800 starts bucket 3. Rows that carry a
  // reason are left out.
  return guarded([&] {
    return conn
        .prepare_cached(
            "SELECT key, COUNT(*) AS touches, MAX(ts) AS last_ts FROM ( SELECT key, preset_id, "
            "CAST(strftime('%s', ts) / ?1 AS INTEGER) AS bucket, MAX(ts) AS ts FROM "
            "profile_events WHERE op IN ('set_value', 'unset_value') AND actor = 'user' AND "
            "reason IS NULL AND key IS NOT NULL AND ts >= ?2 GROUP BY key, preset_id, bucket ) "
            "GROUP BY key ORDER BY touches DESC, last_ts DESC")
        .query_map(
            [](const db::Row& r) {
              return KeyTouch{r.text(0), static_cast<std::uint32_t>(r.i64(1)), r.text(2)};
            },
            bucket, window_start);
  });
}

std::expected<std::uint64_t, ProfileError> verify_chain(db::Connection& conn,
                                                        const EventHmacKey& key) {
  return guarded([&]() -> std::expected<std::uint64_t, ProfileError> {
    std::uint64_t rows = 0;
    Hmac expected_prev{};
    auto stmt = conn.prepare(
        "SELECT id, ts, actor, preset_id, key, prev_value, new_value, op, reason, pii_flag, "
        "linked_job_id, linked_suggestion_id, printer_instance_id, prev_hmac, row_hmac, client "
        "FROM profile_events ORDER BY id");
    // Text that does not parse turns into an absent value instead of an error. The rebuilt row
    // then holds null where the hashed one had an id, so the mismatch surfaces at the HMAC
    // comparison below.
    auto opt_uuid_of = [](const std::optional<std::string>& t) -> std::optional<record::Uuid> {
      if (!t) return std::nullopt;
      auto u = record::Uuid::parse(*t);
      return u ? std::optional<record::Uuid>(*u) : std::nullopt;
    };
    auto opt_value_of =
        [](const std::optional<std::string>& t) -> std::optional<record::SettingValue> {
      if (!t) return std::nullopt;
      // A stored null was a value that was not finite; it writes as null again.
      if (*t == "null") return record::SettingValue(std::nan(""));
      auto v = record::SettingValue::from_text(*t);
      return v ? std::optional<record::SettingValue>(*v) : std::nullopt;
    };
    while (stmt.step()) {
      db::Row r = stmt.row();
      std::string id = r.text(0);
      ProfileEvent e;
      auto op = parse_op(r.text(7));
      // A name outside kOpNames cannot be turned back into an op, so the row cannot be rebuilt and
      // is reported as the break.
      if (!op) return std::unexpected(ProfileError::hmac_chain_broken(id));
      e.op = *op;
      e.preset_id = opt_uuid_of(r.opt_text(3));
      e.key = r.opt_text(4);
      e.prev_value = opt_value_of(r.opt_text(5));
      e.new_value = opt_value_of(r.opt_text(6));
      e.pii_flag = r.i64(9) != 0;
      e.linked_job_id = opt_uuid_of(r.opt_text(10));
      e.linked_suggestion_id = r.opt_text(11);
      e.printer_instance_id = opt_uuid_of(r.opt_text(12));
      auto prev = r.blob(13);
      auto mac = r.blob(14);
      std::string canonical =
          canonical_row(id, r.text(1), r.text(2), r.opt_text(15), e, r.opt_text(8));
      Hmac want = row_hmac(key, expected_prev, canonical);
      // Checks the stored link as well as the HMAC. The size tests come first because std::equal
      // reads as many bytes from the 32-byte arrays as the stored blob has.
      if (prev.size() != 32 || !std::equal(prev.begin(), prev.end(), expected_prev.begin()) ||
          mac.size() != 32 || !std::equal(mac.begin(), mac.end(), want.begin())) {
        return std::unexpected(ProfileError::hmac_chain_broken(id));
      }
      // Carries the recomputed HMAC forward, which equals the stored one at this point. After a
      // removed row, the next row's prev_hmac differs from this and is named.
      expected_prev = want;
      ++rows;
    }
    return rows;
  });
}

bool is_value_change(std::string_view op, const std::optional<std::string>& key) {
  if (op != "set_value" && op != "unset_value" && op != "commit_overlay") return false;
  // A change without a key, such as a whole overlay commit, counts as a value change.
  return !key || (*key != "inherits_id" && *key != "filament_catalog_key");
}

}  // namespace event_log
}  // namespace profile::presets
