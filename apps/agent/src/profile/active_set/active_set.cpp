/*
 * Keeps the active selection in SQLite: the single active_set row, its head slots and spools, and
 * a stash of slots whose heads were removed. The load function builds an ActiveSet from the
 * tables, and the setters change the tables directly. Writes of several statements share a
 * savepoint that is released last, so an exception on the way skips the release. Head and spool
 * checks depend on the stored extruder count, so the count has to be raised before a second head
 * can be used. Changing that count also moves slots to or from the stash and brings spools and
 * print head into line.
 */
#include "profile/active_set/active_set.hpp"

#include "core/row_readers.hpp"
#include "profile/guarded.hpp"
#include "record/datetime.hpp"

namespace profile::active_set {
namespace {

std::string now_text() {
  return record::DateTime::now().to_rfc3339(record::DateTime::Fraction::Auto, false);
}

std::optional<std::string> text_of(const std::optional<record::Uuid>& id) {
  if (!id) return std::nullopt;
  return id->to_string();
}

// A stored preset id that is not a UUID is a damaged row: the read fails rather than guess.
std::optional<record::Uuid> uuid_column(const db::Row& r, int col) {
  auto text = r.opt_text(col);
  if (!text) return std::nullopt;
  auto id = record::Uuid::parse(*text);
  if (!id) throw ProfileFailure(ProfileError::uuid(id.error()));
  return *id;
}

// The row readers give a present id only in its canonical form, which always parses.
std::optional<record::Uuid> canonical_uuid(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto id = record::Uuid::parse(*text);
  if (!id) return std::nullopt;
  return *id;
}

// Clamps at 0 from below: a stored -1 gives 0, a stored 2 gives 2.
std::uint32_t index_column(const db::Row& r, int col) {
  auto v = r.i64(col);
  return v < 0 ? 0u : static_cast<std::uint32_t>(v);
}

constexpr std::string_view kEnsureRow =
    "INSERT INTO active_set (id, extruder_count, activated_at) VALUES (1, 1, ?1) "
    "ON CONFLICT(id) DO NOTHING";

}  // namespace

// Gives null when no slot has this index; otherwise the pointer looks into the set's own vector
// and is invalid once that vector is changed or destroyed.
const ActiveSlot* ActiveSet::slot(std::uint32_t idx) const {
  for (const auto& s : slots) {
    if (s.slot_idx == idx) return &s;
  }
  return nullptr;
}

// Has no guard of its own, so set_machine_or_process calls it inside guarded. There it makes sure
// the following update, which matches on id 1, has a row to change.
void ensure_row(db::Connection& conn) { conn.execute(kEnsureRow, now_text()); }

std::expected<ActiveSet, ProfileError> load(db::Connection& conn) {
  return guarded([&] {
    ActiveSet set;
    auto row = conn.prepare_cached(
                       "SELECT machine_preset_id, process_preset_id, extruder_count, spool_count, "
                       "print_head, activated_at FROM active_set WHERE id = 1")
                   .query_optional([](const db::Row& r) {
                     ActiveSet s;
                     s.machine_preset_id = uuid_column(r, 0);
                     s.process_preset_id = uuid_column(r, 1);
                     s.extruder_count = index_column(r, 2);
                     s.spool_count = index_column(r, 3);
                     if (!r.is_null(4)) s.print_head = index_column(r, 4);
                     s.activated_at = r.text(5);
                     return s;
                   });
    // The assignment overwrites both vectors as well, so it has to precede the loops that append
    // to them. Without a row the defaults stand, yet slots and spools are still read.
    if (row) set = std::move(*row);
    // Slots and spools read leniently: a damaged preset id there is only a missing binding,
    // where the machine and process ids above decide what the whole set means.
    for (auto& r : db::rows::active_slots(conn)) {
      set.slots.push_back(ActiveSlot{r.slot_idx, canonical_uuid(r.extruder_preset_id),
                                     canonical_uuid(r.filament_preset_id), r.binding_origin});
    }
    for (auto& r : db::rows::active_spools(conn)) {
      set.spools.push_back(ActiveSpool{r.spool_idx, canonical_uuid(r.filament_preset_id),
                                       r.head_idx, std::move(r.machine_slot), r.binding_origin});
    }
    return set;
  });
}

std::expected<void, ProfileError> set_machine_or_process(db::Connection& conn,
                                                         record::PresetKind kind,
                                                         const std::optional<record::Uuid>& id) {
  if (kind != record::PresetKind::Machine && kind != record::PresetKind::Process) {
    return std::unexpected(ProfileError::other("active set holds only machine and process here"));
  }
  return guarded([&] {
    db::Savepoint sp(conn, "active_set_write");
    ensure_row(conn);
    conn.execute(
        kind == record::PresetKind::Machine
            ? "UPDATE active_set SET machine_preset_id = ?1, activated_at = ?2 WHERE id = 1"
            : "UPDATE active_set SET process_preset_id = ?1, activated_at = ?2 WHERE id = 1",
        text_of(id), now_text());
    sp.release();
  });
}

// With one spool on head 0 and no machine slot, that spool takes the new filament and origin. Put
// a second spool on head 0 and the count becomes 2, so neither changes, though the slot row still
// does. The count includes spools with a machine slot, so a plain spool beside such a one also
// keeps its own.
std::expected<void, ProfileError> set_head_filament(db::Connection& conn, std::uint32_t head,
                                                    const std::optional<record::Uuid>& extruder,
                                                    const std::optional<record::Uuid>& filament,
                                                    record::BindingOrigin origin) {
  const std::string origin_text(db::rows::to_string(origin));
  return guarded([&] {
    db::Savepoint sp(conn, "active_set_write");
    conn.execute(
        "INSERT INTO active_set_slots (slot_idx, extruder_preset_id, filament_preset_id, "
        "binding_origin) VALUES (?1, ?2, ?3, ?4) ON CONFLICT(slot_idx) DO UPDATE SET "
        "extruder_preset_id = excluded.extruder_preset_id, filament_preset_id = "
        "excluded.filament_preset_id, binding_origin = excluded.binding_origin",
        head, text_of(extruder), text_of(filament), origin_text);
    // Only a head's lone spool follows its filament; a spool bound to a printer-side slot, or one
    // of several on the head, keeps its own.
    conn.execute(
        "UPDATE active_set_spools SET filament_preset_id = ?1, binding_origin = ?2 WHERE "
        "head_idx = ?3 AND machine_slot IS NULL AND (SELECT COUNT(*) FROM active_set_spools "
        "WHERE head_idx = ?3) = 1",
        text_of(filament), origin_text, head);
    sp.release();
  });
}

// One statement is atomic by itself in SQLite, so no savepoint is needed. An existing slot keeps
// its filament, because the conflict branch sets only extruder and origin.
std::expected<void, ProfileError> set_slot_extruder(db::Connection& conn, std::uint32_t slot,
                                                    const std::optional<record::Uuid>& extruder,
                                                    record::BindingOrigin origin) {
  const std::string origin_text(db::rows::to_string(origin));
  return guarded([&] {
    conn.execute(
        "INSERT INTO active_set_slots (slot_idx, extruder_preset_id, filament_preset_id, "
        "binding_origin) VALUES (?1, ?2, NULL, ?3) ON CONFLICT(slot_idx) DO UPDATE SET "
        "extruder_preset_id = excluded.extruder_preset_id, binding_origin = "
        "excluded.binding_origin",
        slot, text_of(extruder), origin_text);
  });
}

namespace {

constexpr std::uint32_t kMaxSpools = 16;

// Falls back to 1 when the row is missing or holds 0 or less, matching the one head that
// kEnsureRow writes. It can throw, so it is called from within guarded.
std::uint32_t stored_extruder_count(db::Connection& conn) {
  auto n = conn.prepare_cached("SELECT extruder_count FROM active_set WHERE id = 1")
               .query_optional([](const db::Row& r) { return r.i64(0); });
  return n && *n > 0 ? static_cast<std::uint32_t>(*n) : 1u;
}

// Counts the rows instead of adjusting the old number, so it must run after the spool inserts and
// deletes are done.
void store_spool_count_from_rows(db::Connection& conn) {
  conn.execute(
      "UPDATE active_set SET spool_count = (SELECT COUNT(*) FROM active_set_spools) WHERE id = 1");
}

}  // namespace

std::expected<void, ProfileError> set_spool_count(db::Connection& conn, std::uint32_t count) {
  if (count < 1 || count > kMaxSpools) {
    return std::unexpected(ProfileError::unsupported_spool_count(count));
  }
  return guarded([&] {
    db::Savepoint sp(conn, "active_set_write");
    conn.execute(kEnsureRow, now_text());
    // Fills gaps without touching existing spools. With spools 0 and 1 stored and a count of 4,
    // only 2 and 3 are added; with a count of 1, nothing is added and the delete below removes
    // spool 1.
    for (std::uint32_t i = 0; i < count; ++i) {
      conn.execute(
          "INSERT INTO active_set_spools (spool_idx, filament_preset_id, head_idx, machine_slot, "
          "binding_origin) VALUES (?1, NULL, 0, NULL, 'vendor_default') "
          "ON CONFLICT(spool_idx) DO NOTHING",
          i);
    }
    conn.execute("DELETE FROM active_set_spools WHERE spool_idx >= ?1", count);
    conn.execute("UPDATE active_set SET spool_count = ?1 WHERE id = 1", count);
    sp.release();
  });
}

std::expected<void, ProfileError> upsert_spool(db::Connection& conn, std::uint32_t spool_idx,
                                               const std::optional<record::Uuid>& filament,
                                               std::uint32_t head_idx,
                                               const std::optional<std::string>& machine_slot,
                                               record::BindingOrigin origin) {
  const std::string origin_text(db::rows::to_string(origin));
  return guarded([&] {
    if (head_idx >= stored_extruder_count(conn)) {
      // Thrown, not returned, because the lambda returns void; guarded hands it on as the error.
      // With a count of 1, head 0 passes and head 1 is refused.
      throw ProfileFailure(ProfileError::spool_head_out_of_range(spool_idx, head_idx));
    }
    // Replaces the full row, so an empty filament or machine slot clears what the spool had
    // before.
    conn.execute(
        "INSERT OR REPLACE INTO active_set_spools (spool_idx, filament_preset_id, head_idx, "
        "machine_slot, binding_origin) VALUES (?1, ?2, ?3, ?4, ?5)",
        spool_idx, text_of(filament), head_idx, machine_slot, origin_text);
  });
}

std::expected<void, ProfileError> set_print_head(db::Connection& conn,
                                                 std::optional<std::uint32_t> head) {
  return guarded([&] {
    db::Savepoint sp(conn, "active_set_write");
    if (head) {
      const auto count = stored_extruder_count(conn);
      // With one head even head 0 is refused, as there is nothing to choose between. With two, 0
      // and 1 pass and 2 fails. A missing row counts as one head, and an empty head skips the
      // check.
      if (count < 2 || *head >= count) {
        throw ProfileFailure(ProfileError::print_head_out_of_range(*head, count));
      }
    }
    conn.execute(kEnsureRow, now_text());
    // Naming the optional type gives both branches a common type; the empty one stores NULL.
    conn.execute("UPDATE active_set SET print_head = ?1 WHERE id = 1",
                 head ? std::optional<std::int64_t>(*head) : std::nullopt);
    sp.release();
  });
}

std::expected<ExtruderCountChange, ProfileError> set_extruder_count(db::Connection& conn,
                                                                    std::uint32_t count,
                                                                    bool dual_extruder_enabled) {
  if (count < 1 || count > 2) {
    return std::unexpected(ProfileError::unsupported_extruder_count(count));
  }
  // Comes after the range check, so a count of 3 is reported as unsupported whether or not the
  // feature is on.
  if (count == 2 && !dual_extruder_enabled) {
    return std::unexpected(ProfileError::feature_disabled("idex_dual_extruder"));
  }
  return guarded([&] {
    db::Savepoint sp(conn, "active_set_write");
    ExtruderCountChange change;
    // Read before the new count is written further down, or the caller would get the new count
    // back as the previous one.
    change.prev_count = stored_extruder_count(conn);
    conn.execute(kEnsureRow, now_text());
    const std::string now = now_text();
    // Heads that go away keep their bindings in the stash, to come back with them.
    conn.execute(
        "INSERT INTO active_set_stashed_slots (slot_idx, extruder_preset_id, filament_preset_id, "
        "binding_origin, stashed_at) SELECT slot_idx, extruder_preset_id, filament_preset_id, "
        "binding_origin, ?2 FROM active_set_slots WHERE slot_idx >= ?1 ORDER BY slot_idx",
        count, now);
    // Must follow the copy into the stash, which reads these same rows. Going from 2 to 1 removes
    // slot 1 and the spools on head 1; those spools are not stashed.
    conn.execute("DELETE FROM active_set_slots WHERE slot_idx >= ?1", count);
    conn.execute("DELETE FROM active_set_spools WHERE head_idx >= ?1", count);
    // Visits each remaining head, not just an added one, so a head lacking a slot or spool gets it
    // even when the count stays the same. A slot already present wins over a stashed one.
    for (std::uint32_t head = 0; head < count; ++head) {
      const bool has_slot =
          conn.prepare_cached("SELECT 1 FROM active_set_slots WHERE slot_idx = ?1")
              .query_optional([](const db::Row&) { return true; }, head)
              .has_value();
      if (!has_slot) {
        auto stash = conn.prepare_cached(
                             "SELECT stash_idx FROM active_set_stashed_slots WHERE slot_idx = ?1 "
                             "ORDER BY stash_idx DESC LIMIT 1")
                         .query_optional([](const db::Row& r) { return r.i64(0); }, head);
        if (stash) {
          conn.execute(
              "INSERT INTO active_set_slots (slot_idx, extruder_preset_id, filament_preset_id, "
              "binding_origin) SELECT slot_idx, extruder_preset_id, filament_preset_id, "
              "binding_origin FROM active_set_stashed_slots WHERE stash_idx = ?1",
              *stash);
          // Uses up the restored entry, so it cannot come back a second time; older entries for
          // the same head stay.
          conn.execute("DELETE FROM active_set_stashed_slots WHERE stash_idx = ?1", *stash);
        } else {
          conn.execute(
              "INSERT INTO active_set_slots (slot_idx, extruder_preset_id, filament_preset_id, "
              "binding_origin) VALUES (?1, NULL, NULL, 'vendor_default')",
              head);
        }
      }
      const bool fed =
          conn.prepare_cached("SELECT 1 FROM active_set_spools WHERE head_idx = ?1 LIMIT 1")
              .query_optional([](const db::Row&) { return true; }, head)
              .has_value();
      if (!fed) {
        // The new spool carries the head's filament, so the head does not slice with defaults.
        conn.execute(
            "INSERT INTO active_set_spools (spool_idx, filament_preset_id, head_idx, "
            "machine_slot, binding_origin) SELECT (SELECT COALESCE(MAX(spool_idx) + 1, 0) FROM "
            "active_set_spools), (SELECT filament_preset_id FROM active_set_slots WHERE "
            "slot_idx = ?1), ?1, NULL, 'vendor_default'",
            head);
      }
    }
    auto print_head = conn.prepare_cached("SELECT print_head FROM active_set WHERE id = 1")
                          .query_optional([](const db::Row& r) { return r.opt_i64(0); });
    // The outer optional is empty without a row, the inner one when the column is NULL. Going from
    // 2 heads to 1 with print head 1 stored, 1 >= 1 holds, so the choice is cleared and reported
    // in the result.
    if (print_head && *print_head && **print_head >= static_cast<std::int64_t>(count)) {
      change.cleared_print_head = static_cast<std::uint32_t>(**print_head);
      conn.execute("UPDATE active_set SET print_head = NULL WHERE id = 1");
    }
    conn.execute("UPDATE active_set SET extruder_count = ?1 WHERE id = 1", count);
    // Runs after the loop, so the total reflects both the dropped spools and those just added.
    store_spool_count_from_rows(conn);
    sp.release();
    return change;
  });
}

}  // namespace profile::active_set
