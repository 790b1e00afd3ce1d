/*
 * Stores staged and installed bundles as database rows, together with a per-vendor mark that stops
 * downgrades, and turns the rows back into records. insert_staged_bundle checks and raises that
 * mark in the same transaction that adds the bundle row; later state changes go through
 * write_apply_state. Functions that take a SharedDb lock it themselves and turn database
 * exceptions into a BundleError, while write_apply_state lets them through to the transaction
 * around it. Times are kept as text and parsed on reading, so one malformed time fails the whole
 * read.
 */
#include "profile/bundle/store.hpp"

#include <fmt/format.h>

#include "base/random.hpp"
#include "base/ulid.hpp"
#include "core/db.hpp"

namespace profile::bundle::store {

namespace {

// A text that does not parse becomes an I/O error with the parser's message, so a damaged row
// shows up as an error and not as some default time.
std::expected<record::DateTime, BundleError> parse_time(const std::string& text) {
  auto t = record::DateTime::parse_rfc3339(text);
  if (!t) return std::unexpected(BundleError::io(t.error()));
  return *t;
}

// "2026-01-01 08:30:00 UTC", with the fewest of 3, 6 or 9 fraction digits when there is one.
std::string human_time(const record::DateTime& t) {
  // Index 10 is the 'T' after the ten-character date and the last character is the 'Z', so
  // "2026-01-01T08:30:00Z" becomes "2026-01-01 08:30:00 " and then gets "UTC".
  std::string text = t.to_rfc3339(record::DateTime::Fraction::Auto, true);
  text[10] = ' ';
  text.back() = ' ';
  return text + "UTC";
}

// Byte order, a proper prefix first: what "newer" means for opaque version texts.
bool lower(std::string_view a, std::string_view b) { return a < b; }

std::expected<BundleApplyState, BundleError> parse_state(const std::string& text) {
  auto state = record::parse_enum<BundleApplyState>(text);
  if (!state) return std::unexpected(BundleError::io("unknown apply_state: " + text));
  return *state;
}

}  // namespace

// list_installed_bundles sorts this text in the database. With "+00:00" a whole second sorts
// before its fractions, because '+' is below '.' in ASCII; a 'Z' would sort after them.
std::string time_text(const record::DateTime& t) {
  return t.to_rfc3339(record::DateTime::Fraction::Auto, false);
}

// Accepts both letter cases; an empty text gives an empty vector.
std::expected<std::vector<std::uint8_t>, std::string> decode_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::unexpected("Odd number of digits");
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < text.size(); i += 2) {
    // Both digits are checked before they are combined, so the -1 of a bad one stays out of the
    // arithmetic. Positions count from 0 over the whole text: "12g4" reports 'g' at position 2.
    for (std::size_t j = i; j < i + 2; ++j) {
      if (nibble(text[j]) < 0) {
        return std::unexpected(fmt::format("Invalid character '{}' at position {}", text[j], j));
      }
    }
    // "a7" gives 10 * 16 + 7 = 167.
    out.push_back(static_cast<std::uint8_t>(nibble(text[i]) * 16 + nibble(text[i + 1])));
  }
  return out;
}

std::expected<std::string, BundleError> insert_staged_bundle(db::SharedDb& shared,
                                                             const StagedBundle& bundle) {
  std::string id = base::new_ulid();
  std::string now = time_text(record::DateTime::now());
  std::string published = time_text(bundle.bundle_published_at);
  try {
    // Declared before the transaction, so the transaction ends first and the lock is released
    // after it.
    auto conn = shared.lock();
    // It reads before it writes: begun deferred, its first write could not wait for another
    // connection's writer and would fail at once with "database is locked".
    db::Transaction tx(conn.get(), db::Transaction::Mode::Immediate);
    auto state =
        conn->prepare_cached(
                "SELECT max_seen_for_vendor, last_bundle_published_at FROM "
                "bundle_vendor_state WHERE vendor_id = ?1")
            .query_optional([](const db::Row& r) { return std::pair(r.text(0), r.text(1)); },
                            bundle.vendor_id);
    // A vendor without a row has nothing to be compared with, and its first bundle is accepted.
    if (state) {
      auto last = parse_time(state->second);
      if (!last) return std::unexpected(last.error());
      // In byte order "1.10" is lower than "1.9", because '1' comes before '9', so it is refused
      // after "1.9". An equal version passes, and the same bundle can be staged again.
      if (lower(bundle.bundle_version, state->first)) {
        return std::unexpected(BundleError::bundle_downgrade(bundle.bundle_version, state->first));
      }
      // Applies to equal and higher versions alike. The same publication time passes; an earlier
      // one is refused.
      if (bundle.bundle_published_at < *last) {
        return std::unexpected(BundleError::bundle_downgrade(
            bundle.bundle_version + " (published " + human_time(bundle.bundle_published_at) + ")",
            "(latest published " + human_time(*last) + ")"));
      }
    }
    // The hash is stored as raw bytes, and list_installed_bundles turns it back into hexadecimal.
    // Decoding comes before the inserts, so a bad text ends the call with nothing written.
    auto hash = decode_hex(bundle.content_hash);
    if (!hash) return std::unexpected(BundleError::io(hash.error()));
    conn->prepare(
            "INSERT INTO bundles(id, vendor_id, installed_version, installed_at, "
            "bundle_published_at, apply_state, apply_step_at, signature_ok, content_hash, "
            "source_url, snapshot_path) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11)")
        .execute(id, bundle.vendor_id, bundle.bundle_version, now, published, "staged", now,
                 bundle.signature_ok, std::span<const std::uint8_t>(*hash), bundle.source_url,
                 bundle.snapshot_path);
    // Overwrites the mark without taking a maximum. That is enough because the checks above found
    // both new values no lower than the stored ones, which holds as long as the read and this
    // write share one transaction.
    conn->prepare(
            "INSERT INTO bundle_vendor_state(vendor_id, max_seen_for_vendor, "
            "last_bundle_published_at) VALUES (?1,?2,?3) ON CONFLICT(vendor_id) DO UPDATE SET "
            "max_seen_for_vendor = excluded.max_seen_for_vendor, last_bundle_published_at = "
            "excluded.last_bundle_published_at")
        .execute(bundle.vendor_id, bundle.bundle_version, published);
    tx.commit();
  } catch (const std::exception& e) {
    return std::unexpected(BundleError::io(e.what()));
  }
  return id;
}

