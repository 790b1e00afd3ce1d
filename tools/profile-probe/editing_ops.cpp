// Operations:
//   set_value {"id","key","value","caller"?,"reason"?,"expected"?|"expect_inherited"?}
//   unset_value {"id","key","caller"?,"reason"?}
//   rename {"id","name"}    activate {"kind","id"?}    link_catalog {"id","key"?}
//   create|derive {"parent","kind","name"}    clone {"id","name"}
//   delete {"id","detach_heirs"?}
//   flat_map {"machine"?,"process"?,"filament"?}    slice_config {"printer_id"?}
//   stage_overlay {"scope","key","value","suggestion_id"}   commit_overlay {"scope","name"?}
//   suggest {NewSuggestion fields}   suggestion {"id"}   suggestions {filter}
//   suggestion_status {"id","reject"?}
//   calibrate {"printer_id","key","slot_idx","value","measured_by","wizard_run_id"?}
//   calibration {"printer_id"}
//   import_filament {"name","base"?,"op"?: import_orca|import_prusa,"entries":[{"key","value"}]}
//   history {"limit"?}             history entries of the newest events
//   rx517 {"call": save_passport|get_passport|save_machine|activate_machine|active_machine|
//          save_material|get_material|list_material|activate_material|active_material, ...}
//   import_asset {"id","kind","path"}   clear_asset {"id","kind"}   bed_assets {"id"}
//   asset_library {}
//   spool_count {"count"}   print_head {"head"?}   extruder_count {"count","dual"?}
//   upsert_spool {"spool_idx","head_idx","filament"?,"machine_slot"?,"origin"?}
//   print_config {"printer_id"?}   nozzle maps and the machine fit of the active set
// "caller" is user (default), assistant, calibration or system; --client picks the client.
#include "editing_ops.hpp"

#include <iostream>

#include "output.hpp"
#include "profile/calibration/calibration.hpp"
#include "profile/calibration/rx517.hpp"
#include "profile/history/history_entry.hpp"
#include "profile/history/history_journal.hpp"
#include "profile/history/revert_class.hpp"
#include "record/json.hpp"
#include "record/record.hpp"
#include "requests/preset_params.hpp"

