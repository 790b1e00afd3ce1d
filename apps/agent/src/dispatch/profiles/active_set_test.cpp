/*
 * Drives the active_set.* methods by name against a fixture's preset store, and calls
 * machine_spool_slots directly on hand-built JSON. In the fixture tests an answer is compared as
 * JSON or as the one-line text from outcome, and the stored state is read back with
 * active_set.get. preset_events hands over the events gathered since it was last asked, so its
 * place among the calls decides which events a check sees. Damaged ids and a held apply lock are
 * set up by writing to the preset database directly.
 */
#include "dispatch/profiles/active_set.hpp"

#include "dispatch/profile_families_testing.hpp"
#include "record/datetime.hpp"
#include "record/json.hpp"

namespace dispatch::profiles {
namespace {

using nlohmann::json;
using testing::outcome;

class ActiveSetArm : public testing::ProfileFamiliesTest {};

TEST_F(ActiveSetArm, SlotBindingKeepsWhatIsNotGiven) {
  ok("active_set.set_slot", json{{"slot_idx", 0},
                                 {"extruder_preset_id", testing::kExtruderQidi},
                                 {"filament_preset_id", testing::kFilamentQidi}});
  // Only the filament given: the extruder stays.
  EXPECT_EQ(ok("active_set.set_slot",
               json{{"slot_idx", 0}, {"filament_preset_id", testing::kFilamentRx517}}),
            (json{{"op", "set_slot"}, {"slot_idx", 0}}));
  // A set starts with no slots, so the check below stops the test before slots[0] is read;
  // indexing a non-const empty JSON array would add a null element instead of failing.
  auto set = ok("active_set.get");
  ASSERT_FALSE(set["slots"].empty());
  EXPECT_EQ(set["slots"][0]["extruder_preset_id"], testing::kExtruderQidi);
  EXPECT_EQ(set["slots"][0]["filament_preset_id"], testing::kFilamentRx517);
  // The head's only spool follows the slot.
  EXPECT_EQ(set["spools"][0]["filament_preset_id"], testing::kFilamentRx517);
  EXPECT_TRUE(set["print_head"].is_null());

  ok("active_set.set_slot", json{{"slot_idx", 0}, {"extruder_preset_id", nullptr}});
  EXPECT_TRUE(ok("active_set.get")["slots"][0]["extruder_preset_id"].is_null());
  std::vector<json> events;
  // Three successful set_slot calls give three events, the clearing one included. That last call
  // named no filament, yet its event carries the filament id: the event tells the binding as it
  // stands after the change, not the parameters given.
  EXPECT_EQ(preset_events(&events), std::vector<std::string>(3, "SlotBindingChanged"));
  EXPECT_EQ(events[2]["filament_preset_id"], testing::kFilamentRx517);

  // -1 and 4294967296 (2^32, one past the largest 32-bit unsigned value) are answered like an
  // absent slot_idx, so the second does not wrap round to slot 0. An id of the wrong JSON type and
  // a text that is no UUID get different messages.
  struct Case {
    json params;
    std::string outcome;
  } cases[] = {
      {json{{"slot_idx", -1}}, "-32603 internal: missing slot_idx"},
      {json{{"slot_idx", 4294967296LL}}, "-32603 internal: missing slot_idx"},
      {json{{"slot_idx", 0}, {"extruder_preset_id", 3}},
       "-32603 internal: extruder_preset_id must be a uuid string or null"},
      {json{{"slot_idx", 0}, {"filament_preset_id", "q"}},
       "-32603 internal: invalid filament_preset_id: UUID parsing failed: invalid character: "
       "found `q` at 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(call("active_set.set_slot", c.params)), c.outcome);
  // An unlisted name in the family answers -32603 with the name in the text, not JSON-RPC's own
  // "method not found" code, -32601.
  EXPECT_EQ(outcome(call("active_set.reset")), "-32603 internal: unknown method: active_set.reset");
}

// A set nobody has chosen yet still says when it came into being, in the form an activation
// writes; binding a slot leaves that time alone.
TEST_F(ActiveSetArm, AFreshSetCarriesATime) {
  auto fresh = ok("active_set.get");
  ASSERT_TRUE(fresh["activated_at"].is_string()) << fresh.dump();
  const std::string made = fresh["activated_at"];
  auto parsed = record::DateTime::parse_rfc3339(made);
  ASSERT_TRUE(parsed) << made;
  // Parsing the time and writing it back must give the same text, which pins the form without
  // knowing the moment; the offset is spelled +00:00 rather than Z.
  EXPECT_EQ(parsed->to_rfc3339(record::DateTime::Fraction::Auto, false), made);
  EXPECT_TRUE(made.ends_with("+00:00")) << made;
  // The time is the one member that differs from run to run, so it goes before the exact
  // comparison. The rest shows a set with one head and one spool on head 0 but no slots at all:
  // the length of slots is not the number of heads.
  fresh.erase("activated_at");
  EXPECT_EQ(record::to_compact(fresh),
            R"({"extruder_count":1,"machine_preset_id":null,"print_head":null,)"
            R"("process_preset_id":null,"slots":[],"spool_count":1,"spools":[{"binding_origin":)"
            R"("vendor_default","filament_preset_id":null,"head_idx":0,"machine_slot":null,)"
            R"("spool_idx":0}]})");

  ok("active_set.set_slot", json{{"slot_idx", 0}, {"filament_preset_id", testing::kFilamentQidi}});
  EXPECT_EQ(ok("active_set.get")["activated_at"], made);
}

// A preset id damaged on disk reads as no preset in a slot or spool, and any spelling the UUID
// reader accepts reads as that preset; the machine and process ids stay strict.
TEST_F(ActiveSetArm, ADamagedSlotOrSpoolIdReadsAsAbsent) {
  // Both rows must exist before the UPDATE statements below, which would otherwise change nothing.
  ok("active_set.set_slot", json{{"slot_idx", 0},
                                 {"extruder_preset_id", testing::kExtruderQidi},
                                 {"filament_preset_id", testing::kFilamentQidi}});
  std::string upper = "{" + std::string(testing::kExtruderQidi) + "}";
  // The cast to unsigned char comes first because std::toupper is undefined for a negative char.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  {
    // The connection is held for this block only, so it is free again when active_set.get reads
    // the set.
    auto conn = state_->preset_db->lock();
    conn->execute(
        "UPDATE active_set_slots SET extruder_preset_id = ?1, filament_preset_id = "
        "'not-a-uuid' WHERE slot_idx = 0",
        upper);
    conn->execute("UPDATE active_set_spools SET filament_preset_id = '' WHERE spool_idx = 0");
  }
  auto set = ok("active_set.get");
  ASSERT_EQ(set["slots"].size(), 1u) << set;
  // The id was stored in capitals and braces and comes back in the plain lower-case form, so
  // callers can compare ids as text.
  EXPECT_EQ(set["slots"][0]["extruder_preset_id"], testing::kExtruderQidi);
  EXPECT_TRUE(set["slots"][0]["filament_preset_id"].is_null()) << set;
  ASSERT_EQ(set["spools"].size(), 1u) << set;
  EXPECT_TRUE(set["spools"][0]["filament_preset_id"].is_null()) << set;

  ASSERT_TRUE(store().activate_preset(record::PresetKind::Process,
                                      *record::Uuid::parse(testing::kProcessQidi)));
  // The lock is a temporary that ends with this statement, before the call below.
  state_->preset_db->lock()->execute_batch(
      "UPDATE active_set SET process_preset_id = 'not-a-uuid' WHERE id = 1");
  // One damaged process id fails the whole answer, slots and spools included, where a damaged slot
  // or spool id only turns its own member into null.
  EXPECT_EQ(outcome(call("active_set.get")),
            "-32603 uuid error: invalid character: found `n` at 1");
}

// A copy is a new preset that inherits from a shipped filament. Copying the copy gives the same
// parent again, so repeated recolouring does not build a growing chain. The colour is put in
// capitals once and reads the same in the answer, the display name and the stored value: #a0b1c2
// becomes #A0B1C2.
TEST_F(ActiveSetArm, ColourCopiesOfASpoolFilament) {
  auto made = ok("active_set.clone_spool_color",
                 json{{"filament_preset_id", testing::kFilamentQidi}, {"color", "#a0b1c2"}});
  EXPECT_EQ(made["color"], "#A0B1C2");
  EXPECT_EQ(made["preset"]["display_name"], "Vantrel PLA @Qidi X-Max 4 (#A0B1C2)");
  EXPECT_EQ(made["preset"]["inherits_id"], testing::kFilamentQidi);  // a shipped source: a child
  EXPECT_EQ(made["preset"]["values"]["filament_color_hex"], "#A0B1C2");
  // The copy is announced as a new preset only; no SpoolBindingChanged goes with it.
  EXPECT_EQ(preset_events(), std::vector<std::string>{"PresetCreated"});

  // A user source: a sibling with the same parent.
  auto again = ok("active_set.clone_spool_color",
                  json{{"filament_preset_id", made["preset"]["id"]}, {"color", "#000000"}});
  EXPECT_EQ(again["preset"]["inherits_id"], testing::kFilamentQidi);

  // A colour needs the # and six digits: "000000" lacks the first and "#00000" has five digits.
  // The last case names a preset that exists but is a process, so the source's kind is checked as
  // well as its id.
  struct Case {
    json params;
    std::string outcome;
  } cases[] = {
      {json{{"color", "#000000"}}, "-32603 internal: missing filament_preset_id"},
      {json{{"filament_preset_id", testing::kFilamentQidi}, {"color", "000000"}},
       "-32603 internal: color must be #RRGGBB"},
      {json{{"filament_preset_id", testing::kFilamentQidi}, {"color", "#00000"}},
       "-32603 internal: color must be #RRGGBB"},
      {json{{"filament_preset_id", testing::kProcessQidi}, {"color", "#000000"}},
       "-32603 internal: spool must reference an available filament preset"},
  };
  for (const auto& c : cases) {
    // The parameters are printed because two cases expect the same text and could not be told
    // apart by it.
    EXPECT_EQ(outcome(call("active_set.clone_spool_color", c.params)), c.outcome) << c.params;
  }

  // Not one of the methods refused while a bundle operation holds the apply lock: the copy is
  // made (an apply that rewrites the presets holds it off in the store instead).
  const auto before = store().list_presets({}).size();
  // A name in held_by is what marks the lock as held; no bundle operation has to run for it.
  state_->preset_db->lock()->execute_batch(
      "UPDATE apply_lock SET held_by = 'bundle.apply_update' WHERE id = 1");
  EXPECT_EQ(
      outcome(call("active_set.clone_spool_color",
                   json{{"filament_preset_id", testing::kFilamentQidi}, {"color", "#111111"}})),
      "ok");
  // The count shows that a preset was really stored, not just that the call answered ok.
  EXPECT_EQ(store().list_presets({}).size(), before + 1);
  EXPECT_TRUE(call("active_set.get"));
}

}  // namespace
}  // namespace dispatch::profiles

namespace dispatch::profiles {
namespace {

using nlohmann::json;

// The tool number comes from the saved variables, not from the slot's name: value_t3 = slot0 files
// slot0 under tool 3. slot1 has state 0 and is left out, so the result runs slot3, slot2, slot0
// for tools 0, 2 and 3. With no config settings given, each of them feeds head 0.
TEST(MachineSpoolSlots, LoadedSlotsByToolNumber) {
  const std::vector<std::string> objects = {"multi_color_controller"};
  json status = {
      {"multi_color_controller",
       {{"slots", {{"states", {{"slot0", 1}, {"slot1", 0}, {"slot2", 1}, {"slot3", 1}}}}}}},
      {"save_variables",
       {{"variables", {{"value_t3", "slot0"}, {"value_t0", "slot3"}, {"value_t2", "slot2"}}}}}};
  auto slots = active_set::machine_spool_slots(objects, std::nullopt, status);
  ASSERT_TRUE(slots) << slots.error();
  EXPECT_EQ(*slots, (std::vector<active_set::MachineSpoolSlot>{
                        {"slot3", 0, 0}, {"slot2", 2, 0}, {"slot0", 3, 0}}));
  // A loaded slot no tool prints from cannot be filed.
  status["save_variables"]["variables"].erase("value_t2");
  // The text says that the machine did not tell which tool answers for slot2. One such slot fails
  // the whole reading; the two slots that could be filed are not returned.
  EXPECT_EQ(active_set::machine_spool_slots(objects, std::nullopt, status).error(),
            "машина не сказала, какой инструмент отвечает за slot2");
  // The text says that the machine has no feeding system we know: an object list with just a
  // toolhead is a failure, not an empty list of slots.
  EXPECT_EQ(active_set::machine_spool_slots({"toolhead"}, std::nullopt, json::object()).error(),
            "у машины нет системы подачи, которую мы знаем");
}

}  // namespace
}  // namespace dispatch::profiles

namespace dispatch::profiles {
namespace {

using nlohmann::json;
using testing::outcome;

class ActiveSetWriters : public testing::ProfileFamiliesTest {};

TEST_F(ActiveSetWriters, SpoolsHeadsAndTheSingleHeadMode) {
  // The set holds only spool 0 here, and writing spool 2 is still accepted. No head is given, so
  // it lands on head 0, and the origin "manual" is stored as "user".
  EXPECT_EQ(ok("active_set.set_spool", json{{"spool_idx", 2}, {"binding_origin", "manual"}}),
            (json{{"op", "set_spool"}, {"spool_idx", 2}}));
  auto spools = ok("active_set.get")["spools"];
  EXPECT_EQ(spools.back()["spool_idx"], 2);
  EXPECT_EQ(spools.back()["head_idx"], 0);
  EXPECT_EQ(spools.back()["binding_origin"], "user");
  // Heads count from 0, so with one head, head 1 is already out of range.
  EXPECT_EQ(outcome(call("active_set.set_spool", json{{"spool_idx", 2}, {"head_idx", 1}})),
            "-32030 spool 2 references head_idx 1 which does not exist");
  EXPECT_EQ(outcome(call("active_set.set_spool",
                         json{{"spool_idx", 2}, {"filament_preset_id", testing::kProcessQidi}})),
            "-32603 internal: spool must reference an available filament preset");
  EXPECT_EQ(outcome(call("active_set.set_spool", json{{"spool_idx", 2}, {"machine_slot", 4}})),
            "-32603 internal: machine_slot must be a string or null");
  // Four calls, one event: the three refused ones announce nothing.
  EXPECT_EQ(preset_events(), std::vector<std::string>{"SpoolBindingChanged"});

  // One step past either end of the range 1..16; the refused number is repeated in the text.
  for (json n : {json(17), json(0)}) {
    EXPECT_EQ(outcome(call("active_set.set_spool_count", json{{"count", n}})),
              "-32029 unsupported spool_count " + n.dump() + "; allowed: 1..16");
  }
  // The second head has to exist before a spool or the single-head mode can name head 1.
  EXPECT_EQ(ok("active_set.set_extruder_count", json{{"count", 2}})["count"], 2);
  ok("active_set.set_spool", json{{"spool_idx", 1}, {"head_idx", 1}});
  // Drops the events of the setup, so that the next reading holds those of set_print_head alone.
  preset_events();
  ok("active_set.set_print_head", json{{"head", 1}});
  // Choosing the head that is already chosen succeeds but sends no second event.
  ok("active_set.set_print_head", json{{"head", 1}});
  EXPECT_EQ(ok("active_set.get")["print_head"], 1);
  std::vector<json> events;
  EXPECT_EQ(preset_events(&events), std::vector<std::string>{"PrintHeadChanged"});
  // A negative, a fractional and a text value share one message, while an absent head has its own
  // below: null is a real value here, so leaving the member out cannot stand for it.
  for (json bad : {json(-1), json(1.5), json("1")}) {
    EXPECT_EQ(outcome(call("active_set.set_print_head", json{{"head", bad}})),
              "-32603 internal: head must be a head number or null");
  }
  EXPECT_EQ(outcome(call("active_set.set_print_head", json::object())),
            "-32603 internal: missing head");

  // One head again: the single-head mode goes with the second head.
  ok("active_set.set_extruder_count", json{{"count", 1}});
  events.clear();
  // The count change comes first and the cleared mode second, and each event carries the value it
  // replaced: 2 heads, print head 1.
  EXPECT_EQ(preset_events(&events),
            (std::vector<std::string>{"ExtruderCountChanged", "PrintHeadChanged"}));
  EXPECT_EQ(events[0]["prev_count"], 2);
  EXPECT_TRUE(events[1]["head"].is_null());
  EXPECT_EQ(events[1]["prev"], 1);
  // Setting the same count again still sends its event, unlike set_print_head. The mode is already
  // null, so no PrintHeadChanged follows.
  ok("active_set.set_extruder_count", json{{"count", 1}});
  EXPECT_EQ(preset_events(), std::vector<std::string>{"ExtruderCountChanged"});

  // Switched off last, since the steps above need two heads. The switch is looked at during the
  // call, so it takes effect without rebuilding the state.
  state_->idex_dual_extruder_enabled = false;
  EXPECT_EQ(outcome(call("active_set.set_extruder_count", json{{"count", 2}})),
            "-32025 feature disabled: idex_dual_extruder");
}

TEST_F(ActiveSetWriters, SyncFromTheFilamentSystemKeepsUserBindings) {
  // The 7 among the objects does not fail the call, while a value that is no array is refused at
  // the end of the test as missing objects.
  const json params = {
      {"objects", json::array({"multi_color_controller", 7})},
      {"status",
       {{"multi_color_controller", {{"slots", {{"states", {{"slot0", 1}, {"slot3", 1}}}}}}},
        {"save_variables", {{"variables", {{"value_t0", "slot0"}, {"value_t3", "slot3"}}}}}}}};
  ok("active_set.set_spool_count", json{{"count", 2}});
  preset_events();
  // Tools 0 and 3 are written to spools 0 and 3, so the two spools set above grow to four. Spools
  // 1 and 2 only fill the gap: they count neither as written nor as skipped and send no event.
  EXPECT_EQ(ok("active_set.sync_spools_from_machine", params),
            (json{{"op", "sync_spools_from_machine"}, {"written", 2}, {"skipped", 0}}));
  auto set = ok("active_set.get");
  EXPECT_EQ(set["spools"].size(), 4u);
  EXPECT_EQ(set["spools"][3]["machine_slot"], "slot3");
  EXPECT_EQ(set["spools"][3]["binding_origin"], "auto_from_machine");
  EXPECT_EQ(preset_events(), std::vector<std::string>(2, "SpoolBindingChanged"));

  // A null machine_slot is a binding too. The call makes spool 0 the user's, so the next sync
  // skips it and the null stays, while spool 3, still bound by the machine, is written again.
  ok("active_set.set_spool", json{{"spool_idx", 0}, {"machine_slot", nullptr}});
  EXPECT_EQ(ok("active_set.sync_spools_from_machine", params),
            (json{{"op", "sync_spools_from_machine"}, {"written", 1}, {"skipped", 1}}));
  EXPECT_TRUE(ok("active_set.get")["spools"][0]["machine_slot"].is_null());
  EXPECT_EQ(outcome(call("active_set.sync_spools_from_machine", json{{"objects", "x"}})),
            "-32603 internal: missing objects");
}

}  // namespace
}  // namespace dispatch::profiles
