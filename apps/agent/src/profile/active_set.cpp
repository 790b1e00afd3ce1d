/*
 * Reads and writes the active selection in SQLite: one active_set row with id 1, plus the rows for
 * head slots and for spools. The load function gathers the three tables into one ActiveSet value,
 * while the setters write straight to the tables, so a set loaded earlier does not show a later
 * write. Column helpers turn stored text and integers into ids and indexes, throwing on a damaged
 * id. Database work runs inside guarded, which turns what is thrown into an error result.
 */
#include "profile/active_set.hpp"

#include "core/row_readers.hpp"
#include "record/datetime.hpp"

namespace profile {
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

// A negative stored value reads as 0; a bare cast would turn -1 into 4294967295, which would pass
// for a real index or count.
std::uint32_t index_column(const db::Row& r, int col) {
  auto v = r.i64(col);
  return v < 0 ? 0u : static_cast<std::uint32_t>(v);
}

// Runs f and gives back its result or, if it throws, an error. The void branch is separate because
// a void call yields no value to build the expected from.
template <class F>
auto guarded(F&& f) -> std::expected<decltype(f()), ProfileError> {
  try {
    if constexpr (std::is_void_v<decltype(f())>) {
      f();
      return {};
    } else {
      return f();
    }
  } catch (const ProfileFailure& e) {
    // This handler stands ahead of the general one, so a typed error such as the bad UUID from
    // uuid_column reaches the caller whole; the next handler keeps just the message text.
    return std::unexpected(e.error());
  } catch (const std::exception& e) {
    return std::unexpected(ProfileError::sqlite(e.what()));
  }
}

// The fixed id makes a second insert collide and do nothing, so an existing row keeps its extruder
// count and time.
constexpr std::string_view kEnsureRow =
    "INSERT INTO active_set (id, extruder_count, activated_at) VALUES (1, 1, ?1) "
    "ON CONFLICT(id) DO NOTHING";

}  // namespace

namespace active_set {

// Matches on the stored index, not the position in the vector: with slots 0 and 2 present, asking
// for 1 gives null. The pointer refers into this set and lasts only while its slots stay
// unchanged.
const ActiveSlot* ActiveSet::slot(std::uint32_t idx) const {
  for (const auto& s : slots) {
    if (s.slot_idx == idx) return &s;
  }
  return nullptr;
}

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
                     // NULL has to stay empty here, because 0 is a real head index.
                     if (!r.is_null(4)) s.print_head = index_column(r, 4);
                     s.activated_at = r.text(5);
                     return s;
                   });
    // This replaces the whole set, so it must come before the slots and spools are filled in.
    if (row) set = std::move(*row);
    set.slots = conn.prepare_cached(
                        "SELECT slot_idx, extruder_preset_id, filament_preset_id, binding_origin "
                        "FROM active_set_slots ORDER BY slot_idx")
                    .query_map([](const db::Row& r) {
                      return ActiveSlot{index_column(r, 0), uuid_column(r, 1), uuid_column(r, 2),
                                        db::rows::parse_binding_origin(r.text(3))};
                    });
    set.spools = conn.prepare_cached(
                         "SELECT spool_idx, filament_preset_id, head_idx, machine_slot, "
                         "binding_origin FROM active_set_spools ORDER BY spool_idx")
                     .query_map([](const db::Row& r) {
                       return ActiveSpool{index_column(r, 0), uuid_column(r, 1),
                                          index_column(r, 2), r.opt_text(3),
                                          db::rows::parse_binding_origin(r.text(4))};
                     });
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
    conn.execute(kEnsureRow, now_text());
    // SQL parameters can stand for values but not column names, hence two full statements. An
    // empty id clears the column, and the time moves forward in either case.
    conn.execute(kind == record::PresetKind::Machine
                     ? "UPDATE active_set SET machine_preset_id = ?1, activated_at = ?2 WHERE id = 1"
                     : "UPDATE active_set SET process_preset_id = ?1, activated_at = ?2 WHERE id = 1",
                 text_of(id), now_text());
    sp.release();
  });
}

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
    // Spools on this head take the same filament and origin within the savepoint, so slot and
    // spools change together.
    conn.execute(
        "UPDATE active_set_spools SET filament_preset_id = ?1, binding_origin = ?2 WHERE "
        "head_idx = ?3",
        text_of(filament), origin_text, head);
    sp.release();
  });
}

std::expected<void, ProfileError> set_slot_extruder(db::Connection& conn, std::uint32_t slot,
                                                    const std::optional<record::Uuid>& extruder,
                                                    record::BindingOrigin origin) {
  const std::string origin_text(db::rows::to_string(origin));
  return guarded([&] {
    // Only a newly inserted slot gets a NULL filament. On conflict the filament is not in the
    // update list, so the head keeps the one it has, while the origin is overwritten.
    conn.execute(
        "INSERT INTO active_set_slots (slot_idx, extruder_preset_id, filament_preset_id, "
        "binding_origin) VALUES (?1, ?2, NULL, ?3) ON CONFLICT(slot_idx) DO UPDATE SET "
        "extruder_preset_id = excluded.extruder_preset_id, binding_origin = "
        "excluded.binding_origin",
        slot, text_of(extruder), origin_text);
  });
}

}  // namespace active_set

}  // namespace profile
