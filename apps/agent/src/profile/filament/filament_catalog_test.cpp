/*
 * Checks the catalog from the bundled text down to the stored row. The seed file tests need no
 * database: they pin the shipped rows and the exact wording of reading errors. The store tests run
 * on the fixture's connection and cover seeding, reseeding, refused writes and a damaged column.
 * Several compare whole messages, so a change of wording in the reader or the physics checks shows
 * up here.
 */
#include "profile/filament/filament_catalog.hpp"

#include <gtest/gtest.h>

#include "core/db_testing.hpp"
#include "profile/embedded.hpp"
#include "profile/filament/filament_catalog_seed.hpp"
#include "profile/filament/filament_catalog_user.hpp"
#include "profile/filament/material_physics.hpp"

namespace {

namespace fc = profile::filament;
using nlohmann::json;

TEST(FilamentCatalogSeedFile, ShippedTextReadsIntoNinePlausibleRows) {
  const auto seed = fc::read_seed_file(profile::embedded::filament_catalog_seed);
  ASSERT_TRUE(seed) << seed.error();
  std::vector<std::string> keys;
  for (const auto& row : seed->filaments) keys.push_back(row.key);
  // Keys are compared in document order, which is also the order of seeding; the test of a failing
  // entry relies on generic.abs being fourth.
  EXPECT_EQ(keys, (std::vector<std::string>{"rec.relax.petg", "generic.pla", "generic.petg",
                                            "generic.abs", "generic.asa", "generic.pa6",
                                            "generic.peek", "generic.pps", "fiberlogy.bvoh"}));
  // The first row has no colour and the last has both colour fields, so absent and present
  // optional members are both covered.
  const auto& first = seed->filaments.front();
  EXPECT_EQ(first.color, std::nullopt);
  EXPECT_EQ(first.color_hex, std::nullopt);
  const auto& bvoh = seed->filaments.back();
  EXPECT_EQ(bvoh.name, "BVOH \u2014 soluble support");
  EXPECT_EQ(bvoh.color, "Natural");
  EXPECT_EQ(bvoh.color_hex, "#EAF7FF");
  EXPECT_TRUE(bvoh.description->starts_with("Fiberlogy BVOH water-soluble support."));

  // Index 1 is generic.pla by the key list checked above.
  const auto& pla = seed->filaments[1];
  const auto physics = profile::filament::read_material_physics(pla.extra["physics"]).value();
  EXPECT_EQ(physics.basic,
            (profile::filament::MaterialPhysicsBasic{1240, 60, 175, 230, std::nullopt}));
  EXPECT_EQ(physics.manufacturer_recommendations->t_print_c, (profile::filament::Range{195, 215}));
  EXPECT_EQ(physics.thermal->d_hm_j_kg, 45000);

  for (const auto& row : seed->filaments) {
    auto problems = profile::filament::physics_problems(row.extra["physics"]);
    // Missing blocks are dropped because upsert_system tolerates them too; whatever is left would
    // stop the seed at that row.
    std::erase_if(problems, [](const std::string& p) { return p.ends_with(": missing"); });
    EXPECT_TRUE(problems.empty()) << row.key << ": " << json(problems).dump();
  }
}

TEST(FilamentCatalogSeedFile, ReadingRules) {
  // Columns count from 1 and point at where the fault became known. A missing field is noticed at
  // the closing brace of its row, column 49 in the first case; a duplicate at the end of the
  // repeated key, column 30 in the third.
  const std::vector<std::pair<std::string, std::string>> failures = {
      {R"({"filaments":[{"key":"k","vendor":"v","name":"n"}]})",
       "missing field `material` at line 1 column 49"},
      {R"({"filaments":[{"key":"k","name":"n"}]})", "missing field `vendor` at line 1 column 36"},
      {R"({"filaments":[{"key":"k","key":"k","vendor":"v","name":"n","material":"m"}]})",
       "duplicate field `key` at line 1 column 30"},
      {R"({"filaments":[["a","b","c"]]})",
       "invalid length 3, expected struct SeedRow with 9 elements at line 1 column 27"},
      {R"({"filaments":[{"key":"k","vendor":"v","name":"n","material":"m","color":5}]})",
       "invalid type: integer `5`, expected a string at line 1 column 73"},
      {R"({"other":1})", "missing field `filaments` at line 1 column 11"},
      {R"([])", "invalid length 0, expected struct SeedFile with 1 element at line 1 column 2"},
      {R"({"filaments":[],"filaments":[]})", "duplicate field `filaments` at line 1 column 27"},
  };
  for (const auto& [text, message] : failures) {
    const auto r = fc::read_seed_file(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), message);
  }
  // One text covers what the reader lets through: unknown members at both levels, a row given as
  // an array of only four values, and a repeated key inside an ignored value.
  const auto ok = fc::read_seed_file(
      R"({"x":{"a":[1]},"filaments":[["a","b","c","d"],)"
      R"({"key":"k","vendor":"v","name":"n","material":"m","notes":1,"extra":null,)"
      R"("more":{"key":1,"key":2}}]})");
  ASSERT_TRUE(ok) << ok.error();
  ASSERT_EQ(ok->filaments.size(), 2u);
  // An absent extra becomes an empty object, while the explicit null of the second row stays null.
  EXPECT_EQ(ok->filaments[0].extra, json::object());
  EXPECT_EQ(ok->filaments[0].color, std::nullopt);
  EXPECT_TRUE(ok->filaments[1].extra.is_null());
  EXPECT_TRUE(fc::read_seed_file(R"({"filaments":[]})")->filaments.empty());
}

