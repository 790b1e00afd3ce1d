#include "dispatch/profiles/setting.hpp"

#include <algorithm>
#include <filesystem>
#include <set>
#include <thread>

#include <sqlite3.h>

#include "base/read_file.hpp"
#include "dispatch/profiles/profile_arms_testing.hpp"
#include "profile/active_set/units.hpp"
#include "profile/bundle/lock.hpp"
#include "profile/presets/preset_files.hpp"
#include "profile/store/active_preset.hpp"

namespace {

using dispatch::testing::kShippedFilament;
using dispatch::testing::kShippedProcess;
using dispatch::testing::outcome;
using nlohmann::json;
using record::PresetKind;
using record::PresetSource;

class SettingArm : public dispatch::testing::PresetArmsTest {
 protected:
  void SetUp() override {
    PresetArmsTest::SetUp();
    ASSERT_TRUE(store().activate_preset(PresetKind::Process, kShippedProcess));
    ASSERT_TRUE(store().activate_preset(PresetKind::Filament, kShippedFilament));
    take_events();
  }
  std::vector<requests::Preset> user_presets(PresetKind kind) {
    return store().list_presets({.source = PresetSource::User, .kind = kind});
  }
};

TEST_F(SettingArm, FirstWriteToAShippedPresetForksActivatesAndWritesThere) {
  auto r = ok("setting.set", {{"scope", "Process"}, {"key", "layer_height"}, {"value", 0.16}});
  ASSERT_TRUE(r.is_object());
  EXPECT_EQ(r["key"], "layer_height");
  EXPECT_EQ(r["op"], "set_value");
  EXPECT_EQ(r["event_id"].get<std::string>().size(), 26u);
  auto forks = user_presets(PresetKind::Process);
  ASSERT_EQ(forks.size(), 1u);
  const auto& fork = forks.front();
  EXPECT_EQ(r["preset_id"], fork.id.to_string());
  EXPECT_EQ(fork.display_name, store().get(kShippedProcess)->display_name + " (custom)");
  EXPECT_EQ(fork.values.at("layer_height"), record::SettingValue(0.16));
  EXPECT_TRUE(std::filesystem::exists(state_->paths.profiles / "user" / "process"));

  auto events = take_events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0]["type"], "PresetCreated");
  EXPECT_EQ(events[0]["preset"]["display_name"], fork.display_name);
  EXPECT_EQ(events[1]["type"], "PresetActivated");
  EXPECT_EQ(events[1]["id"], fork.id.to_string());
  EXPECT_EQ(events[2]["type"], "PresetUpdated");
  EXPECT_EQ(events[2]["op"], "set_value");

  // The next write finds the fork through the active selection.
  auto again = ok("setting.set", {{"scope", json{{"Process", nullptr}}},
                                  {"key", "layer_height"},
                                  {"value", 0.12},
                                  {"origin", "advice:first_layer.v2"}});
  EXPECT_EQ(again["preset_id"], fork.id.to_string());
  EXPECT_EQ(take_event_types(), std::vector<std::string>{"PresetUpdated"});
  EXPECT_EQ(user_presets(PresetKind::Process).size(), 1u);
}

TEST_F(SettingArm, FilamentWriteForHeadBindsTheForkToThatHead) {
  ok("setting.set",
     {{"scope", "Filament"}, {"key", "filament_color_hex"}, {"value", "#FF0000"}, {"slot_idx", 0}});
  EXPECT_EQ(take_event_types(),
            (std::vector<std::string>{"PresetCreated", "SlotBindingChanged", "PresetUpdated"}));
  auto set = profile::active_set::load(*store().connection());
  ASSERT_TRUE(set);
  ASSERT_TRUE(set->slot(0));
  EXPECT_EQ(set->slot(0)->filament_preset_id, user_presets(PresetKind::Filament).front().id);
  EXPECT_EQ(set->slot(0)->binding_origin, record::BindingOrigin::User);
}