// State and step time change in one statement, so apply_step_at stays the time of the latest state
// change. It takes a connection rather than the SharedDb because its caller already holds the
// lock.
void write_apply_state(db::Connection& conn, std::string_view bundle_id, BundleApplyState state) {
  conn.prepare("UPDATE bundles SET apply_state=?1, apply_step_at=?2 WHERE id=?3")
      .execute(std::string(record::enum_text(state)), time_text(record::DateTime::now()),
               std::string(bundle_id));
}

std::expected<void, BundleError> set_apply_state(db::SharedDb& shared, std::string_view bundle_id,
                                                 BundleApplyState state) {
  try {
    auto conn = shared.lock();
    write_apply_state(conn.get(), bundle_id, state);
  } catch (const std::exception& e) {
    return std::unexpected(BundleError::io(e.what()));
  }
  return {};
}

std::expected<void, BundleError> mark_failed(db::SharedDb& shared, std::string_view bundle_id) {
  return set_apply_state(shared, bundle_id, BundleApplyState::Failed);
}

// Tells three cases apart: an error, an empty optional for a vendor with no row yet, and the
// state. run_poller treats the empty case as "stage whatever is offered".
std::expected<std::optional<VendorState>, BundleError> read_vendor_state(db::SharedDb& shared,
                                                                         std::string_view vendor) {
  // Filled under the lock and parsed after its release at the end of the try block.
  std::optional<std::pair<std::string, std::string>> row;
  try {
    auto conn = shared.lock();
    row = conn->prepare_cached(
                  "SELECT max_seen_for_vendor, last_bundle_published_at FROM "
                  "bundle_vendor_state WHERE vendor_id = ?1")
              .query_optional([](const db::Row& r) { return std::pair(r.text(0), r.text(1)); },
                              std::string(vendor));
  } catch (const std::exception& e) {
    return std::unexpected(BundleError::io(e.what()));
  }
  if (!row) return std::optional<VendorState>();
  auto last = parse_time(row->second);
  if (!last) return std::unexpected(last.error());
  return VendorState{row->first, *last};
}

std::expected<std::vector<BundleInstallRecord>, BundleError> list_installed_bundles(
    db::SharedDb& shared) {
  // The columns as stored. The query callback copies them here so that parsing, which can fail,
  // happens after the query and outside the lock.
  struct Raw {
    std::string id, vendor, version, installed_at, published_at, state, step_at;
    std::int64_t signature_ok;
    std::vector<std::uint8_t> hash;
    std::string source_url;
    std::optional<std::string> snapshot_path;
  };
  std::vector<Raw> rows;
  try {
    auto conn = shared.lock();
    rows = conn->prepare_cached(
                   "SELECT id, vendor_id, installed_version, installed_at, bundle_published_at, "
                   "apply_state, apply_step_at, signature_ok, content_hash, source_url, "
                   "snapshot_path FROM bundles ORDER BY installed_at DESC")
               .query_map([](const db::Row& r) {
                 return Raw{r.text(0), r.text(1), r.text(2), r.text(3), r.text(4),     r.text(5),
                            r.text(6), r.i64(7),  r.blob(8), r.text(9), r.opt_text(10)};
               });
  } catch (const std::exception& e) {
    return std::unexpected(BundleError::io(e.what()));
  }
  std::vector<BundleInstallRecord> out;
  out.reserve(rows.size());
  // The first row that does not parse fails the whole list; it is not skipped, so a caller does
  // not mistake a shortened list for a full one.
  for (auto& raw : rows) {
    auto installed = parse_time(raw.installed_at);
    if (!installed) return std::unexpected(installed.error());
    auto published = parse_time(raw.published_at);
    if (!published) return std::unexpected(published.error());
    auto state = parse_state(raw.state);
    if (!state) return std::unexpected(state.error());
    auto step = parse_time(raw.step_at);
    if (!step) return std::unexpected(step.error());
    out.push_back({std::move(raw.id), std::move(raw.vendor), std::move(raw.version), *installed,
                   *published, *state, *step, raw.signature_ok != 0, base::to_hex(raw.hash),
                   std::move(raw.source_url), std::move(raw.snapshot_path)});
  }
  return out;
}

std::expected<std::vector<BundleInstallRecord>, BundleError> list_interrupted_applies(
    db::SharedDb& shared) {
  auto all = list_installed_bundles(shared);
  if (!all) return std::unexpected(all.error());
  std::vector<BundleInstallRecord> out;
  for (auto& r : *all) {
    // A new state in which an apply can stop midway has to be added here, or the default branch
    // drops its rows silently. The order of list_installed_bundles is kept.
    switch (r.apply_state) {
      case BundleApplyState::Extracting:
      case BundleApplyState::Snapshotting:
      case BundleApplyState::Committing:
      case BundleApplyState::Reconciling: out.push_back(std::move(r)); break;
      default: break;
    }
  }
  return out;
}

}  // namespace profile::bundle::store
