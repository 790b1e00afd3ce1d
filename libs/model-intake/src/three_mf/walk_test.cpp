/*
 * Checks expand_components on small packages built in memory. Each mesh carries a tag in the x of
 * its first vertex, so the order of visits can be read back as a list of numbers. The walk helper
 * starts at depth 0 with a fresh counter and appends the tag, transform and range pointer of each
 * visited mesh to a Seen. The tests compare those lists or the returned failure text. Reusing a
 * Seen keeps the visits of earlier walks in it.
 */
#include <gtest/gtest.h>

#include "model_intake/three_mf.hpp"

namespace model_intake::three_mf {
namespace {

const std::string kRoot = "3D/3dmodel.model";

// The triangles are all alike, because the walk hands meshes on without looking at their geometry.
// The count only gives an excluded range something to cover.
Mesh tri_mesh(float tag, size_t count = 1) {
  Mesh m;
  m.vertices = {{tag, 0, 0}, {tag, 1, 0}, {tag, 0, 1}};
  for (size_t i = 0; i < count; ++i) m.triangles.push_back({0, 1, 2});
  return m;
}

struct Seen {
  std::vector<float> tags;
  std::vector<Transform> transforms;
  // These point into the package's configuration, so they are of use only while that package
  // lives.
  std::vector<const std::vector<std::pair<uint32_t, uint32_t>>*> ranges;
};

std::optional<std::string> walk(const ThreeMfPackage& pkg, uint32_t id, Seen& seen,
                                uint64_t max_components = 100000, const Transform& t = kIdentity,
                                const std::string& part = kRoot) {
  uint64_t counter = 0;
  return expand_components(
      pkg, part, id, t, 0, max_components, counter,
      [&](const Mesh& m, const Transform& tr, const auto* r) -> std::optional<std::string> {
        seen.tags.push_back(m.vertices[0][0]);
        seen.transforms.push_back(tr);
        seen.ranges.push_back(r);
        return std::nullopt;
      });
}

TEST(ExpandComponents, DepthFirstMeshBeforeComponents) {
  ThreeMfPackage pkg;
  pkg.root_part = kRoot;
  auto& objs = pkg.parts[kRoot].objects;
  objs[1].mesh = tri_mesh(1);
  objs[1].components = {{2, std::nullopt, kIdentity}, {3, std::nullopt, kIdentity}};
  objs[2].mesh = tri_mesh(2);
  objs[2].components = {{4, std::nullopt, kIdentity}};
  objs[3].mesh = tri_mesh(3);
  objs[4].mesh = tri_mesh(4);
  Seen seen;
  EXPECT_FALSE(walk(pkg, 1, seen));
  // Object 2 is finished with its component 4 before its sibling 3 begins; going level by level
  // would give 1, 2, 3, 4.
  EXPECT_EQ(seen.tags, (std::vector<float>{1, 2, 4, 3}));
}

TEST(ExpandComponents, CyclesAndComponentLimit) {
  ThreeMfPackage pkg;
  pkg.root_part = kRoot;
  auto& objs = pkg.parts[kRoot].objects;
  objs[1].components = {{1, std::nullopt, kIdentity}};
  Seen seen;
  // Object 1 contains itself: it is entered at depths 0 to 16, and the entry at depth 17 fails.
  EXPECT_EQ(walk(pkg, 1, seen), "3MF components nest too deep (a cycle?)");
  // The 17th entry is at depth 16, which is still allowed, but it brings the counter to 17, so the
  // component limit answers first.
  EXPECT_EQ(walk(pkg, 1, seen, 16), "a 3MF object expands into more than 16 components");

  // A chain of 16 levels below the item's object is placed whole.
  for (uint32_t i = 10; i < 26; ++i) objs[i].components = {{i + 1, std::nullopt, kIdentity}};
  // Objects 10 to 26 take up depths 0 to 16, the last one allowed. Object 27, added below, would
  // be at depth 17.
  objs[26].mesh = tri_mesh(26);
  Seen chain;
  EXPECT_FALSE(walk(pkg, 10, chain));
  EXPECT_EQ(chain.tags, std::vector<float>{26});
  objs[26].components = {{27, std::nullopt, kIdentity}};
  objs[27].mesh = tri_mesh(27);
  EXPECT_EQ(walk(pkg, 10, chain), "3MF components nest too deep (a cycle?)");

  objs[40].components = {{41, std::nullopt, kIdentity}, {41, std::nullopt, kIdentity}};
  objs[41].mesh = tri_mesh(41);
  Seen three;
  // Object 40 and two placements of 41 make exactly 3. The third placement makes 4, as repeats of
  // an object count each time.
  EXPECT_FALSE(walk(pkg, 40, three, 3));
  objs[40].components.push_back({41, std::nullopt, kIdentity});
  EXPECT_EQ(walk(pkg, 40, three, 3), "a 3MF object expands into more than 3 components");
}

TEST(ExpandComponents, PartsSupportAndMissingObjects) {
  ThreeMfPackage pkg;
  pkg.root_part = kRoot;
  auto& root = pkg.parts[kRoot].objects;
  auto& other = pkg.parts["3D/other.model"].objects;
  root[1].components = {{7, "//3D/other.model", kIdentity}, {2, std::nullopt, kIdentity}};
  root[2].is_model = false;  // support: neither its mesh nor its components
  root[2].mesh = tri_mesh(2);
  root[2].components = {{3, std::nullopt, kIdentity}};
  root[3].mesh = tri_mesh(3);
  other[7].components = {{8, std::nullopt, kIdentity}};  // same part as its parent
  other[8].mesh = tri_mesh(8);
  Seen seen;
  EXPECT_FALSE(walk(pkg, 1, seen));
  // Object 3 has a mesh but hangs below the support object 2, so it is not reached.
  EXPECT_EQ(seen.tags, std::vector<float>{8});
  other[7].components = {{9, "/3D/other.model", kIdentity}};
  // The failure names the path with its leading slash already removed.
  EXPECT_EQ(walk(pkg, 1, seen), "3MF refers to object 9 missing from 3D/other.model");
  EXPECT_EQ(walk(pkg, 5, seen), "3MF refers to object 5 missing from 3D/3dmodel.model");
}

TEST(ExpandComponents, AuthorExclusionsOnlyAtTopLevel) {
  ThreeMfPackage pkg;
  pkg.root_part = kRoot;
  auto& objs = pkg.parts[kRoot].objects;
  objs[1].mesh = tri_mesh(1, 20);
  objs[1].components = {{2, std::nullopt, kIdentity}};
  objs[2].mesh = tri_mesh(2);
  objs[5].components = {{1, std::nullopt, kIdentity}};
  pkg.config.excluded_ranges[1] = {{0, 11}};
  pkg.config.excluded_parts = {{1, 2}};
  Seen top;
  EXPECT_FALSE(walk(pkg, 1, top));
  EXPECT_EQ(top.tags, std::vector<float>{1});
  ASSERT_NE(top.ranges[0], nullptr);
  Seen deep;
  EXPECT_FALSE(walk(pkg, 5, deep));
  // Reached through object 5, object 1 is at depth 1, so its component 2 is back and its mesh
  // comes without ranges.
  EXPECT_EQ(deep.tags, (std::vector<float>{1, 2}));
  EXPECT_EQ(deep.ranges[0], nullptr);
}

TEST(ExpandComponents, ComponentTransformAppliesFirst) {
  ThreeMfPackage pkg;
  pkg.root_part = kRoot;
  auto& objs = pkg.parts[kRoot].objects;
  objs[1].components = {{2, std::nullopt, Transform{1, 0, 0, 0, 1, 0, 0, 0, 1, 10, 0, 0}}};
  objs[2].mesh = tri_mesh(0);
  Seen seen;
  EXPECT_FALSE(walk(pkg, 1, seen, 100, Transform{2, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0}));
  ASSERT_EQ(seen.transforms.size(), 1u);
  // The parent's scale doubles the component's offset of 10 to 20. Composed the other way round,
  // the offset would stay 10.
  EXPECT_EQ(seen.transforms[0], (Transform{2, 0, 0, 0, 2, 0, 0, 0, 2, 20, 0, 0}));
}

}  // namespace
}  // namespace model_intake::three_mf
