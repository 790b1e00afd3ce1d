#include "profile/filament/catalog_row.hpp"

#include <gtest/gtest.h>

#include "core/db_testing.hpp"
#include "profile/filament/catalog_physics.hpp"
#include "profile/filament/filament_catalog.hpp"

namespace {

namespace fc = profile::filament;
using nlohmann::json;
using Source = fc::FilamentCatalogSource;

fc::FilamentCatalogEntry entry(Source source, std::string name, std::uint32_t revision,
                               std::optional<std::string> deleted_at) {
  return fc::FilamentCatalogEntry{
      .key = "k",
      .source = source,
      .vendor = "V",
      .name = std::move(name),
      .material = "PLA",
      .color = std::nullopt,
      .color_hex = std::nullopt,
      .description = std::nullopt,
      .image_url = std::nullopt,
      .extra = json::object(),
      .revision = revision,
      .created_at = "created-" + std::to_string(revision),
      .updated_at = "updated-" + std::to_string(revision),
      .deleted_at = std::move(deleted_at),
  };
}

class CatalogRow : public db::testing::DbTest {};

// The one write serves shipped and user entries: which row a second write of the same key may
// change, and what it keeps of the first.
TEST_F(CatalogRow, SecondWriteOfAKeyByTheSourcesOfBoth) {
  struct Case {
    Source first;
    Source second;
    std::optional<std::string> second_deleted_at;
    // Expected after both.
    std::string name;
    Source source;
    std::optional<std::string> deleted_at;
  };
  const Case cases[] = {
      // A shipped update keeps the source and creation of the row, and says whether it is gone.
      {Source::System, Source::System, "gone", "second", Source::System, "gone"},
      {Source::User, Source::System, std::nullopt, "second", Source::User, std::nullopt},
      // A user write never changes a shipped row...
      {Source::System, Source::User, std::nullopt, "first", Source::System, "was-gone"},
      // ...and brings its own entry back, whatever deleted_at it carries.
      {Source::User, Source::User, "gone", "second", Source::User, std::nullopt},
  };
  for (const auto& c : cases) {
    conn_.execute("DELETE FROM filament_catalog");
    fc::write_row(conn_, entry(c.first, "first", 3, "was-gone"));
    fc::write_row(conn_, entry(c.second, "second", 2, c.second_deleted_at));
    const auto stored = fc::get(conn_, "k");
    ASSERT_TRUE(stored);
    const std::string label =
        std::string(fc::to_string(c.first)) + " then " + std::string(fc::to_string(c.second));
    EXPECT_EQ(stored->name, c.name) << label;
    EXPECT_EQ(stored->source, c.source) << label;
    EXPECT_EQ(stored->created_at, "created-3") << label;
    EXPECT_EQ(stored->revision, 3u) << label;
    const bool updated = c.name == "second";
    EXPECT_EQ(stored->updated_at, updated ? "updated-2" : "updated-3") << label;
    // A first user write is live at once, as a second one is.
    const auto first_deleted =
        c.first == Source::User ? std::nullopt : std::optional<std::string>("was-gone");
    EXPECT_EQ(stored->deleted_at, updated ? c.deleted_at : first_deleted) << label;
  }
}

// A user's physics for a shipped entry land in its user fork, in one unit: a fork that cannot be
// stored leaves no trace, and the shipped row stays as shipped.
TEST_F(CatalogRow, UserPhysicsForkAShippedEntryOrLeaveNothing) {
  db::SharedDb shared(db::open(db_path(), db::Seeders{}));
  {
    auto conn = shared.lock();
    fc::write_row(conn.get(), entry(Source::System, "shipped", 1, std::nullopt));
  }
  const json physics = {{"basic", {{"density_kg_m3", 1240}}}};
  auto forked = fc::write_user_physics(shared, "k", physics, {.vendor = "Mine", .material = {}});
  ASSERT_TRUE(forked);
  EXPECT_EQ(forked->key, "user.k");
  EXPECT_EQ(forked->source, Source::User);
  EXPECT_EQ(forked->vendor, "Mine");
  EXPECT_EQ(forked->material, "PLA");
  EXPECT_EQ(forked->revision, 1u);
  EXPECT_EQ(forked->extra, json({{"physics", physics}}));
  EXPECT_EQ(fc::get(*shared.lock(), "k")->extra, json::object());

  auto missing = fc::write_user_physics(shared, "none", physics, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, fc::PhysicsWriteError::Kind::UnknownEntry);
  EXPECT_EQ(missing.error().text, "none");

  // The fork's own key is held by a shipped row: the write is refused and nothing changes.
  {
    auto conn = shared.lock();
    conn->execute("DELETE FROM filament_catalog WHERE key = 'user.k'");
    auto held = entry(Source::System, "held", 1, std::nullopt);
    held.key = "user.k";
    fc::write_row(conn.get(), held);
  }
  auto refused = fc::write_user_physics(shared, "k", physics, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, fc::PhysicsWriteError::Kind::Refused);
  EXPECT_EQ(refused.error().text, "upsert_user requires source=User, got System");
  EXPECT_EQ(fc::get(*shared.lock(), "user.k")->name, "held");
}

}  // namespace
