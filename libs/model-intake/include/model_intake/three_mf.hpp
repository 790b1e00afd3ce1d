#pragma once
// 3MF packages: every printable object becomes a binary STL file of its own under a key folder
// named by the package's SHA-256, listed in manifest.json. A second call with the same package
// reuses the stored result while its files are on disk.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "model_intake/intake.hpp"
#include "model_intake/manifest.hpp"

namespace model_intake::three_mf {

// m00 m01 m02 m10 m11 m12 m20 m21 m22 m30 m31 m32, applied to row vectors.
using Transform = std::array<double, 12>;
inline constexpr Transform kIdentity{1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};

struct Mesh {
  std::vector<std::array<float, 3>> vertices;
  std::vector<std::array<uint32_t, 3>> triangles;
};

struct Component {
  uint32_t object_id = 0;
  std::optional<std::string> path;
  Transform transform = kIdentity;
};

struct ModelObject {
  std::vector<Component> components;
  std::optional<std::string> name;
  std::optional<Mesh> mesh;
  bool is_model = true;
};

struct BuildItem {
  uint32_t object_id = 0;
  std::optional<std::string> path;
  Transform transform = kIdentity;
  bool printable = true;
};

struct ModelPart {
  std::vector<BuildItem> items;
  std::unordered_map<uint32_t, ModelObject> objects;
  double unit_scale = 1.0;
};

struct ConfigPlate {
  std::vector<uint32_t> object_ids;
  std::optional<uint32_t> index;
};

// What the author's slicer saved beside the geometry.
struct AuthorConfig {
  std::vector<ConfigPlate> plates;
  std::vector<std::pair<uint32_t, uint32_t>> excluded_parts;  // (object id, part id)
  std::map<uint32_t, std::string> object_names;
  std::map<uint32_t, std::vector<std::pair<uint32_t, uint32_t>>> excluded_ranges;
  std::map<uint32_t, uint32_t> negative_volumes;
  std::map<uint32_t, std::map<std::string, std::string>> object_settings;
  uint64_t entry_count = 0;
};

struct ThreeMfPackage {
  std::string root_part;
  std::map<std::string, ModelPart> parts;
  AuthorConfig config;
};

struct ThreeMfOutcome {
  struct KeptWhole {};
  struct Extracted {
    Manifest manifest;
    uint64_t bytes = 0;  // what the key folder's files occupy
  };
  std::variant<KeptWhole, Extracted> value;
};

struct ThreeMfError {
  struct Message {
    std::string text;
  };
  struct TooManyTriangles {
    uint64_t limit = 0, found = 0;
  };
  struct TooManyParts {
    uint64_t limit = 0, found = 0;
  };
  struct TooManyBytes {
    uint64_t limit = 0, found = 0;
  };
  std::variant<Message, TooManyTriangles, TooManyParts, TooManyBytes> value;

  static ThreeMfError message(std::string text) { return {Message{std::move(text)}}; }
  std::string to_string() const;
};

std::expected<ThreeMfOutcome, ThreeMfError> extract_3mf(const std::filesystem::path& package,
                                                        const std::filesystem::path& output_dir,
                                                        const IntakeLimits& limits);
std::expected<ThreeMfOutcome, ThreeMfError> extract_3mf(const OpenedFile& package,
                                                        const std::filesystem::path& output_dir,
                                                        const IntakeLimits& limits);

// The root model part named by the package relationships, leading "/" removed.
std::expected<std::optional<std::string>, std::string> model_part_target(std::string_view rels);

// The vertices and triangles of a whole model, across its parts: each part's reader counts what
// it reads against what the parts before it read, and adds its own count once it has read.
struct ModelElements {
  uint64_t limit = UINT64_MAX;
  uint64_t read = 0;
};

// One model part; `read` fills the buffer and returns the bytes read (0 at the end) or a text.
// With `model`, the part's elements also count against the whole model's limit.
using ByteSource = std::function<std::expected<size_t, std::string>(char*, size_t)>;
std::expected<ModelPart, std::string> parse_model_xml(const ByteSource& read,
                                                      uint64_t max_mesh_elements,
                                                      ModelElements* model = nullptr);
std::expected<ModelPart, std::string> parse_model_xml(std::string_view xml,
                                                      uint64_t max_mesh_elements,
                                                      ModelElements* model = nullptr);

std::expected<void, std::string> read_model_settings(std::string_view xml, AuthorConfig& config);
std::expected<void, std::string> read_slic3r_model_config(std::string_view xml,
                                                          AuthorConfig& config);
AuthorSettings build_author_settings(const std::map<std::string, std::string>& process,
                                     const ThreeMfPackage& package);
std::optional<std::string> author_name(const ThreeMfPackage& package, uint32_t object_id);

// Called once per mesh reached: the mesh, its accumulated transform and the triangle ranges to
// leave out. Returns a text to stop the walk.
using MeshVisitor = std::function<std::optional<std::string>(
    const Mesh&, const Transform&, const std::vector<std::pair<uint32_t, uint32_t>>*)>;
std::optional<std::string> expand_components(const ThreeMfPackage& package,
                                             const std::string& part_path, uint32_t object_id,
                                             const Transform& transform, uint64_t depth,
                                             uint64_t max_components, uint64_t& counter,
                                             const MeshVisitor& visitor);

// The vertices and triangles that placing these build items' objects puts out, every component
// instance counted (saturating), worked out without walking the instances. Nothing when the walk
// would stop with a failure of its own (a missing object, components nested too deep).
struct PlacedItem {
  std::string part_path;
  uint32_t object_id = 0;
};
std::optional<uint64_t> placed_elements(const ThreeMfPackage& package,
                                        const std::vector<PlacedItem>& items);

}  // namespace model_intake::three_mf
