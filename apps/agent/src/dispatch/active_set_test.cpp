/*
 * Drives the active_set calls through the router over a real preset store and checks answers,
 * stored state and sent events together. One test covers binding a slot with absent, given and
 * null ids; the other covers coloured copies of shipped and user filaments. Each ends with refused
 * calls whose full error text is compared, so a change of wording in the handlers fails here.
 */
#include "dispatch/profile_arms_test_fixture.hpp"

namespace dispatch {
namespace {

using nlohmann::json;
using testing::outcome;

class ActiveSetArm : public testing::ProfileArmsTest {};

TEST_F(ActiveSetArm, SlotBindingKeepsWhatIsNotGiven) {
  // Both ids are set first so that the next call, which names only the filament, has an extruder
  // to keep.
  ok("active_set.set_slot", json{{"slot_idx", 0},
                                 {"extruder_preset_id", testing::kExtruderQidi},
                                 {"filament_preset_id", testing::kFilamentQidi}});
  // Only the filament given: the extruder stays.
  EXPECT_EQ(ok("active_set.set_slot",
               json{{"slot_idx", 0}, {"filament_preset_id", testing::kFilamentRx517}}),
            (json{{"op", "set_slot"}, {"slot_idx", 0}}));
  auto set = ok("active_set.get");
  ASSERT_FALSE(set["slots"].empty());
  EXPECT_EQ(set["slots"][0]["extruder_preset_id"], testing::kExtruderQidi);
  EXPECT_EQ(set["slots"][0]["filament_preset_id"], testing::kFilamentRx517);
  // The head's only spool follows the slot.
  EXPECT_EQ(set["spools"][0]["filament_preset_id"], testing::kFilamentRx517);
  EXPECT_TRUE(set["print_head"].is_null());

  // An explicit null clears the extruder, where leaving the key out in the call before kept it.
  ok("active_set.set_slot", json{{"slot_idx", 0}, {"extruder_preset_id", nullptr}});
  EXPECT_TRUE(ok("active_set.get")["slots"][0]["extruder_preset_id"].is_null());
  std::vector<json> events;
  // One event for each of the three successful bindings. The list is read before the refused calls
  // below.
  EXPECT_EQ(preset_events(&events), std::vector<std::string>(3, "SlotBindingChanged"));
  // The third call named only the extruder, yet its event still carries the filament: the merged
  // binding is what gets sent.
  EXPECT_EQ(events[2]["filament_preset_id"], testing::kFilamentRx517);

  // The index cases sit just outside the range: -1 is below zero and 4294967296 is one more than
  // 32 bits can hold. The id cases are a value of the wrong JSON type and a string that does not
  // parse.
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
  // An unknown name within the family gets the internal code -32603 here, not a separate not-found
  // code.
  EXPECT_EQ(outcome(call("active_set.reset")), "-32603 internal: unknown method: active_set.reset");
}

TEST_F(ActiveSetArm, ColourCopiesOfASpoolFilament) {
  auto made = ok("active_set.clone_spool_color",
                 json{{"filament_preset_id", testing::kFilamentQidi}, {"color", "#a0b1c2"}});
  // Sent in lower case; the answer, the preset's name and the stored value must all agree on the
  // upper-case form.
  EXPECT_EQ(made["color"], "#A0B1C2");
  EXPECT_EQ(made["preset"]["display_name"], "Vantrel PLA @Qidi X-Max 4 (#A0B1C2)");
  EXPECT_EQ(made["preset"]["inherits_id"], testing::kFilamentQidi);  // a shipped source: a child
  EXPECT_EQ(made["preset"]["values"]["filament_color_hex"], "#A0B1C2");
  EXPECT_EQ(preset_events(), std::vector<std::string>{"PresetCreated"});

  // A user source: a sibling with the same parent.
  auto again = ok("active_set.clone_spool_color",
                  json{{"filament_preset_id", made["preset"]["id"]}, {"color", "#000000"}});
  EXPECT_EQ(again["preset"]["inherits_id"], testing::kFilamentQidi);

  // The cases follow the order of the checks: no source id, a colour without '#', a colour one
  // digit short, and last a valid colour with a process preset as its source, which only the kind
  // check can refuse.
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
    EXPECT_EQ(outcome(call("active_set.clone_spool_color", c.params)), c.outcome) << c.params;
  }

  // A copy made during a bundle apply's folder swap would be lost: refused, nothing written.
  const auto before = store().list_presets({}).size();
  // The lock is taken by writing its row directly, which stands for a bundle update in progress
  // without running one.
  state_->preset_db->lock()->execute_batch(
      "UPDATE apply_lock SET held_by = 'bundle.apply_update' WHERE id = 1");
  EXPECT_EQ(
      outcome(call("active_set.clone_spool_color",
                   json{{"filament_preset_id", testing::kFilamentQidi}, {"color", "#111111"}})),
      "-32004 busy: another bundle operation is in progress");
  // An equal count shows that the refusal came before any preset was added.
  EXPECT_EQ(store().list_presets({}).size(), before);
  // Reading the set still works while the lock is held; only the writing call was refused.
  EXPECT_TRUE(call("active_set.get"));
}

}  // namespace
}  // namespace dispatch