TEST_F(SettingArm, RefusalsWriteNothing) {
  struct Case {
    json params;
    std::string expected;
  };
  const Case cases[] = {
      {{{"scope", "process"}, {"key", "layer_height"}, {"value", 0.2}},
       "-32603 internal: invalid scope"},
      {{{"key", "layer_height"}, {"value", 0.2}}, "-32603 internal: invalid scope"},
      {{{"scope", "Process"}, {"value", 0.2}}, "-32603 internal: missing key"},
      {{{"scope", "Process"}, {"key", "layer_height"}},
       "-32603 internal: invalid value: data did not match any variant of untagged enum "
       "SettingValue"},
      {{{"scope", "Process"}, {"key", "layer_height"}, {"value", json::object()}},
       "-32603 internal: invalid value: data did not match any variant of untagged enum "
       "SettingValue"},
      {{{"scope", "Process"}, {"key", "layer_height"}, {"value", 0.2}, {"origin", "revert:x"}},
       "-32602 invalid origin 'revert:x': expected advice:<rule> with a rule of [a-z0-9_.]{1,64}"},
      {{{"scope", "Process"}, {"key", "layer_height"}, {"value", 0.2}, {"origin", "advice:A"}},
       "-32602 invalid origin 'advice:A': expected advice:<rule> with a rule of [a-z0-9_.]{1,64}"},
      {{{"scope", "Process"}, {"key", "layer_height"}, {"value", 0.2}, {"origin", 7}},
       "-32602 invalid origin '7': expected advice:<rule> with a rule of [a-z0-9_.]{1,64}"},
      {{{"scope", "Process"}, {"key", "layer_height"}, {"value", 0.2}, {"origin", {{"a", {1}}}}},
       "-32602 invalid origin '{\"a\":[1]}': expected advice:<rule> with a rule of "
       "[a-z0-9_.]{1,64}"},
      // The members are answered in the method's order, not in the order of their keys.
      {{{"scope", "Process"}, {"origin", 7}}, "-32603 internal: missing key"},
      // Params by position name no member.
      {json::array({"Process", "layer_height", 0.2}), "-32603 internal: invalid scope"},
      {{{"scope", "Process"}, {"key", "nope"}, {"value", 1}}, "-32002 invalid setting key: nope"},
      {{{"scope", "Machine"}, {"key", "nozzle_diameter_real"}, {"value", 0.4}},
       "-32018 setting 'nozzle_diameter_real' is physical_only and cannot be set via user RPC"},
      {{{"scope", "Machine"}, {"key", "layer_height"}, {"value", 0.2}},
       "-32603 other: no active preset for scope Machine; activate or bind a preset first"},
      {{{"scope", "Filament"},
        {"key", "filament_color_hex"},
        {"value", "#000000"},
        {"slot_idx", 1}},
       "-32603 other: no active preset for scope Filament slot 1; activate or bind a preset "
       "first"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(call("setting.set", c.params)), c.expected) << c.params.dump();
  }
  EXPECT_TRUE(user_presets(PresetKind::Process).empty());
  EXPECT_TRUE(take_events().empty());
  // The family answers its own names only; another "setting." name is the router's to refuse.
  EXPECT_EQ(outcome(call("setting.get", json::object())), "-32601 not implemented: setting.get");
}