// Supplies a minimal entry for the store tests, on top of the database fixture.
class FilamentCatalogStore : public db::testing::DbTest {
 protected:
  // The source is left at its default, System, so tests of user entries must set it themselves. A
  // null physics still leaves the physics key present in extra.
  fc::FilamentCatalogEntry entry(std::string key, json physics) {
    fc::FilamentCatalogEntry e;
    e.key = std::move(key);
    e.vendor = "V";
    e.name = "N";
    e.material = "PLA";
    e.extra = json{{"physics", std::move(physics)}};
    e.created_at = e.updated_at = "2026-01-01T00:00:00Z";
    return e;
  }
};

TEST_F(FilamentCatalogStore, SeedWritesNineSystemRowsAtRevisionOne) {
  EXPECT_EQ(fc::seed_bundled(conn_), 9);
  const auto count = conn_
                         .prepare(
                             "SELECT COUNT(*) FROM filament_catalog WHERE source = "
                             "'system' AND revision = 1 AND deleted_at IS NULL")
                         .query_row([](const db::Row& r) { return r.i64(0); });
  EXPECT_EQ(count, 9);
  const auto petg = fc::get(conn_, "generic.petg");
  ASSERT_TRUE(petg);
  // A float written 2.0 stays a float.
  EXPECT_TRUE(petg->extra["physics"]["filament"]["e_filament_gpa"].is_number_float());
  const auto json_form = fc::to_json(*petg);
  // One member for each of the 14 fields of the record shape: empty optional members appear as
  // null instead of being left out.
  EXPECT_EQ(json_form.size(), 14u);
  EXPECT_TRUE(json_form["deleted_at"].is_null());
  EXPECT_TRUE(json_form["color"].is_null());
  EXPECT_EQ(json_form["source"], "system");

  // A later start keeps a higher stored revision and the first created_at.
  conn_.execute(
      "UPDATE filament_catalog SET revision = 5, created_at = 'then' WHERE key = "
      "'generic.pla'");
  // Existing rows count as written too, so a second run again returns 9. The seed carries revision
  // 1, and the larger of 5 and 1 is kept.
  EXPECT_EQ(fc::seed_bundled(conn_), 9);
  const auto pla = fc::get(conn_, "generic.pla");
  EXPECT_EQ(pla->revision, 5u);
  EXPECT_EQ(pla->created_at, "then");
}

TEST_F(FilamentCatalogStore, UpsertSystemRefusesUserEntriesAndImplausiblePhysics) {
  auto user = entry("u", nullptr);
  user.source = fc::FilamentCatalogSource::User;
  try {
    fc::upsert_system(conn_, user);
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "upsert_system requires source=System, got User");
  }
  // Two faults at once: density 10 is below 500, and tg 60 is not below tm 50. The blocks this
  // physics leaves out must not show up in the message.
  const json bad = json::parse(R"({"basic":{"density_kg_m3":10,"tg_c":60,"tm_c":50,
      "t_decomp_onset_c":230}})");
  try {
    fc::upsert_system(conn_, entry("bad", bad));
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(),
                 "basic.density_kg_m3: 10 outside [500, 3000]; basic: expected tg < tm <= "
                 "t_decomp, got 60 / 50 / 230");
  }
  // The check comes before the write, so the refused entry leaves no row, while an entry with null
  // physics is stored.
  EXPECT_FALSE(fc::get(conn_, "bad"));
  fc::upsert_system(conn_, entry("no-physics", nullptr));
  EXPECT_TRUE(fc::get(conn_, "no-physics"));
}

TEST_F(FilamentCatalogStore, UpsertUserNamesTheRefusedSourceCapitalised) {
  auto system = entry("s", nullptr);
  // Refused for the entry's own source, before any row of that key exists.
  auto refused = fc::upsert_user(conn_, system);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "upsert_user requires source=User, got System");
  // A user entry may not take over a system key either.
  fc::upsert_system(conn_, system);
  // Now the entry itself is a user entry, and the refusal comes from the stored system row; the
  // message is the same in both cases.
  auto user = entry("s", nullptr);
  user.source = fc::FilamentCatalogSource::User;
  refused = fc::upsert_user(conn_, user);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "upsert_user requires source=User, got System");
}

TEST_F(FilamentCatalogStore, SeedStopsAtTheFirstFailingEntryKeepingTheEarlierOnes) {
  // A trigger stands in for a store that refuses the fourth entry.
  conn_.execute_batch(
      "CREATE TRIGGER refuse_abs BEFORE INSERT ON filament_catalog WHEN NEW.key = 'generic.abs' "
      "BEGIN SELECT RAISE(ABORT, 'abs refused'); END;");
  // RAISE(ABORT) undoes only the failing statement and leaves the enclosing transaction open, so
  // the seed can still release its savepoint with the earlier rows in it.
  try {
    fc::seed_bundled(conn_);
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "abs refused");
  }
  const auto count =
      conn_.prepare("SELECT COUNT(*) FROM filament_catalog").query_row([](const db::Row& r) {
        return r.i64(0);
      });
  // The three rows before generic.abs: rec.relax.petg, generic.pla and generic.petg.
  EXPECT_EQ(count, 3);
}

TEST_F(FilamentCatalogStore, RowMappingFailsOnAColumnError) {
  fc::seed_bundled(conn_);
  // The text is damaged directly in the table, since a write through the catalog starts from a
  // parsed JSON value. The read must then throw and not return an entry with an empty extra.
  conn_.execute("UPDATE filament_catalog SET extra_json = 'nope' WHERE key = 'generic.pla'");
  EXPECT_THROW(fc::get(conn_, "generic.pla"), db::SqliteError);
}

}  // namespace
