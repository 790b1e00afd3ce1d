// The component walk of a build item: every mesh it places, depth first, with its accumulated
// transform, under the nesting and component limits.
#include <algorithm>
#include <map>

#include "model_intake/three_mf.hpp"

namespace model_intake::three_mf {
namespace {

// Depth 0 is the item's own object, so one path may hold 17 objects, at depths 0 to 16. This limit
// is also what ends a component cycle, since neither walk below remembers the objects on its path.
constexpr uint64_t kMaxDepth = 16;

// C·P for the row-vector form: the component's transform applied first, then the parent's.
Transform compose(const Transform& c, const Transform& p) {
  // The twelve stored numbers are the rows of a 4x3 matrix. This supplies the fourth column, 0 0 0
  // 1, so that the sum below is a full 4x4 product.
  const auto at = [](const Transform& t, int r, int col) -> double {
    if (col == 3) return r == 3 ? 1.0 : 0.0;
    return t[r * 3 + col];
  };
  Transform out{};
  for (int r = 0; r < 4; ++r) {
    for (int col = 0; col < 3; ++col) {
      double s = 0;
      // With c moving by 10 in x and p scaling by 2, out[9] is 10·2 + 1·0 = 20: the parent also
      // scales the component's offset.
      for (int k = 0; k < 4; ++k) s += at(c, r, k) * at(p, k, col);
      out[r * 3 + col] = s;
    }
  }
  return out;
}

// The parts are looked up without a leading slash, so "/3D/a.model" has to become "3D/a.model"
// first.
std::string without_leading_slashes(std::string_view p) {
  while (p.starts_with('/')) p.remove_prefix(1);
  return std::string(p);
}

// Testing against UINT64_MAX - b avoids the wrap that a + b could have. A huge count stays at the
// maximum instead of turning into a small one.
uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// What one object places below it, each object worked out once however often it is placed: a
// binary tree of components is counted in its number of objects, not its number of leaves.
class PlacedCount {
 public:
  explicit PlacedCount(const ThreeMfPackage& package) : package_(package) {}

  // Nothing where the walk stops with a failure of its own.
  std::optional<uint64_t> of(const std::string& part_path, uint32_t object_id, uint64_t depth) {
    if (depth > kMaxDepth) return std::nullopt;
    // The author's exclusions count only here, so an object's total as an item can be smaller than
    // its total as a component. The top-level result is therefore neither read from the memo nor
    // stored in it.
    const bool top_level = depth == 0 && part_path == package_.root_part;
    const auto key = std::pair{part_path, object_id};
    if (!top_level) {
      if (auto it = memo_.find(key); it != memo_.end()) return it->second;
    }
    const auto part = package_.parts.find(part_path);
    if (part == package_.parts.end()) return std::nullopt;
    const auto it = part->second.objects.find(object_id);
    if (it == part->second.objects.end()) return std::nullopt;
    const ModelObject& object = it->second;
    uint64_t total = 0;
    if (object.is_model) {
      // A mesh of 3 vertices and 1 triangle adds 4. Excluded triangle ranges are not subtracted.
      if (object.mesh) total = object.mesh->vertices.size() + object.mesh->triangles.size();
      for (const auto& c : object.components) {
        if (top_level) {
          const auto& ex = package_.config.excluded_parts;
          if (std::find(ex.begin(), ex.end(), std::pair{object_id, c.object_id}) != ex.end()) {
            continue;
          }
        }
        auto below =
            of(c.path ? without_leading_slashes(*c.path) : part_path, c.object_id, depth + 1);
        if (!below) return std::nullopt;
        total = saturating_add(total, *below);
      }
    }
    // Stored only after every component has been added, so a cycle finds no half-finished total of
    // itself and runs on to the depth limit.
    if (!top_level) memo_.emplace(key, total);
    return total;
  }

 private:
  // The package must outlive this object and stay unchanged, as remembered totals are not worked
  // out again.
  const ThreeMfPackage& package_;
  std::map<std::pair<std::string, uint32_t>, uint64_t> memo_;
};

}  // namespace

std::optional<uint64_t> placed_elements(const ThreeMfPackage& package,
                                        const std::vector<PlacedItem>& items) {
  // One instance serves all items, so a component shared between items is worked out once.
  PlacedCount count(package);
  uint64_t total = 0;
  for (const auto& item : items) {
    auto placed = count.of(item.part_path, item.object_id, 0);
    if (!placed) return std::nullopt;
    total = saturating_add(total, *placed);
  }
  return total;
}

// Returning nothing means the subtree was placed; a text is a failure that ends the walk, though
// the visitor has already received the meshes before it. The counter belongs to the caller and is
// not reset here.
std::optional<std::string> expand_components(const ThreeMfPackage& package,
                                             const std::string& part_path, uint32_t object_id,
                                             const Transform& transform, uint64_t depth,
                                             uint64_t max_components, uint64_t& counter,
                                             const MeshVisitor& visitor) {
  if (depth > kMaxDepth) return "3MF components nest too deep (a cycle?)";
  // The item's own object counts too, as does a support object: a limit of 3 allows one object
  // with two components.
  ++counter;
  if (counter > max_components) {
    return fmt::format("a 3MF object expands into more than {} components", max_components);
  }
  const auto part = package.parts.find(part_path);
  const ModelObject* object = nullptr;
  if (part != package.parts.end()) {
    if (auto it = part->second.objects.find(object_id); it != part->second.objects.end()) {
      object = &it->second;
    }
  }
  if (!object) return fmt::format("3MF refers to object {} missing from {}", object_id, part_path);
  if (!object->is_model) return std::nullopt;
  const bool top_level = depth == 0 && part_path == package.root_part;
  if (object->mesh) {
    const std::vector<std::pair<uint32_t, uint32_t>>* ranges = nullptr;
    if (top_level) {
      if (auto it = package.config.excluded_ranges.find(object_id);
          it != package.config.excluded_ranges.end()) {
        ranges = &it->second;
      }
    }
    // The ranges pointer is null without exclusions and otherwise points into the package's
    // configuration.
    if (auto stop = visitor(*object->mesh, transform, ranges)) return stop;
  }
  for (const auto& c : object->components) {
    if (top_level) {
      const auto& ex = package.config.excluded_parts;
      // Matching is by parent and component id, so repeated placements of the same component are
      // all left out, and none reaches the counter.
      if (std::find(ex.begin(), ex.end(), std::pair{object_id, c.object_id}) != ex.end()) continue;
    }
    std::string path = part_path;
    if (c.path) {
      std::string_view p = *c.path;
      while (p.starts_with('/')) p.remove_prefix(1);
      path = std::string(p);
    }
    if (auto stop = expand_components(package, path, c.object_id, compose(c.transform, transform),
                                      depth + 1, max_components, counter, visitor)) {
      return stop;
    }
  }
  return std::nullopt;
}

}  // namespace model_intake::three_mf
