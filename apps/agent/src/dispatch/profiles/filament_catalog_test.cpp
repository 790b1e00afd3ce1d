/*
 * Drives the filament catalog methods through the dispatcher and compares whole outcome texts, so
 * a changed code or wording fails as well as a changed result. The cases cover reading and its
 * refusals, linking with the bundle lock held, and physics that fork a shipped entry. After a
 * write the tests read the store or the catalog again instead of trusting the answer alone.
 */
#include "dispatch/profiles/filament_catalog.hpp"

#include "dispatch/profile_families_testing.hpp"

namespace dispatch::profiles {
namespace {

using nlohmann::json;
using testing::outcome;

class FilamentCatalogArm : public testing::ProfileFamiliesTest {
 protected:
  // Derives a user copy of a shipped filament, since a shipped preset cannot be linked. It goes
  // straight to the store and not through a call, so it adds nothing to the events the link test
  // compares.
  std::string user_filament() {
    auto id = store().derive_preset(*record::Uuid::parse(testing::kFilamentQidi),
                                    record::PresetKind::Filament, "My PLA");
    EXPECT_TRUE(id);
    return id->to_string();
  }
};

TEST_F(FilamentCatalogArm, ReadersAndTheirRefusals) {
  auto all = ok("filament_catalog.list");
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(ok("filament_catalog.get", json{{"key", "generic.pla"}})["source"], "system");
  // Each row is a call and its full refusal. Among them, a key of the wrong kind, an absent key
  // and an unknown key give three different texts.
  struct Case {
    const char* method;
    json params;
    std::string outcome;
  } cases[] = {
      {"filament_catalog.get", json{{"key", 7}}, "-32602 invalid params: key must be a string"},
      {"filament_catalog.get", json::object(), "-32602 invalid params: missing key"},
      {"filament_catalog.get", json{{"key", "nope"}},
       "-33001 not found: filament catalog entry nope"},
      {"filament_catalog.link_preset", json{{"preset_id", "zz"}, {"key", "generic.pla"}},
       "-32602 invalid params: preset_id: UUID parsing failed: invalid character: found `z` at 1"},
      {"filament_catalog.unlink_preset", json::object(),
       "-32602 invalid params: missing preset_id"},
      {"filament_catalog.drop", json::object(),
       "-32603 internal: unknown method: filament_catalog.drop"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(call(c.method, c.params)), c.outcome) << c.method;

  // One value for each way to be refused or kept: blank text and a number give nothing, while text
  // with outer blanks is returned untrimmed.
  record::SettingValues values{{"filament_vendor", record::SettingValue("  ")},
                               {"filament_type", record::SettingValue(" PLA ")},
                               {"filament_density", record::SettingValue(1.2)}};
  EXPECT_FALSE(filament_catalog::preset_text_value(values, "filament_vendor"));
  EXPECT_EQ(filament_catalog::preset_text_value(values, "filament_type"), " PLA ");
  EXPECT_FALSE(filament_catalog::preset_text_value(values, "filament_density"));
}

TEST_F(FilamentCatalogArm, LinkAndUnlinkAreServedWhileABundleOperationHoldsTheLock) {
  const auto id = user_filament();
  auto linked = ok("filament_catalog.link_preset", json{{"preset_id", id}, {"key", "generic.pla"}});
  EXPECT_EQ(linked["entry"]["key"], "generic.pla");
  // Read back from the store, to show that the link was saved and not only echoed.
  EXPECT_EQ(store().get(*record::Uuid::parse(id))->filament_catalog_key, "generic.pla");
  EXPECT_EQ(preset_events(), std::vector<std::string>{"PresetUpdated"});
  // A shipped preset is refused even though the catalog key is a valid one.
  EXPECT_EQ(outcome(call("filament_catalog.link_preset",
                         json{{"preset_id", testing::kFilamentQidi}, {"key", "generic.pla"}})),
            "-32001 invalid scope for operation: cannot link system preset " +
                std::string(testing::kFilamentQidi) + "; derive a user copy first");

  // Not refused while a bundle operation holds the apply lock (an apply that rewrites the
  // presets holds the write off in the store instead).
  state_->preset_db->lock()->execute_batch(
      "UPDATE apply_lock SET held_by = 'bundle.apply_update' WHERE id = 1");
  // Linking a linked preset again replaces its key; no unlink is needed in between.
  EXPECT_EQ(ok("filament_catalog.link_preset",
               json{{"preset_id", id}, {"key", "generic.petg"}})["entry"]["key"],
            "generic.petg");
  EXPECT_EQ(store().get(*record::Uuid::parse(id))->filament_catalog_key, "generic.petg");
  EXPECT_FALSE(ok("filament_catalog.list").empty());

  // The lock row is still held here, so the unlink is shown to go through under it as well.
  EXPECT_TRUE(ok("filament_catalog.unlink_preset", json{{"preset_id", id}})["key"].is_null());
  EXPECT_FALSE(store().get(*record::Uuid::parse(id))->filament_catalog_key);
}

TEST_F(FilamentCatalogArm, PhysicsForkAShippedEntryAndBadPhysicsStoreNothing) {
  // Kept whole, to be compared with the shipped entry after the fork.
  const auto shipped = ok("filament_catalog.get", json{{"key", "generic.pla"}});
  json physics = shipped["extra"]["physics"];
  ASSERT_TRUE(physics.is_object());

  json bad = physics;
  bad["basic"]["tg_c"] = 500;  // above the melting point
  auto refused =
      call("filament_catalog.update_physics", json{{"key", "generic.pla"}, {"physics", bad}});
  // One changed number breaks two rules. The glass transition of 500 is not below the melting
  // point of 175, and the lowest print temperature of 195 is below 500 + 30 = 530. Both problems
  // come back in one text, joined with "; ".
  EXPECT_EQ(outcome(refused),
            "-32602 invalid params: basic: expected tg < tm <= t_decomp, got 500 / 175 / 230; "
            "manufacturer_recommendations.t_print_c: min 195 below tg + 30 = 530");
  // The reader's own text, with no field path in front of it.
  json no_density = physics;
  no_density["basic"].erase("density_kg_m3");
  json negative_version = physics;
  negative_version["schema_version"] = -1;
  json short_pair = physics;
  short_pair["manufacturer_recommendations"]["t_print_c"] = json::array({230});
  // Physics that cannot be read at all, which fail before the range checks: absent, of the wrong
  // kind, short of a field, with a negative version, and with one number where a pair is due.
  const std::pair<json, std::string> unreadable[] = {
      {json{{"key", "generic.pla"}}, "invalid type: null, expected struct MaterialPhysics"},
      {json{{"key", "generic.pla"}, {"physics", "hot"}},
       "invalid type: string \"hot\", expected struct MaterialPhysics"},
      {json{{"key", "generic.pla"}, {"physics", no_density}}, "missing field `density_kg_m3`"},
      {json{{"key", "generic.pla"}, {"physics", negative_version}},
       "invalid value: integer `-1`, expected u32"},
      {json{{"key", "generic.pla"}, {"physics", short_pair}},
       "invalid length 1, expected an array of length 2"},
  };
  for (const auto& [params, text] : unreadable) {
    EXPECT_EQ(outcome(call("filament_catalog.update_physics", params)),
              "-32602 invalid params: physics: " + text)
        << params;
  }
  // None of the refused calls may have forked the entry, so its user key must still be unknown.
  EXPECT_EQ(outcome(call("filament_catalog.get", json{{"key", "user.generic.pla"}})),
            "-33001 not found: filament catalog entry user.generic.pla");

  physics["basic"]["density_kg_m3"] = 1250;
  const auto id = user_filament();
  // The vendor is set on the preset beforehand so that the fork has a text to take over.
  ASSERT_TRUE(store().set_value(*record::Uuid::parse(id), "filament_vendor",
                                record::SettingValue("Acme"), profile::store::WriteCaller::User,
                                {}));
  auto updated = ok("filament_catalog.update_physics",
                    json{{"key", "generic.pla"}, {"physics", physics}, {"preset_id", id}});
  EXPECT_EQ(updated["physics_provenance"], "user");
  // The call named the shipped key, but the answer holds the fork, under the same key with "user."
  // in front.
  EXPECT_EQ(updated["entry"]["key"], "user.generic.pla");
  EXPECT_EQ(updated["entry"]["source"], "user");
  EXPECT_EQ(updated["entry"]["vendor"], "Acme");
  EXPECT_EQ(updated["physics"]["basic"]["density_kg_m3"], 1250.0);
  // The shipped entry is as shipped; a second change updates the user entry.
  EXPECT_EQ(ok("filament_catalog.get", json{{"key", "generic.pla"}}), shipped);
  // This time the user key is named and no preset is given. The revision goes up by one, and the
  // vendor must stay "Acme" although the call brings no text for it.
  physics["basic"]["density_kg_m3"] = 1240;
  auto again = ok("filament_catalog.update_physics",
                  json{{"key", "user.generic.pla"}, {"physics", physics}});
  EXPECT_EQ(again["entry"]["revision"], updated["entry"]["revision"].get<int>() + 1);
  EXPECT_EQ(again["entry"]["vendor"], "Acme");
}

}  // namespace
}  // namespace dispatch::profiles
