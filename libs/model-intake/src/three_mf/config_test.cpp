/*
 * Feeds small XML texts to the two configuration readers and checks the AuthorConfig they fill,
 * then builds author settings from a package assembled by hand. The XML mixes valid entries with
 * ones that must be ignored, so an expected list proves the omissions as well as the contents.
 */
#include <gtest/gtest.h>

#include "model_intake/three_mf.hpp"

namespace model_intake::three_mf {
namespace {

using Ranges = std::vector<std::pair<uint32_t, uint32_t>>;

// The parts cover a modifier, a normal part, one without a subtype, a negative part and one whose
// id has a leading space. The modifier has its own name and setting, which must not reach the
// object.
TEST(ReadModelSettings, PartsNamesSettingsAndPlates) {
  AuthorConfig c;
  auto r = read_model_settings(R"(<?xml version="1.0"?><config>
    <object id="2">
      <metadata key="name" value="Bracket"/>
      <metadata key="layer_height" value="0.1"/>
      <metadata key="extruder" value="1"/>
      <metadata key="id" value="9"/>
      <part id="5" subtype="modifier_part"><metadata key="name" value="inner"/><metadata key="wall_loops" value="9"/></part>
      <part id="6" subtype="normal_part"/>
      <part id="7"/>
      <part id="8" subtype="negative_part"></part>
      <part id=" 9" subtype="support_blocker"/>
    </object>
    <object id="x"><metadata key="name" value="ignored"/></object>
    <plate>
      <metadata key="plater_id" value=" 3 "/>
      <metadata key="object_id" value="1"/>
      <model_instance><metadata key="object_id" value="2"/><metadata key="plater_id" value="8"/></model_instance>
      <model_instance><metadata key="object_id" value=" 7 "/></model_instance>
    </plate>
    <plate><metadata key="object_id" value="2"/></plate>
  </config>)",
                               c);
  ASSERT_TRUE(r) << r.error();
  // Part 9 is missing because its id " 9" does not parse; part ids are not trimmed, unlike
  // metadata values.
  EXPECT_EQ(c.excluded_parts, (Ranges{{2, 5}, {2, 8}}));
  EXPECT_EQ(c.negative_volumes, (std::map<uint32_t, uint32_t>{{2, 1}}));
  EXPECT_EQ(c.object_names, (std::map<uint32_t, std::string>{{2, "Bracket"}}));
  EXPECT_EQ(c.object_settings.at(2), (std::map<std::string, std::string>{{"layer_height", "0.1"}}));
  ASSERT_EQ(c.plates.size(), 2u);
  EXPECT_EQ(c.plates[0].index, 3u);
  // Object 1 is listed directly under the plate, outside a model_instance, and is therefore
  // skipped. The same rule in reverse keeps the inner plater_id of 8 from replacing 3.
  EXPECT_EQ(c.plates[0].object_ids, (std::vector<uint32_t>{2, 7}));
  // The second plate is stored although it has no number; build_author_settings is what drops such
  // plates.
  EXPECT_FALSE(c.plates[1].index);
  EXPECT_EQ(c.entry_count, 4u);  // two plates and two object ids
}

TEST(ReadModelSettings, EntryCap) {
  std::string xml = "<config>";
  // These plates use up the whole budget of 10000, so the one added after them, with its object
  // id, must leave no trace.
  for (int i = 0; i < 10000; ++i) xml += R"(<plate><metadata key="plater_id" value="1"/></plate>)";
  xml +=
      R"(<plate><metadata key="plater_id" value="2"/><model_instance><metadata key="object_id" value="1"/></model_instance></plate></config>)";
  AuthorConfig c;
  // Reaching the limit is not an error: the read succeeds and the surplus is ignored.
  ASSERT_TRUE(read_model_settings(xml, c));
  EXPECT_EQ(c.plates.size(), 10000u);
  EXPECT_EQ(c.entry_count, 10000u);
}

TEST(ReadModelSettings, MalformedFails) {
  AuthorConfig c;
  auto r = read_model_settings(
      R"(<config><object id="1"><metadata key="name" key="x" value="a"/></object></config>)", c);
  ASSERT_FALSE(r);
  // Columns count from 1: 8 characters for config, 15 for object, 10 up to the first key and 11
  // for that key with its space put the second key at column 45.
  EXPECT_EQ(r.error(), "malformed 3MF XML: duplicate attribute at line 1, column 45");
}

TEST(ReadSlic3rConfig, VolumesAndNames) {
  AuthorConfig c;
  // Stands for a name stored by an earlier reader, to show that this one replaces it.
  c.object_names[1] = "from settings";
  auto r = read_slic3r_model_config(R"(<?xml version="1.0"?><config>
    <object id="1" instances_count="1">
      <metadata type="object" key="name" value="Renamed"/>
      <volume firstid="0" lastid="11"><metadata type="volume" key="volume_type" value="ParameterModifier"/></volume>
      <volume firstid="12" lastid="15"><metadata type="volume" key="volume_type" value="NegativeVolume"/></volume>
      <volume firstid="16" lastid="20"><metadata type="volume" key="volume_type" value="ModelPart"/></volume>
      <volume firstid="21" lastid="22"><metadata type="volume" key="modifier" value="1"/></volume>
      <volume firstid="23" lastid="24"/>
      <volume firstid="x" lastid="30"><metadata type="volume" key="volume_type" value="NegativeVolume"/></volume>
      <volume firstid="31" lastid="32"><metadata type="volume" key="volume_type" value="NegativeVolume"/><metadata type="volume" key="volume_type" value="ModelPart"/></volume>
    </object></config>)",
                                    c);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(c.object_names.at(1), "Renamed");
  // The range 16 to 20 is a ModelPart, 23 to 24 is an empty element, the one starting at "x" has
  // no valid bound, and 31 to 32 ends as ModelPart. None of them is excluded.
  EXPECT_EQ(c.excluded_ranges.at(1), (Ranges{{0, 11}, {12, 15}, {21, 22}}));
  // Just 12 to 15 counts: the volume with the bad bound is dropped whole, and the last one gave up
  // its negative type.
  EXPECT_EQ(c.negative_volumes.at(1), 1u);
}

