/*
 * Tests bed asset import, clearing, resolution and the library view through an open store, so the
 * store's own rules are covered along with the file functions. Each test starts with three saved
 * machine presets: a parent, a child that inherits from it, and a sibling that stands alone.
 * Source files are written to a separate src folder and imported from there, after which the tests
 * compare reported paths, stored values and the files on disk. Log capture is used where the
 * outcome differs only by a warning.
 */
#include <fstream>

#include <gtest/gtest.h>

#include "base/read_file.hpp"
#include "profile/store/store_testing.hpp"

namespace {

namespace fs = std::filesystem;
using namespace profile::testing;
using record::PresetAssetKind;
using record::PresetKind;
using record::SettingValue;

const record::Uuid kParent = id("51111111-2222-4333-8444-555555555501");
const record::Uuid kChild = id("51111111-2222-4333-8444-555555555502");
const record::Uuid kSibling = id("51111111-2222-4333-8444-555555555503");

class AssetsTest : public OpenStoreTest {
 protected:
  void SetUp() override {
    // Must come first: the store_ used below is set up by the base fixture.
    OpenStoreTest::SetUp();
    auto parent = preset(kParent.to_string(), PresetKind::Machine);
    // This name is expected later, both as the source of an inherited asset and as the first in a
    // sorted preset list.
    parent.display_name = "Bench";
    auto child = preset(kChild.to_string(), PresetKind::Machine);
    child.inherits_id = kParent;
    auto sibling = preset(kSibling.to_string(), PresetKind::Machine);
    // The parent is saved before the child that refers to it.
    for (const auto& p : {parent, child, sibling}) ASSERT_TRUE(store_->save_preset(p));
  }
  fs::path source(const std::string& name, const std::string& bytes) {
    auto p = dir_.path() / "src" / name;
    fs::create_directories(p.parent_path());
    // The temporary stream closes at the end of the statement, so the bytes are on disk before the
    // path is returned. Binary mode keeps them exactly as given.
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  // Counts regular files at any depth. A missing folder counts as 0 and empty folders add nothing,
  // so a refused import may leave directories behind and still pass.
  std::size_t files_under(const record::Uuid& pid) {
    std::size_t n = 0;
    auto root = profile::assets::assets_root(presets()) / pid.to_string();
    if (!fs::exists(root)) return 0;
    for (const auto& e : fs::recursive_directory_iterator(root)) n += e.is_regular_file();
    return n;
  }

  db::testing::LogCapture logs_;
};

TEST_F(AssetsTest, ImportCopiesTheFileAndNamesItInThePreset) {
  // The upper-case extension is deliberate: the import must accept it and still store the copy as
  // ".stl".
  const auto stl = source("Bed.STL", "solid bed\nendsolid bed\n");
  auto info = store_->import_bed_asset(kParent, PresetAssetKind::BedModelStl, stl);
  ASSERT_TRUE(info) << info.error().text();
  // The length of a ULID in text form.
  EXPECT_EQ(info->asset_id.size(), 26u);
  // Compares the id with its own lower-cased copy, which is equal only if it held no capitals.
  EXPECT_EQ(info->asset_id, [&] {
    std::string s = info->asset_id;
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }());
  EXPECT_TRUE(info->exists);
  EXPECT_EQ(info->mime, "model/stl");
  EXPECT_EQ(info->filename, info->asset_id + ".stl");
  EXPECT_EQ(fs::path(info->path),
            profile::assets::asset_file_path(presets(), kParent, PresetAssetKind::BedModelStl,
                                             info->asset_id));
  EXPECT_EQ(base::read_file(info->path), base::read_file(stl));
  // The import does more than copy the file: it also writes the new id into the preset's values.
  EXPECT_EQ(store_->get(kParent)->values.at("bed_visual_model_asset"),
            SettingValue(info->asset_id));

  // The child inherits it, and says from where.
  auto pair = store_->bed_assets(kChild);
  ASSERT_TRUE(pair) << pair.error().text();
  ASSERT_TRUE(pair->bed_model);
  EXPECT_FALSE(pair->bed_overlay);
  // Same path as the parent's, so inheriting makes no second copy of the file.
  EXPECT_EQ(pair->bed_model->path, info->path);
  ASSERT_TRUE(pair->bed_model->inherited_from);
  EXPECT_EQ(pair->bed_model->inherited_from->id, kParent);
  EXPECT_EQ(pair->bed_model->inherited_from->display_name, "Bench");
}

TEST_F(AssetsTest, RefusedImportsLeaveNoFile) {
  const auto png = source("overlay.png", "png");
  const auto svg = source("overlay.svg", "<svg/>");
  auto process = preset("51111111-2222-4333-8444-555555555504", PresetKind::Process);
  ASSERT_TRUE(store_->save_preset(process));
  // Locks just the overlay key, the one the cases below try to write, to show that an import obeys
  // locks like any other write.
  auto locked = store_->get(kSibling);
  locked->locks["bed_visual_overlay_asset"] = record::LockLevel::FullyLocked;
  ASSERT_TRUE(store_->save_preset(*locked));
  auto system = store_->list_presets({.include_deleted = false,
                                      .source = record::PresetSource::System,
                                      .kind = PresetKind::Machine});
  // front() on an empty list would be undefined, so the test stops here if the store has no system
  // machine preset.
  ASSERT_FALSE(system.empty());

  struct Case {
    record::Uuid target;
    fs::path file;
    std::string text;
  };
  // The first two cases fail on the source file, the next two on the target preset (a process
  // preset and a system one), and the last on the lock. All ask for an overlay, so the .png has
  // the wrong extension while the .svg files pass that test.
  for (const auto& c : std::vector<Case>{
           {kParent, png,
            "filename not allowed: expected .svg for BedOverlaySvg, got " + png.string()},
           {kParent, dir_.path() / "src" / "missing.svg",
            "other: asset source path is not a file: " +
                (dir_.path() / "src/missing.svg").string()},
           {process.id, svg,
            "invalid scope for operation: machine user preset required for asset import"},
           {system.front().id, svg,
            "invalid scope for operation: machine user preset required for asset import"},
           {kSibling, svg,
            "setting 'bed_visual_overlay_asset' is locked at level FullyLocked: key is locked "
            "and cannot be written by caller"},
       }) {
    auto r = store_->import_bed_asset(c.target, PresetAssetKind::BedOverlaySvg, c.file);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text(), c.text);
    // An error alone is not enough: a copy made before the refusal would stay on disk with no
    // preset naming it.
    EXPECT_EQ(files_under(c.target), 0u) << c.text;
  }
  // Reading is refused for a process preset too, with a message that differs from the import's.
  auto not_machine = store_->bed_assets(process.id);
  ASSERT_FALSE(not_machine);
  EXPECT_EQ(not_machine.error().text(),
            "invalid scope for operation: machine preset required for asset resolution");
}

TEST_F(AssetsTest, ReplacedFileGoesOnlyWhenNoPresetNamesIt) {
  const auto a = source("a.stl", "A");
  const auto b = source("b.stl", "B");
  auto first = store_->import_bed_asset(kParent, PresetAssetKind::BedModelStl, a);
  ASSERT_TRUE(first);
  // The sibling names the same file as its own value (as a copied preset would).
  ASSERT_TRUE(store_->set_value(kSibling, "bed_visual_model_asset", SettingValue(first->asset_id),
                                profile::store::WriteCaller::User, {}));
  // Moves the parent to a second file. The first now has a single preset naming it, the sibling,
  // and must survive.
  auto second = store_->import_bed_asset(kParent, PresetAssetKind::BedModelStl, b);
  ASSERT_TRUE(second);
  EXPECT_TRUE(fs::exists(first->path));  // still the sibling's

  auto sibling = store_->bed_assets(kSibling);
  ASSERT_TRUE(sibling && sibling->bed_model);
  // The sibling has no file in its own folder, so this passes only through the walk over the other
  // preset folders.
  EXPECT_EQ(sibling->bed_model->path, first->path);  // found under the parent's folder
  // The value is the sibling's own, so nothing is inherited even though the file lies in another
  // preset's folder.
  EXPECT_FALSE(sibling->bed_model->inherited_from);

  // Takes away the last value naming the first file, so that file is deleted, while the parent's
  // second file stays.
  ASSERT_TRUE(store_->clear_bed_asset(kSibling, PresetAssetKind::BedModelStl));
  EXPECT_FALSE(fs::exists(first->path));
  EXPECT_TRUE(fs::exists(second->path));

  // Clearing a preset that only inherits its asset deletes nothing.
  ASSERT_TRUE(store_->clear_bed_asset(kChild, PresetAssetKind::BedModelStl));
  // The parent still names this file; the child had no value of its own to remove.
  EXPECT_TRUE(fs::exists(second->path));
}

TEST_F(AssetsTest, MalformedOrForeignValuesGiveNoAsset) {
  struct Case {
    SettingValue value;
    bool warns;
  };
  // 65 letters is one over the limit, and "-" and "_" are outside the allowed characters, so these
  // warn. An empty text and a number mean that no asset is named, which is no cause for a warning.
  for (const auto& c : std::vector<Case>{{SettingValue(std::string(65, 'a')), true},
                                         {SettingValue(std::string("ab-cd")), true},
                                         {SettingValue(std::string("ab_cd")), true},
                                         {SettingValue(std::string("")), false},
                                         {SettingValue(std::int64_t{7}), false}}) {
    auto p = store_->get(kSibling);
    p->values["bed_visual_model_asset"] = c.value;
    ASSERT_TRUE(store_->save_preset(*p));
    // The captured log grows from case to case, so each one compares with the count just before
    // its own call.
    const auto before = logs_.with_message("bed asset: malformed asset id ignored").size();
    auto r = store_->bed_assets(kSibling);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->bed_model);
    EXPECT_EQ(logs_.with_message("bed asset: malformed asset id ignored").size(),
              before + (c.warns ? 1 : 0));
  }
  // A well-formed id without a file: the expected path, not there.
  auto p = store_->get(kSibling);
  // Six letters and digits pass the form test, but no such file was imported. The result must
  // therefore be an entry with exists false, not an absent one.
  p->values["bed_visual_model_asset"] = SettingValue(std::string("abc123"));
  ASSERT_TRUE(store_->save_preset(*p));
  auto r = store_->bed_assets(kSibling);
  ASSERT_TRUE(r && r->bed_model);
  EXPECT_FALSE(r->bed_model->exists);
  EXPECT_EQ(r->bed_model->filename, "abc123.stl");
}

