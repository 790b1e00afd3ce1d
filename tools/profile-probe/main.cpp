// profile-probe DATA_DIR OP [JSON] [--client window|mcp|external]
//
// Takes DATA_DIR's lock as the agent does (refused while an agent runs there), then opens the
// preset store of DATA_DIR as the agent's start-up does (agent.db brought up to date,
// then PresetStore::open over profiles/ and state/) and runs one operation:
//   summary                        preset counts and the catalog's size
//   get {"id": UUID}               one preset, as a value
//   list {"include_deleted", "source", "kind"}   presets sorted by id
//   schema                         the whole catalog, every definition with its 24 keys
//   validate {"scope", "key", "value"}           the value check against the catalog
//   append {event}                 one event log append; --client sets the calling client
//   events {"limit"}               recent events, newest first
//   key_touches {"window_days", "bucket_minutes"}
//   reload                         re-reads catalog and presets
//   the editing operations of editing_ops.cpp
// Prints compact JSON with sorted keys, or {"error":{"code":..,"message":..}} and exits 1.
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>

#include "base/error.hpp"
#include "base/random.hpp"
#include "core/db.hpp"
#include "editing_ops.hpp"
#include "output.hpp"
#include "platform/data_folder_lock.hpp"
#include "profile/presets/event_log.hpp"
#include "profile/settings/values.hpp"
#include "profile/store/schema_seeders.hpp"
#include "profile/store/store.hpp"
#include "record/json.hpp"
#include "record/record.hpp"