// Objects 1 and 2 share a name, 3 is named only in the model, and 4 is blank in both places, so
// its settings have no name to go under.
TEST(BuildAuthorSettings, NamesPlatesAndDuplicates) {
  ThreeMfPackage pkg;
  pkg.root_part = "3D/3dmodel.model";
  auto& part = pkg.parts[pkg.root_part];
  part.objects[3].name = "Own name";
  part.objects[4].name = "   ";
  pkg.config.object_names = {{1, "Same"}, {2, "Same"}, {4, " "}};
  pkg.config.object_settings = {
      {1, {{"a", "1"}}}, {2, {{"a", "2"}}}, {3, {{"b", "3"}}}, {4, {{"c", "4"}}}};
  // Object 9 is unknown and 4 has no usable name, so the first plate lists two names out of four
  // ids. The second plate has no number, and the third keeps its number with an empty list.
  pkg.config.plates = {{{1, 3, 4, 9}, 1}, {{}, std::nullopt}, {{4}, 2}};
  const auto s = build_author_settings({{"layer_height", "0.2"}}, pkg);
  EXPECT_EQ(s.process.at("layer_height"), "0.2");
  EXPECT_EQ(s.per_object, (std::map<std::string, std::map<std::string, std::string>>{
                              {"Same", {{"a", "1"}}}, {"Own name", {{"b", "3"}}}}));
  ASSERT_EQ(s.plates.size(), 2u);
  EXPECT_EQ(s.plates[0].index, 1u);
  EXPECT_EQ(s.plates[0].object_names, (std::vector<std::string>{"Same", "Own name"}));
  EXPECT_TRUE(s.plates[1].object_names.empty());
}

}  // namespace
}  // namespace model_intake::three_mf