namespace probe {
namespace {

using profile::ProfileError;
using record::Value;

void ok() {
  Value v = Value::object();
  v["ok"] = true;
  print(v);
}

// An absent argument gives nullopt, while one of another type ends in fail, so a mistyped optional
// argument is not taken for a missing one. The helpers here rely on fail not returning: they use
// the checked value right after it.
std::optional<std::string> text(const Value& args, const char* name) {
  const Value* m = member(args, name);
  if (m == nullptr) return std::nullopt;
  if (!m->is_string()) fail(-32602, std::string(name) + " must be a string");
  return m->get<std::string>();
}
// Tests for presence, not content: an empty string passes and goes on to the store as it is.
std::string need_text(const Value& args, const char* name) {
  auto t = text(args, name);
  if (!t) fail(-32602, std::string("missing ") + name);
  return *t;
}
// Tells three cases apart: no argument gives nullopt, a non-string fails in text with -32602, and
// a string that does not parse fails with the error ProfileError::uuid makes of it. So "machine":
// "abc" is refused, not treated as no machine.
std::optional<record::Uuid> uuid(const Value& args, const char* name) {
  auto t = text(args, name);
  if (!t) return std::nullopt;
  auto id = record::Uuid::parse(*t);
  if (!id) fail(ProfileError::uuid(id.error()));
  return *id;
}
record::Uuid need_uuid(const Value& args, const char* name) {
  auto id = uuid(args, name);
  if (!id) fail(-32602, std::string("missing ") + name);
  return *id;
}
// Holds the converted value apart from its absence, so callers choose what a missing value means:
// set_value puts a default one in its place, stage_overlay and calibrate refuse the call.
std::optional<record::SettingValue> value(const Value& args, const char* name) {
  const Value* m = member(args, name);
  if (m == nullptr) return std::nullopt;
  auto v = record::SettingValue::from_value(*m);
  if (!v) fail(-32602, v.error());
  return *v;
}
// The accepted spellings are those of record::parse_enum for E, whose message is passed on. An
// absent argument is nullopt, which leaves the default to the caller, as upsert_spool does with
// its origin.
template <class E>
std::optional<E> enumeration(const Value& args, const char* name) {
  auto t = text(args, name);
  if (!t) return std::nullopt;
  auto parsed = record::parse_enum<E>(*t);
  if (!parsed) fail(-32602, parsed.error());
  return *parsed;
}
template <class E>
E need_enum(const Value& args, const char* name) {
  auto e = enumeration<E>(args, name);
  if (!e) fail(-32602, std::string("missing ") + name);
  return *e;
}
// More lenient than the other readers: anything but a JSON true counts as false, without an error.
// "dual": 1 and "dual": "true" therefore both read as false.
bool flag(const Value& args, const char* name) {
  const Value* m = member(args, name);
  return m != nullptr && m->is_boolean() && m->get<bool>();
}

// The match is exact and case-sensitive, so "User" is refused though "user" is the default. The
// function ends in fail without a return, which is valid because fail does not come back.
profile::store::WriteCaller caller(const Value& args) {
  auto c = text(args, "caller").value_or("user");
  if (c == "user") return profile::store::WriteCaller::User;
  if (c == "assistant") return profile::store::WriteCaller::Assistant;
  if (c == "calibration") return profile::store::WriteCaller::Calibration;
  if (c == "system") return profile::store::WriteCaller::System;
  fail(-32602, "unknown caller " + c);
}

// The order of the two assignments matters: an explicit "expected" comes later and replaces the
// Inherited mark when both are given. With neither, o.expected keeps the default of
// SetValueOptions.
profile::store::SetValueOptions options(const Value& args) {
  profile::store::SetValueOptions o;
  o.reason = text(args, "reason");
  if (flag(args, "expect_inherited")) o.expected = profile::settings::Inherited{};
  if (auto v = value(args, "expected")) o.expected = *v;
  return o;
}

Value resolved_map(const profile::resolve::ResolvedMap& map) {
  Value out = Value::object();
  for (const auto& [k, v] : map) out[k] = record::to_value(v);
  return out;
}

// Zero is a valid index. A negative, fractional or quoted number is reported as missing too, since
// -1, 1.5 and "1" are not unsigned JSON integers.
std::uint32_t need_index(const Value& args, const char* name) {
  const Value* m = member(args, name);
  if (m == nullptr || !m->is_number_unsigned()) fail(-32602, std::string("missing ") + name);
  return m->get<std::uint32_t>();
}

Value id_value(const record::Uuid& id) {
  Value v = Value::object();
  v["id"] = id.to_string();
  return v;
}

}  // namespace

// Matches op against the names in turn, reads its arguments with the helpers above, calls the
// store and prints one JSON value for a handled op. The result is false when no name matched, with
// nothing printed, so the caller can tell an unknown op from a failed one, which ends in fail or
// need. `call` is handed to store methods that take a client; the branches that work directly on
// the locked connection do not pass it on.
bool run_editing_op(const std::string& op, const Value& args, profile::store::PresetStore& store,
                    const profile::EditClient* call) {
  if (op == "set_value") {
    // A call without "value" still writes: it passes a default-constructed SettingValue. The
    // arguments are evaluated in no fixed order, so with several missing, which one is reported
    // first is not settled.
    auto event = need(store.set_value(need_uuid(args, "id"), need_text(args, "key"),
                                      value(args, "value").value_or(record::SettingValue()),
                                      caller(args), options(args), call));
    Value v = Value::object();
    v["event_id"] = event;
    print(v);
  } else if (op == "unset_value") {
    auto event = need(store.unset_value(need_uuid(args, "id"), need_text(args, "key"), caller(args),
                                        options(args), call));
    Value v = Value::object();
    // The store may succeed without an event, and this prints as a null event_id; set_value has an
    // event id on every success.
    v["event_id"] = event ? Value(*event) : Value(nullptr);
    print(v);
  } else if (op == "rename") {
    need(store.rename_preset(need_uuid(args, "id"), need_text(args, "name"), call));
    ok();
  } else if (op == "activate") {
    // The kind is required but the id is not: without one the store receives nullopt for that
    // kind.
    need(
        store.activate_preset(need_enum<record::PresetKind>(args, "kind"), uuid(args, "id"), call));
    ok();
  } else if (op == "link_catalog") {
    need(store.link_filament_catalog(need_uuid(args, "id"), text(args, "key"), call));
    ok();
  } else if (op == "create" || op == "derive") {
    // Both ops take the same three arguments and differ in the store method alone. Reading them
    // into locals first fixes the order of the checks: with nothing given, the missing parent is
    // the one reported.
    auto parent = need_uuid(args, "parent");
    auto kind = need_enum<record::PresetKind>(args, "kind");
    auto name = need_text(args, "name");
    print(id_value(need(op == "create" ? store.create_preset(parent, kind, name, call)
                                       : store.derive_preset(parent, kind, name, call))));
  } else if (op == "clone") {
    print(id_value(
        need(store.clone_user_preset(need_uuid(args, "id"), need_text(args, "name"), call))));
  } else if (op == "delete") {
    // The answer lists the ids of the heirs the store returned; with none it is an empty array,
    // not {"ok": true}.
    auto heirs = need(store.delete_preset(need_uuid(args, "id"), flag(args, "detach_heirs"), call));
    Value out = Value::array();
    for (const auto& h : heirs) out.push_back(h.to_string());
    print(out);
  } else if (op == "flat_map") {
    // Each part of the selection may be left out and then stays nullopt, but a malformed id still
    // fails.
    profile::resolve::PresetSelection sel{uuid(args, "machine"), uuid(args, "process"),
                                          uuid(args, "filament")};
    print(resolved_map(need(store.flat_map(sel))));
  } else if (op == "slice_config") {
    auto config = need(store.resolve_slice_config_for_slicing(text(args, "printer_id"), {}));
    Value v = Value::object();
    v["machine"] = resolved_map(config.machine);
    v["process"] = resolved_map(config.process);
    // The arrays are set before the loops so that an empty list prints as [] and its key is
    // present. Their elements keep the order of the resolved configuration, so position is what
    // ties an entry to its extruder or spool.
    v["extruders"] = Value::array();
    for (const auto& m : config.extruders) v["extruders"].push_back(resolved_map(m));
    v["filaments"] = Value::array();
    for (const auto& m : config.filaments) v["filaments"].push_back(resolved_map(m));
    v["extruder_count"] = config.extruder_count;
    v["spool_count"] = config.spool_count;
    print(v);
  } else if (op == "stage_overlay") {
    // Checked here by hand because value has no required form like need_text; dereferencing an
    // empty optional below would be undefined.
    auto v = value(args, "value");
    if (!v) fail(-32602, "missing value");
    need(store.validate_ai_overlay(need_enum<record::SettingScope>(args, "scope"),
                                   need_text(args, "key"), *v, need_text(args, "suggestion_id")));
    ok();
  } else if (op == "commit_overlay") {
    // An absent name reaches the store as nullopt. The new id is null in the answer when the
    // commit made no preset, while both key lists are printed in either case.
    auto r = need(store.commit_overlay(need_enum<record::SettingScope>(args, "scope"),
                                       text(args, "name"), call));
    Value v = Value::object();
    v["merged_keys"] = r.merged_keys;
    v["skipped_keys"] = r.skipped_keys;
    v["new_preset_id"] = r.new_preset_id ? Value(r.new_preset_id->to_string()) : Value(nullptr);
    print(v);
  } else if (op == "suggest") {
    // The target and the suggested value are required. Optional fields are assigned when present,
    // so confidence, ttl_seconds and evidence otherwise keep the defaults of NewSuggestion, while
    // an absent reason becomes an empty string and created_by becomes "profile-probe".
    profile::suggestions::NewSuggestion s;
    s.target_preset_id = need_uuid(args, "target_preset_id");
    s.target_key = need_text(args, "target_key");
    auto sv = value(args, "suggested_value");
    if (!sv) fail(-32602, "missing suggested_value");
    s.suggested_value = *sv;
    s.current_value = value(args, "current_value");
    if (const Value* m = member(args, "confidence")) s.confidence = m->get<double>();
    s.reason = text(args, "reason").value_or("");
    s.created_by = text(args, "created_by").value_or("profile-probe");
    s.batch_id = text(args, "batch_id");
    if (const Value* m = member(args, "ttl_seconds")) s.ttl_seconds = m->get<std::int64_t>();
    if (const Value* m = member(args, "evidence")) {
      for (const auto& e : *m) s.evidence.push_back(e.get<std::string>());
    }
    Value v = Value::object();
    // The lock is a temporary that lives to the end of this statement, so the insert runs under
    // it. The handle from get() must not be kept for later statements; branches that need it
    // longer hold the lock in a variable.
    v["id"] = need(profile::suggestions::insert(store.connection()->lock().get(), s));
    print(v);
  } else if (op == "suggestion") {
    print(profile::suggestions::to_json(
        need(profile::suggestions::get(store.connection()->lock().get(), need_text(args, "id")))));
  } else if (op == "suggestions") {
    // An absent field leaves its part of the filter empty, but an unknown status name fails
    // instead of matching nothing. No match prints an empty array.
    profile::suggestions::SuggestionFilter f;
    f.status = enumeration<record::SuggestionStatus>(args, "status");
    f.target_preset_id = uuid(args, "target_preset_id");
    f.target_key = text(args, "target_key");
    f.include_terminal = flag(args, "include_terminal");
    Value out = Value::array();
    for (const auto& s : need(profile::suggestions::list(store.connection()->lock().get(), f))) {
      out.push_back(profile::suggestions::to_json(s));
    }
    print(out);
  } else if (op == "suggestion_status") {
    // The direction is a plain boolean: without "reject": true, transition is called with false.
    need(profile::suggestions::transition(store.connection()->lock().get(), need_text(args, "id"),
                                          flag(args, "reject")));
    ok();
  } else if (op == "calibrate") {
    auto v = value(args, "value");
    if (!v) fail(-32602, "missing value");
    // A measurement without "slot_idx" is stored under slot 0, so a call that names slot 0 and one
    // that names none address the same slot.
    const Value* slot = member(args, "slot_idx");
    need(profile::calibration::upsert_physical(
        store.connection()->lock().get(), need_text(args, "printer_id"), need_text(args, "key"),
        slot ? slot->get<std::int32_t>() : 0, *v,
        text(args, "measured_by").value_or("profile-probe"), text(args, "wizard_run_id")));
    ok();
  } else if (op == "calibration") {
    // Here the lock is a named variable and is held to the end of the branch, through the printing
    // as well.
    auto conn = store.connection()->lock();
    auto rows =
        need(profile::calibration::list_physical(conn.get(), need_text(args, "printer_id")));
    Value out = Value::array();
    for (const auto& r : rows) {
      Value v = Value::object();
      v["printer_id"] = r.printer_id;
      v["key"] = r.key;
      v["slot_idx"] = r.slot_idx;
      v["value"] = r.value.to_value();
      v["measured_at"] = r.measured_at;
      v["measured_by"] = r.measured_by;
      v["wizard_run_id"] = r.wizard_run_id ? Value(*r.wizard_run_id) : Value(nullptr);
      out.push_back(std::move(v));
    }
    print(out);
  } else if (op == "import_filament") {
    profile::store::FilamentImportRequest r;
    r.display_name = need_text(args, "name");
    r.base = uuid(args, "base");
    // The name is kept in a local because the error message needs it after parse_op has turned it
    // down; without "op" the import counts as import_orca.
    auto op_name = text(args, "op").value_or("import_orca");
    auto parsed = profile::presets::parse_op(op_name);
    if (!parsed) fail(-32602, "unknown op " + op_name);
    r.op = *parsed;
    if (const Value* m = member(args, "entries")) {
      for (const auto& e : *m) {
        // The readers work on the entry instead of on args. The value is tested before the key, so
        // an entry {} is reported as "entry without value", and one bad entry stops the import
        // before the store is called.
        auto v = value(e, "value");
        if (!v) fail(-32602, "entry without value");
        // Braced initialisers are evaluated from left to right and fill the fields by position, so
        // the order of key, source key, detail and value must follow that of the entry type.
        r.entries.push_back({need_text(e, "key"), text(e, "source_key").value_or(""),
                             text(e, "detail").value_or(""), *v});
      }
    }
    auto result = need(store.import_filament_file(r, call));
    Value v = Value::object();
    v["id"] = result.id.to_string();
    v["imported"] = result.imported;
    // Set up front so that an import without notes still prints "notes": [].
    v["notes"] = Value::array();
    for (const auto& n : result.notes) {
      Value note = Value::object();
      note["key"] = n.key;
      note["message"] = n.message;
      note["kind"] = n.kind;
      v["notes"].push_back(std::move(note));
    }
    print(v);
  } else if (op == "history") {
    profile::history::journal::EventsParams params;
    if (const Value* m = member(args, "limit")) params.limit = m->get<std::uint32_t>();
    // Both are fetched before the connection is locked below, so neither store call is made while
    // this branch holds the lock.
    auto presets = store.presets_snapshot();
    auto catalog = store.settings_schema();
    Value out = Value::array();
    // The journal calls here are not wrapped in need: what they throw is caught below and reported
    // as an SQLite profile error. Nothing is printed until the whole list is built, so a failure
    // midway leaves no partial output.
    try {
      auto conn = store.connection()->lock();
      auto page = profile::history::journal::list_events(conn.get(), params);
      // The first pass gathers the events that reverts point to, so that their times are fetched
      // in one lookup. The second pass needs them: a revert's entry is built with the time of the
      // event it refers to, which may lie outside this page.
      std::vector<std::string> refs;
      for (const auto& row : page.events) {
        if (auto o = profile::history::value_change_origin(row);
            o && o->kind == profile::history::OriginKind::Revert) {
          refs.push_back(o->ref);
        }
      }
      auto times = profile::history::journal::event_timestamps(conn.get(), refs);
      for (const auto& row : page.events) {
        out.push_back(profile::history::history_entry(row, presets, catalog, times));
      }
    } catch (const std::exception& e) {
      fail(ProfileError::sqlite(e.what()));
    }
    print(out);
  } else if (op == "import_asset") {
    // The path is given to the store as typed, so a relative one depends on the working directory
    // of the process.
    print(record::to_value(need(store.import_bed_asset(
        need_uuid(args, "id"), need_enum<record::PresetAssetKind>(args, "kind"),
        std::filesystem::path(need_text(args, "path")), call))));
  } else if (op == "clear_asset") {
    need(store.clear_bed_asset(need_uuid(args, "id"),
                               need_enum<record::PresetAssetKind>(args, "kind"), call));
    ok();
  } else if (op == "bed_assets") {
    print(record::to_value(need(store.bed_assets(need_uuid(args, "id")))));
  } else if (op == "asset_library") {
    Value out = Value::array();
    for (const auto& g : need(store.asset_library())) out.push_back(record::to_value(g));
    print(out);
  } else if (op == "spool_count") {
    need(profile::active_set::set_spool_count(store.connection()->lock().get(),
                                              need_index(args, "count")));
    ok();
  } else if (op == "upsert_spool") {
    // Both indexes are required, 0 included. A missing filament or machine slot goes on as
    // nullopt, not as an error, and the origin falls back to User.
    need(profile::active_set::upsert_spool(
        store.connection()->lock().get(), need_index(args, "spool_idx"), uuid(args, "filament"),
        need_index(args, "head_idx"), text(args, "machine_slot"),
        enumeration<record::BindingOrigin>(args, "origin").value_or(record::BindingOrigin::User)));
    ok();
  } else if (op == "print_head") {
    // A call without "head" passes nullopt, which differs from head 0: {} sets no head, {"head":
    // 0} sets the first index. A head that is given must be an unsigned integer.
    std::optional<std::uint32_t> head;
    if (member(args, "head") != nullptr) head = need_index(args, "head");
    need(profile::active_set::set_print_head(store.connection()->lock().get(), head));
    ok();
  } else if (op == "extruder_count") {
    auto change = need(profile::active_set::set_extruder_count(
        store.connection()->lock().get(), need_index(args, "count"), flag(args, "dual")));
    Value v = Value::object();
    // The change tells what the call did besides setting the count: the count before it, and the
    // print head it cleared, or null when it cleared none.
    v["prev_count"] = change.prev_count;
    v["cleared_print_head"] =
        change.cleared_print_head ? Value(*change.cleared_print_head) : Value(nullptr);
    print(v);
  } else if (op == "print_config") {
    auto r = need(store.resolve_slice_config_for_print(text(args, "printer_id"), {}));
    Value v = Value::object();
    // Null stands for no conflicts; otherwise the conflicts are formatted into one value.
    v["conflicts"] =
        r.nozzles.conflicts.empty()
            ? Value(nullptr)
            : Value(profile::resolve::nozzle_sync::format_conflicts(r.nozzles.conflicts));
    // A set that does not fit is a finding, not a failure: the error's text is printed under "fit"
    // and the op still succeeds, where need would have ended it. Null means the presets fit.
    auto fit = store.check_presets_fit_machine(r.set);
    v["fit"] = fit ? Value(nullptr) : Value(fit.error().text());
    print(v);
  } else if (op == "rx517") {
    namespace rx = profile::calibration::rx517;
    auto what = need_text(args, "call");
    // Without "payload" the save calls receive a null value, and it is left to them to accept or
    // refuse it.
    const Value payload = args.value("payload", Value());
    // Turns a lookup that found nothing into a printed null, so an absent record still counts as
    // success.
    auto opt_out = [](std::optional<Value> v) { print(v ? *v : Value(nullptr)); };
    // Taken once for whichever call follows and held to the end of the branch, so the calls below
    // must use conn and not lock the connection again.
    auto conn = store.connection()->lock();
    // A lambda, so that the nozzle is demanded just by the calls that use it; get_passport, for
    // one, works without it.
    auto nozzle = [&]() {
      const Value* m = member(args, "nozzle_mm");
      if (m == nullptr) fail(-32602, "missing nozzle_mm");
      return m->get<double>();
    };
    if (what == "save_passport") {
      print(need(rx::save_machine_passport(conn.get(), payload)));
    } else if (what == "get_passport") {
      opt_out(need(rx::get_machine_passport(conn.get(), need_text(args, "machine_id"))));
    } else if (what == "save_machine") {
      print(need(rx::save_machine_calibration(conn.get(), payload)));
    } else if (what == "activate_machine") {
      opt_out(need(rx::activate_machine_calibration(conn.get(), need_text(args, "id"))));
    } else if (what == "active_machine") {
      opt_out(need(rx::active_machine_calibration(conn.get(), need_text(args, "machine_id"),
                                                  need_text(args, "hardware_id"), nozzle())));
    } else if (what == "save_material") {
      print(need(rx::save_material_calibration(conn.get(), payload)));
    } else if (what == "get_material") {
      opt_out(need(rx::get_material_calibration(conn.get(), need_text(args, "id"))));
    } else if (what == "list_material") {
      // Here the nozzle is one of four optional filters, so its absence is passed on as nullopt
      // where the lambda above would fail.
      std::optional<double> n;
      if (const Value* m = member(args, "nozzle_mm")) n = m->get<double>();
      Value out = Value::array();
      for (auto& v : need(rx::list_material_calibrations(conn.get(), text(args, "machine_id"),
                                                         text(args, "material_id"),
                                                         text(args, "hardware_id"), n))) {
        out.push_back(std::move(v));
      }
      print(out);
    } else if (what == "activate_material") {
      opt_out(need(rx::activate_material_calibration(conn.get(), need_text(args, "id"))));
    } else if (what == "active_material") {
      opt_out(need(rx::active_material_calibration(conn.get(), need_text(args, "machine_id"),
                                                   need_text(args, "material_id"),
                                                   need_text(args, "hardware_id"), nozzle())));
    } else {
      // An unknown call inside a known op is an error, unlike an unknown op, which returns false
      // below.
      fail(-32602, "unknown rx517 call " + what);
    }
  } else {
    return false;
  }
  return true;
}

}  // namespace probe