TEST_F(SettingArm, AssistantClientsMayNotWriteWhatTheUserLocked) {
  auto mine = profile::testing::preset("9b0a2f1e-0000-4000-8000-000000000001", PresetKind::Process);
  mine.inherits_id = kShippedProcess;
  mine.locks["wall_loops"] = record::LockLevel::UserLocked;
  mine.locks["top_shell_layers"] = record::LockLevel::CalibrationOnly;
  put(mine);
  ASSERT_TRUE(store().activate_preset(PresetKind::Process, mine.id));
  const json params = {{"scope", "Process"}, {"key", "wall_loops"}, {"value", 3}};
  EXPECT_EQ(outcome(call_as(core::ClientKind::Mcp, "setting.set", params)),
            "-32017 setting 'wall_loops' is locked at level UserLocked: key is locked and cannot "
            "be written by user");
  EXPECT_EQ(outcome(call_as(core::ClientKind::Ui, "setting.set", params)), "ok");
  EXPECT_EQ(outcome(call_as(core::ClientKind::Ui, "setting.set",
                            {{"scope", "Process"}, {"key", "top_shell_layers"}, {"value", 5}})),
            "-32017 setting 'top_shell_layers' is locked at level CalibrationOnly: key is locked "
            "and cannot be written by user");
  auto batch = ok("setting.apply_batch",
                  {{"writes", {{{"scope", "Process"}, {"key", "wall_loops"}, {"value", 4}}}}});
  EXPECT_EQ(batch["applied"].size(), 1u);
  auto refused =
      call_as(core::ClientKind::Mcp, "setting.apply_batch",
              {{"writes", {{{"scope", "Process"}, {"key", "wall_loops"}, {"value", 5}}}}});
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["skipped"][0]["reason"],
            "setting 'wall_loops' is locked at level UserLocked: key is locked and cannot be "
            "written by user");
  EXPECT_EQ(store().get(mine.id)->values.at("wall_loops"), record::SettingValue(4));
}

TEST_F(SettingArm, BatchAppliesWhatPassesAndSkipsTheRest) {
  auto r = ok("setting.apply_batch",
              {{"writes",
                {{{"scope", "Process"}, {"key", "wall_loops"}, {"value", 4}},
                 {{"scope", "Process"}, {"key", "nope"}, {"value", 1}},
                 {{"scope", "Process"}, {"key", "filament_color_hex"}, {"value", "#FFFFFF"}},
                 {{"scope", "Process"}, {"key", "layer_height"}, {"value", 0.1}},
                 {{"scope", "Machine"}, {"key", "machine_notes"}, {"value", "note"}}}}});
  ASSERT_EQ(r["applied"].size(), 2u);
  const auto fork = user_presets(PresetKind::Process).at(0).id.to_string();
  EXPECT_EQ(r["applied"][0], (json{{"scope", "Process"},
                                   {"key", "wall_loops"},
                                   {"slot_idx", nullptr},
                                   {"preset_id", fork}}));
  EXPECT_EQ(r["applied"][1]["preset_id"], fork);
  ASSERT_EQ(r["skipped"].size(), 3u);
  EXPECT_EQ(r["skipped"][0]["reason"], "invalid key");
  EXPECT_EQ(r["skipped"][1]["reason"], "wrong scope: expected Filament");
  EXPECT_EQ(r["skipped"][2]["reason"],
            "other: no active preset for scope Machine; activate or bind a preset first");
  auto events = take_events();
  ASSERT_EQ(events.size(), 4u);  // one fork, then the two updates after the pass
  EXPECT_EQ(events[2]["op"], "apply_batch");
  EXPECT_EQ(events[3]["key"], "layer_height");

  EXPECT_EQ(outcome(call("setting.apply_batch", {{"writes", json::array()}})), "ok");
  EXPECT_EQ(
      outcome(call(
          "setting.apply_batch",
          {{"writes",
            {{{"scope", "Process"}, {"key", "wall_loops"}, {"value", 2}, {"slot_idx", -1}}}}})),
      "-32603 internal: invalid writes: invalid value: integer `-1`, expected u32");
  EXPECT_EQ(outcome(call("setting.apply_batch", json::object())),
            "-32603 internal: invalid writes: invalid type: null, expected a sequence");
  EXPECT_TRUE(take_events().empty());
  EXPECT_EQ(store().get(user_presets(PresetKind::Process).at(0).id)->values.at("wall_loops"),
            record::SettingValue(4));
}