namespace {

using profile::ProfileError;
using record::Value;

using probe::fail;
using probe::need;
using probe::print;

using probe::member;

template <class E>
std::optional<E> enum_member(const Value& args, const char* name) {
  const Value* m = member(args, name);
  if (m == nullptr) return std::nullopt;
  auto parsed = record::parse_enum<E>(m->get<std::string>());
  if (!parsed) fail(-32602, parsed.error());
  return *parsed;
}

record::Uuid uuid_member(const Value& args, const char* name) {
  const Value* m = member(args, name);
  if (m == nullptr || !m->is_string()) fail(-32602, std::string("missing ") + name);
  auto id = record::Uuid::parse(m->get<std::string>());
  if (!id) fail(ProfileError::uuid(id.error()));
  return *id;
}

std::optional<record::SettingValue> value_member(const Value& args, const char* name) {
  const Value* m = member(args, name);
  if (m == nullptr) return std::nullopt;
  auto v = record::SettingValue::from_value(*m);
  if (!v) fail(-32602, v.error());
  return *v;
}

std::optional<std::string> text_member(const Value& args, const char* name) {
  const Value* m = member(args, name);
  if (m == nullptr) return std::nullopt;
  return m->get<std::string>();
}

std::string hex(const profile::presets::Hmac& h) { return base::to_hex(h); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: profile-probe DATA_DIR OP [JSON] [--client window|mcp|external]\n";
    return 2;
  }
  std::filesystem::path data = argv[1];
  std::string op = argv[2];
  Value args = Value::object();
  std::optional<profile::EditClient> call;
  for (int i = 3; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--client" && i + 1 < argc) {
      std::string c = argv[++i];
      profile::EditClient ctx;
      ctx.kind = c == "window" ? core::ClientKind::Ui
                 : c == "mcp"  ? core::ClientKind::Mcp
                               : core::ClientKind::Other;
      call = ctx;
    } else {
      auto parsed = record::parse(a);
      if (!parsed) fail(-32700, parsed.error().text());
      args = std::move(*parsed);
    }
  }

  // Held until the probe exits: an agent running on the folder would lose the probe's writes,
  // and the probe the agent's.
  std::optional<platform::DataFolderLock> held;
  std::shared_ptr<profile::store::PresetStore> store;
  try {
    held = platform::DataFolderLock::take(data);
    auto conn = db::open(data / "agent.db", profile::store::schema_seeders());
    store = need(profile::store::PresetStore::open(data / "profiles", data / "state",
                                                   db::shared(std::move(conn))));
  } catch (const std::exception& e) {
    fail(-32603, base::chain_text(e));
  }

  if (op == "summary") {
    auto all = store->list_presets({.include_deleted = true});
    Value by_kind = Value::object();
    for (const auto& p : all) {
      std::string kind(record::enum_text(p.kind));
      by_kind[kind] = by_kind.value(kind, 0) + 1;
    }
    auto schema = store->settings_schema();
    Value v = Value::object();
    v["presets"] = all.size();
    v["by_kind"] = by_kind;
    v["schema_version"] = schema.schema_version;
    v["defs"] = schema.defs.size();
    print(v);
  } else if (op == "get") {
    print(requests::preset_to_value(need(store->get(uuid_member(args, "id")))));
  } else if (op == "list") {
    profile::store::PresetFilter filter;
    if (const Value* m = member(args, "include_deleted")) filter.include_deleted = m->get<bool>();
    filter.source = enum_member<record::PresetSource>(args, "source");
    filter.kind = enum_member<record::PresetKind>(args, "kind");
    auto list = store->list_presets(filter);
    std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    Value out = Value::array();
    for (const auto& p : list) out.push_back(requests::preset_to_value(p));
    print(out);
  } else if (op == "schema") {
    print(profile::settings::catalog::to_value(store->settings_schema()));
  } else if (op == "validate") {
    auto schema = store->settings_schema();
    auto key = text_member(args, "key").value_or("");
    auto scope = enum_member<record::SettingScope>(args, "scope");
    const profile::settings::SettingDef* def =
        scope ? schema.find(*scope, key) : schema.find_any(key);
    if (def == nullptr) fail(ProfileError::invalid_key(key));
    auto value = value_member(args, "value");
    if (!value) fail(-32602, "missing value");
    auto ok = profile::settings::validate_setting_value(*def, *value);
    if (!ok) fail(ok.error());
    Value v = Value::object();
    v["ok"] = true;
    print(v);
  } else if (op == "append") {
    profile::presets::ProfileEvent event;
    auto op_name = text_member(args, "op").value_or("set_value");
    auto parsed = profile::presets::parse_op(op_name);
    if (!parsed) fail(-32602, "unknown op " + op_name);
    event.op = *parsed;
    event.actor = text_member(args, "actor").value_or("user");
    if (member(args, "preset_id")) event.preset_id = uuid_member(args, "preset_id");
    event.key = text_member(args, "key");
    event.prev_value = value_member(args, "prev_value");
    event.new_value = value_member(args, "new_value");
    event.reason = text_member(args, "reason");
    if (const Value* m = member(args, "pii_flag")) event.pii_flag = m->get<bool>();
    if (member(args, "linked_job_id")) event.linked_job_id = uuid_member(args, "linked_job_id");
    event.linked_suggestion_id = text_member(args, "linked_suggestion_id");
    if (member(args, "printer_instance_id")) {
      event.printer_instance_id = uuid_member(args, "printer_instance_id");
    }
    auto appended = need(profile::presets::event_log::append(
        store->connection()->lock().get(), store->event_key(), event, call ? &*call : nullptr));
    Value v = Value::object();
    v["id"] = appended.id;
    v["ts"] = appended.ts;
    v["op"] = appended.op;
    v["prev_hmac"] = hex(appended.prev_hmac);
    v["row_hmac"] = hex(appended.row_hmac);
    print(v);
  } else if (op == "events") {
    std::uint32_t limit = 50;
    if (const Value* m = member(args, "limit")) limit = m->get<std::uint32_t>();
    Value out = Value::array();
    for (const auto& e :
         need(profile::presets::event_log::recent(store->connection()->lock().get(), limit))) {
      Value v = Value::object();
      v["id"] = e.id;
      v["ts"] = e.ts;
      v["op"] = e.op;
      v["preset_id"] = e.preset_id ? Value(e.preset_id->to_string()) : Value(nullptr);
      v["key"] = e.key ? Value(*e.key) : Value(nullptr);
      v["row_hmac"] = hex(e.row_hmac);
      out.push_back(std::move(v));
    }
    print(out);
  } else if (op == "key_touches") {
    std::uint32_t days = 30;
    std::uint32_t bucket = 10;
    if (const Value* m = member(args, "window_days")) days = m->get<std::uint32_t>();
    if (const Value* m = member(args, "bucket_minutes")) bucket = m->get<std::uint32_t>();
    Value out = Value::array();
    for (const auto& t : need(profile::presets::event_log::key_touches(
             store->connection()->lock().get(), days, bucket))) {
      Value v = Value::object();
      v["key"] = t.key;
      v["touches"] = t.touches;
      v["last_ts"] = t.last_ts;
      out.push_back(std::move(v));
    }
    print(out);
  } else if (op == "reload") {
    need(store->reload());
    Value v = Value::object();
    v["ok"] = true;
    print(v);
  } else if (probe::run_editing_op(op, args, *store, call ? &*call : nullptr)) {
  } else {
    fail(-32601, "unknown operation " + op);
  }
  return 0;
}