TEST_F(AssetsTest, LibraryFoldsCopiesOfTheSameBytes) {
  const auto stl = source("bed.stl", "same bytes");
  auto a = store_->import_bed_asset(kParent, PresetAssetKind::BedModelStl, stl);
  auto b = store_->import_bed_asset(kSibling, PresetAssetKind::BedModelStl, stl);
  // The same bytes as the model but another kind: the two must not fold together.
  const auto svg = source("same.svg", "same bytes");
  auto c = store_->import_bed_asset(kSibling, PresetAssetKind::BedOverlaySvg, svg);
  ASSERT_TRUE(a && b && c);
  // Not ours: an upper-case extension, a hyphenated name; a folder that is no preset still counts.
  const auto stray = profile::assets::assets_root(presets()) / "loose" / "bed-model";
  fs::create_directories(stray);
  // "loose" is not a UUID, so this file has no owner, and no preset names "old1".
  std::ofstream(stray / "old1.stl") << "orphan";
  std::ofstream(stray / "UPPER.STL") << "x";
  std::ofstream(stray / "a-b.stl") << "x";

  auto lib = store_->asset_library();
  ASSERT_TRUE(lib) << lib.error().text();
  // Five files were put in place by name or import besides the ignored two's lookalikes, but they
  // make three groups: the two equal models as one, the overlay, and the orphan.
  ASSERT_EQ(lib->size(), 3u);
  // Both of the first two groups are used by live presets, so their order depends on file times;
  // the test picks the model by kind instead of by position.
  const auto& model = (*lib)[0].kind == PresetAssetKind::BedModelStl ? (*lib)[0] : (*lib)[1];
  std::vector<std::string> ids{a->asset_id, b->asset_id};
  // make_group sorts the ids, while the import order need not match that.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(model.asset_ids, ids);
  ASSERT_EQ(model.presets.size(), 2u);
  EXPECT_EQ(model.presets[0].display_name, "Bench");  // sorted by name
  EXPECT_FALSE(model.presets[0].deleted);
  // The orphan is used by no live preset: last.
  EXPECT_EQ(lib->back().asset_ids, std::vector<std::string>{"old1"});
  EXPECT_TRUE(lib->back().presets.empty());
  // The length of "orphan", read from the file's size.
  EXPECT_EQ(lib->back().size_bytes, 6u);
}

}  // namespace