// A batch is bounded by its length, not only by the message that carries it: one write past the
// bound is refused whole, before anything is written; the bound itself is served.
TEST_F(SettingArm, BatchLongerThanTheBoundIsRefusedWithTheBoundNamed) {
  const json write = {{"scope", "Process"}, {"key", "wall_loops"}, {"value", 4}};
  EXPECT_EQ(outcome(call("setting.apply_batch", {{"writes", json(json::array_t(10'001, write))}})),
            "-32602 invalid params: writes: a batch holds at most 10000 writes, this one 10001");
  EXPECT_TRUE(take_events().empty());
  EXPECT_TRUE(user_presets(PresetKind::Process).empty());

  auto r = ok("setting.apply_batch", {{"writes", json(json::array_t(10'000, write))}});
  EXPECT_EQ(r["applied"].size(), 10'000u);
  EXPECT_TRUE(r["skipped"].empty());
}

TEST_F(SettingArm, ConcurrentFirstWritesMakeOneFork) {
  std::vector<std::thread> threads;
  std::vector<std::string> outcomes(6);
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&, i] {
      outcomes[i] = outcome(
          call("setting.set", {{"scope", "Process"}, {"key", "wall_loops"}, {"value", 2 + i}}));
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& o : outcomes) EXPECT_EQ(o, "ok");
  EXPECT_EQ(user_presets(PresetKind::Process).size(), 1u);
}

// The batch is refused while a bundle operation holds the apply lock; a single setting is not
// (the window saves it as the user types): it is written, and kept.
TEST_F(SettingArm, OnlyTheBatchIsRefusedWhileABundleOperationHoldsTheLock) {
  auto guard = profile::bundle::lock::acquire_apply_lock(state_->preset_db, "bundle.apply#t");
  ASSERT_TRUE(guard);
  const json write = {{"scope", "Process"}, {"key", "wall_loops"}, {"value", 3}};
  EXPECT_EQ(outcome(call("setting.apply_batch", {{"writes", json::array({write})}})),
            "-32004 busy: another bundle operation is in progress");
  EXPECT_TRUE(user_presets(PresetKind::Process).empty());
  EXPECT_EQ(outcome(call("setting.set", write)), "ok");
  ASSERT_EQ(user_presets(PresetKind::Process).size(), 1u);
  EXPECT_EQ(user_presets(PresetKind::Process).front().values.at("wall_loops"),
            record::SettingValue(std::int64_t{3}));
}

// Two user presets of each scope the batch writes, alike but for their ids, so that the same
// writes can be made in a batch into one of them and one by one into the other.
class SettingBatchRuns : public SettingArm {
 protected:
  void SetUp() override {
    SettingArm::SetUp();
    for (auto* t : {&batch_, &single_}) {
      t->process = twin(PresetKind::Process, kShippedProcess, t == &batch_ ? "1" : "2");
      t->filament = twin(PresetKind::Filament, kShippedFilament, t == &batch_ ? "3" : "4");
    }
  }
  struct Twins {
    record::Uuid process, filament;
  };
  record::Uuid twin(PresetKind kind, const record::Uuid& parent, const char* digit) {
    auto p =
        profile::testing::preset(std::string("9b0a2f1e-0000-4000-8000-00000000000") + digit, kind);
    p.inherits_id = parent;
    p.display_name = "mine";
    if (kind == PresetKind::Process) p.values["wall_loops"] = record::SettingValue(2);
    return put(p);
  }
  void activate(const Twins& t) {
    ASSERT_TRUE(store().activate_preset(PresetKind::Process, t.process));
    ASSERT_TRUE(store().activate_preset(PresetKind::Filament, t.filament));
  }
  std::int64_t last_rowid() {
    return state_->preset_db->lock()
        ->prepare("SELECT COALESCE(MAX(rowid), 0) FROM profile_events")
        .query_row([](const db::Row& r) { return r.i64(0); });
  }
  // The log's rows after `rowid`, in the order of their ids, the presets named by
  // scope; and that order is the order they were appended in.
  std::vector<std::string> rows_since(std::int64_t rowid, const Twins& t) {
    auto conn = state_->preset_db->lock();
    const auto read = [&](const char* order) {
      return conn
          ->prepare(
              std::string("SELECT op, actor, preset_id, key, prev_value, new_value, reason, "
                          "CAST(pii_flag AS TEXT) FROM profile_events WHERE rowid > ?1 ORDER BY ") +
              order)
          .query_map(
              [&](const db::Row& r) {
                std::string row;
                for (int c = 0; c < 8; ++c) row += r.opt_text(c).value_or("null") + "|";
                return named(row, t);
              },
              rowid);
    };
    auto by_id = read("id");
    EXPECT_EQ(by_id, read("rowid"));
    return by_id;
  }
  static std::string named(std::string text, const Twins& t) {
    for (const auto& [id, name] : {std::pair{t.process, "<process>"}, {t.filament, "<filament>"}}) {
      const std::string from = id.to_string();
      for (auto at = text.find(from); at != std::string::npos; at = text.find(from)) {
        text.replace(at, from.size(), name);
      }
    }
    return text;
  }
  // Runs `f` and counts the commits of the store's connection meanwhile; the commit numbered
  // `refuse` (from 1) is refused.
  template <class F>
  // Counts the commits `f` makes; those numbered in `refuse` (from 1) are turned into rollbacks.
  int commits_during(F f, std::set<int> refuse = {}) {
    struct Counter {
      int seen = 0;
      std::set<int> refuse;
    } counter{0, std::move(refuse)};
    sqlite3* raw = state_->preset_db->lock()->raw();
    sqlite3_commit_hook(
        raw,
        [](void* c) {
          auto* counter = static_cast<Counter*>(c);
          return counter->refuse.contains(++counter->seen) ? 1 : 0;
        },
        &counter);
    f();
    sqlite3_commit_hook(raw, nullptr, nullptr);
    return counter.seen;
  }
  // A preset's file as stored, but for its id and the time of its last change.
  json file_of(const record::Uuid& id) {
    auto p = *store().get(id);
    auto path = *profile::presets::preset_path(state_->paths.profiles, p.kind, p.source, p.id, "");
    auto text = json::parse(base::read_regular_file(path, 1 << 20));
    text.erase("id");
    text.erase("updated_at");
    return text;
  }

  Twins batch_, single_;
};

// Each run of writes to one preset is one change of the store (one file write, one commit), and
// the batch answers, notifies, logs and stores what its writes made one at a time would.
TEST_F(SettingBatchRuns, EachRunToOnePresetIsOneChangeAndTheOutcomeIsTheWritesOneByOne) {
  const json writes = {
      {{"scope", "Process"}, {"key", "wall_loops"}, {"value", 4}},
      {{"scope", "Process"}, {"key", "nope"}, {"value", 1}},
      {{"scope", "Process"}, {"key", "layer_height"}, {"value", 0.1}},
      {{"scope", "Process"}, {"key", "layer_height"}, {"value", "thick"}},
      {{"scope", "Process"}, {"key", "wall_loops"}, {"value", 5}},
      {{"scope", "Filament"}, {"key", "filament_color_hex"}, {"value", "#FF0000"}},
      {{"scope", "Filament"}, {"key", "filament_type"}, {"value", "PETG"}},
      {{"scope", "Process"}, {"key", "top_shell_layers"}, {"value", 5}},
  };
  activate(batch_);
  const auto batch_mark = last_rowid();
  json batch;
  EXPECT_EQ(commits_during([&] { batch = ok("setting.apply_batch", {{"writes", writes}}); }), 3);
  const auto batch_events = named(json(take_events()).dump(), batch_);
  const auto batch_rows = rows_since(batch_mark, batch_);

  activate(single_);
  const auto single_mark = last_rowid();
  json single = {{"applied", json::array()}, {"skipped", json::array()}};
  for (const auto& w : writes) {
    auto one = ok("setting.apply_batch", {{"writes", json::array({w})}});
    for (const char* list : {"applied", "skipped"}) {
      for (auto& e : one[list]) single[list].push_back(e);
    }
  }
  EXPECT_EQ(named(batch.dump(), batch_), named(single.dump(), single_));
  EXPECT_EQ(batch_events, named(json(take_events()).dump(), single_));
  EXPECT_EQ(batch_rows, rows_since(single_mark, single_));
  ASSERT_EQ(batch_rows.size(), 6u);
  EXPECT_EQ(batch_rows[2], "set_value|user|<process>|wall_loops|4|5|null|0|");
  EXPECT_EQ(file_of(batch_.process), file_of(single_.process));
  EXPECT_EQ(file_of(batch_.filament), file_of(single_.filament));
  EXPECT_EQ(store().get(batch_.process)->version, 5u);
}

// A long run is stored in changes of a bounded number of writes, so that other writers and an
// apply wait for one of them at most, not for the whole batch.
TEST_F(SettingBatchRuns, ALongRunIsStoredInSeveralChanges) {
  activate(batch_);
  json writes = json::array();
  for (int i = 0; i < 300; ++i) {
    writes.push_back({{"scope", "Process"}, {"key", "wall_loops"}, {"value", 3 + i % 7}});
  }
  json r;
  EXPECT_EQ(commits_during([&] { r = ok("setting.apply_batch", {{"writes", writes}}); }), 2);
  EXPECT_EQ(r["applied"].size(), 300u);
  auto p = *store().get(batch_.process);
  EXPECT_EQ(p.version, 301u);
  EXPECT_EQ(p.values.at("wall_loops"), record::SettingValue(3 + 299 % 7));
}

// A run the store cannot write is written again one write at a time: the call answers the first
// write that cannot be stored as a write of its own would have, the writes before it stay stored,
// nothing of the failed write is left on disk or in the log, and no update of the call is
// notified. A run whose writes can all be stored after all is kept, and the call goes on.
TEST_F(SettingBatchRuns, ARunTheStoreCannotWriteIsWrittenOneWriteAtATime) {
  activate(batch_);
  const auto folder = state_->paths.profiles / "user" / "filament";
  const auto listing = [&] {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  };
  const json writes = {
      {{"scope", "Process"}, {"key", "wall_loops"}, {"value", 4}},
      {{"scope", "Process"}, {"key", "layer_height"}, {"value", 0.1}},
      {{"scope", "Filament"}, {"key", "filament_color_hex"}, {"value", "#FF0000"}},
      {{"scope", "Filament"}, {"key", "filament_type"}, {"value", "PETG"}},
      {{"scope", "Process"}, {"key", "top_shell_layers"}, {"value", 5}},
  };
  const std::vector<std::string> process_rows = {
      "set_value|user|<process>|wall_loops|2|4|null|0|",
      "set_value|user|<process>|layer_height|null|0.1|null|0|"};
  const std::string color_row =
      "set_value|user|<filament>|filament_color_hex|null|\"#FF0000\"|null|0|";

  // Commits 1 (the process run) and 3 (the colour alone) go through; 2 (the filament run) and 4
  // (the filament type alone) are refused.
  {
    const auto mark = last_rowid();
    server::DispatchResult r;
    EXPECT_EQ(commits_during(
                  [&] {
                    r = call("setting.apply_batch", {{"writes", writes}});
                  },
                  {2, 4}),
              4);
    EXPECT_EQ(outcome(r), "-32603 sqlite error: constraint failed");
    EXPECT_TRUE(take_events().empty());
    auto rows = process_rows;
    rows.push_back(color_row);
    EXPECT_EQ(rows_since(mark, batch_), rows);
    auto process = *store().get(batch_.process);
    EXPECT_EQ(process.values.at("layer_height"), record::SettingValue(0.1));
    EXPECT_FALSE(process.values.contains("top_shell_layers"));
    auto filament = *store().get(batch_.filament);
    EXPECT_EQ(filament.values.size(), 1u);
    EXPECT_EQ(filament.values.at("filament_color_hex"), record::SettingValue("#FF0000"));
    EXPECT_FALSE(filament.values.contains("filament_type"));
    const auto on_disk = file_of(batch_.filament);
    EXPECT_EQ(on_disk.at("values"), json({{"filament_color_hex", "#FF0000"}})) << on_disk.dump();
  }

  // The same writes on the twin, its filament run refused once: written one at a time, the whole
  // batch is stored.
  activate(single_);
  const auto filament_files = listing();
  const auto mark = last_rowid();
  json r;
  EXPECT_EQ(commits_during([&] { r = ok("setting.apply_batch", {{"writes", writes}}); }, {2}), 5);
  EXPECT_EQ(r["applied"].size(), 5u);
  EXPECT_EQ(rows_since(mark, single_).size(), 5u);
  EXPECT_EQ(store().get(single_.filament)->values.at("filament_type"),
            record::SettingValue("PETG"));
  EXPECT_EQ(listing(), filament_files);
}

// The first write to a shipped preset forks it, makes the fork active (or binds it to the head)
// and stores the write. Whichever commit of that is refused, the store is left as it was: no
// fork on disk, in the map or in the log, the shipped preset still active, nothing notified; and
// the next write makes the one fork.
TEST_F(SettingBatchRuns, AFailedFirstWriteToAShippedPresetLeavesNoFork) {
  struct Case {
    std::string method;
    json params;
    record::SettingScope scope;
    std::optional<std::uint32_t> slot;
    PresetKind kind;
    record::Uuid shipped;
  };
  const json process_write = {{"scope", "Process"}, {"key", "wall_loops"}, {"value", 3}};
  const json filament_write = {
      {"scope", "Filament"}, {"key", "filament_color_hex"}, {"value", "#00FF00"}, {"slot_idx", 0}};
  const Case cases[] = {
      {"setting.apply_batch",
       {{"writes", json::array({process_write})}},
       record::SettingScope::Process,
       std::nullopt,
       PresetKind::Process,
       kShippedProcess},
      {"setting.apply_batch",
       {{"writes", json::array({filament_write})}},
       record::SettingScope::Filament,
       0u,
       PresetKind::Filament,
       kShippedFilament},
      {"setting.set", process_write, record::SettingScope::Process, std::nullopt,
       PresetKind::Process, kShippedProcess},
  };
  const auto forks = [&](PresetKind kind) {
    std::vector<requests::Preset> out;
    for (auto& p : user_presets(kind)) {
      if (p.display_name.ends_with(" (custom)")) out.push_back(std::move(p));
    }
    return out;
  };
  const auto files = [&](PresetKind kind) {
    std::size_t n = 0;
    const auto folder = state_->paths.profiles / "user" / profile::presets::kind_folder(kind);
    for (const auto& e : std::filesystem::directory_iterator(folder)) n += e.is_regular_file();
    return n;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.params.dump());
    const auto files_before = files(c.kind);
    bool stored = false;
    for (int refused = 1; refused <= 4 && !stored; ++refused) {
      const auto mark = last_rowid();
      server::DispatchResult r;
      commits_during([&] { r = call(c.method, c.params); }, {refused});
      if (r) {
        stored = true;
        break;
      }
      SCOPED_TRACE("commit " + std::to_string(refused) + " refused: " + outcome(r));
      EXPECT_TRUE(forks(c.kind).empty());
      EXPECT_EQ(files(c.kind), files_before);
      EXPECT_EQ(last_rowid(), mark);
      EXPECT_TRUE(take_events().empty());
      EXPECT_EQ(profile::store::active_preset_for_scope(*store().connection(), c.scope, c.slot),
                c.shipped);
    }
    ASSERT_TRUE(stored);
    const auto made = forks(c.kind);
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made.front().inherits_id, c.shipped);
    EXPECT_EQ(made.front().values.size(), 1u);
    EXPECT_EQ(profile::store::active_preset_for_scope(*store().connection(), c.scope, c.slot),
              made.front().id);
    EXPECT_EQ(files(c.kind), files_before + 1);
    take_events();
    // Back to the shipped preset for the next case, with the fork put away.
    ASSERT_TRUE(store().activate_preset(c.kind, c.shipped));
    ASSERT_TRUE(store().delete_preset(made.front().id, false));
    take_events();
  }
}

}  // namespace
