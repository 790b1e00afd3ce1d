// The model part reader: objects, meshes, components and build items of one 3MF model part.
#include <cmath>

#include "model_intake/text.hpp"
#include "model_intake/three_mf.hpp"
#include "numbers.hpp"
#include "text_internal.hpp"
#include "three_mf/xml_events.hpp"

namespace model_intake::three_mf {
namespace {

using Fail = std::optional<std::string>;

std::optional<uint32_t> read_uint(std::string_view s) {
  return num::parse_u32(text::trim_unicode_space(s));
}

// A required unsigned integer attribute; the element's name stands in both failure texts.
std::expected<uint32_t, std::string> required_uint(const xml::Attributes& a, std::string_view attr,
                                                   std::string_view element) {
  const auto v = a.get(attr);
  if (!v) return std::unexpected(fmt::format("<{}> without {}", element, attr));
  const auto n = read_uint(*v);
  if (!n) return std::unexpected(fmt::format("bad {} value {}", element, *v));
  return *n;
}

std::optional<std::string> opt_string(const xml::Attributes& a, std::string_view attr) {
  const auto v = a.get(attr);
  if (!v) return std::nullopt;
  return std::string(*v);
}

std::expected<Transform, std::string> parse_transform(const std::optional<std::string>& text) {
  if (!text) return kIdentity;
  Transform t{};
  size_t count = 0;
  std::u32string piece;
  const auto take = [&]() -> bool {
    if (piece.empty()) return true;
    const auto d = num::parse_f64(text::encode(piece));
    piece.clear();
    if (!d || !std::isfinite(*d)) return false;
    if (count < 12) t[count] = *d;
    ++count;
    return true;
  };
  for (char32_t cp : text::decode_lossy(*text)) {
    if (!text::is_unicode_space(cp)) {
      piece.push_back(cp);
    } else if (!take()) {
      return std::unexpected("bad transform " + *text);
    }
  }
  if (!take()) return std::unexpected("bad transform " + *text);
  if (count != 12) return std::unexpected("transform needs 12 numbers: " + *text);
  return t;
}

class ModelReader : public xml::Handler {
 public:
  explicit ModelReader(uint64_t max_elements) : max_elements_(max_elements) {}

  Fail start(std::string_view name, const xml::Attributes& a, bool empty) override {
    if (name == "model") {
      if (const auto unit = a.get("unit")) {
        if (*unit == "micron") part_.unit_scale = 0.001;
        else if (*unit == "millimeter") part_.unit_scale = 1.0;
        else if (*unit == "centimeter") part_.unit_scale = 10.0;
        else if (*unit == "inch") part_.unit_scale = 25.4;
        else if (*unit == "foot") part_.unit_scale = 304.8;
        else if (*unit == "meter") part_.unit_scale = 1000.0;
        else return fmt::format("unknown 3MF unit {}", *unit);
      }
      return std::nullopt;
    }
    if (name == "object") {
      if (empty) return std::nullopt;
      auto id = required_uint(a, "id", "object");
      if (!id) return id.error();
      const auto type = a.get("type");
      const auto obj_name = a.get("name");
      ModelObject o;
      if (obj_name) o.name = std::string(text::prefix_chars(*obj_name, 255));
      o.is_model = !type || *type == "model";
      open_object_.emplace(*id, std::move(o));
      return std::nullopt;
    }
    if (name == "mesh") {
      if (!empty && open_object_) open_mesh_.emplace();
      return std::nullopt;
    }
    if (name == "vertex") {
      if (!open_mesh_) return std::nullopt;
      if (auto f = count()) return f;
      std::array<float, 3> v{};
      bool have[3] = {false, false, false};
      Fail fail;
      a.for_each([&](std::string_view attr, std::string_view value) {
        if (fail) return;
        int axis = attr == "x" ? 0 : attr == "y" ? 1 : attr == "z" ? 2 : -1;
        if (axis < 0) return;
        const auto f = num::parse_f32(text::trim_unicode_space(value));
        if (!f) {
          fail = fmt::format("bad vertex value {}", value);
          return;
        }
        if (!std::isfinite(*f)) {
          fail = "vertex coordinate is not finite";
          return;
        }
        v[axis] = *f;
        have[axis] = true;
      });
      if (fail) return fail;
      if (!(have[0] && have[1] && have[2])) return "<vertex> without x, y or z";
      open_mesh_->vertices.push_back(v);
      return std::nullopt;
    }
    if (name == "triangle") {
      if (!open_mesh_) return std::nullopt;
      if (auto f = count()) return f;
      std::array<uint32_t, 3> t{};
      bool have[3] = {false, false, false};
      Fail fail;
      a.for_each([&](std::string_view attr, std::string_view value) {
        if (fail) return;
        int k = attr == "v1" ? 0 : attr == "v2" ? 1 : attr == "v3" ? 2 : -1;
        if (k < 0) return;
        const auto n = read_uint(value);
        if (!n) {
          fail = fmt::format("bad triangle value {}", value);
          return;
        }
        t[k] = *n;
        have[k] = true;
      });
      if (fail) return fail;
      if (!(have[0] && have[1] && have[2])) return "<triangle> without v1, v2 or v3";
      open_mesh_->triangles.push_back(t);
      return std::nullopt;
    }
    if (name == "component") {
      if (!open_object_) return std::nullopt;
      auto id = required_uint(a, "objectid", "component");
      if (!id) return id.error();
      Component c;
      c.object_id = *id;
      c.path = opt_string(a, "path");
      auto t = parse_transform(opt_string(a, "transform"));
      if (!t) return t.error();
      c.transform = *t;
      open_object_->second.components.push_back(std::move(c));
      return std::nullopt;
    }
    if (name == "item") {
      auto id = required_uint(a, "objectid", "item");
      if (!id) return id.error();
      BuildItem item;
      item.object_id = *id;
      item.path = opt_string(a, "path");
      auto t = parse_transform(opt_string(a, "transform"));
      if (!t) return t.error();
      item.transform = *t;
      const auto printable = a.get("printable");
      item.printable = !(printable && *printable == "0");
      part_.items.push_back(std::move(item));
      return std::nullopt;
    }
    return std::nullopt;
  }

  Fail end(std::string_view name) override {
    if (name == "object") {
      if (open_object_) {
        part_.objects.insert_or_assign(open_object_->first, std::move(open_object_->second));
        open_object_.reset();
      }
    } else if (name == "mesh") {
      if (open_mesh_ && open_object_) open_object_->second.mesh = std::move(*open_mesh_);
      open_mesh_.reset();
    }
    return std::nullopt;
  }

  std::expected<ModelPart, std::string> finish() {
    for (const auto& [id, obj] : part_.objects) {
      if (!obj.mesh) continue;
      const size_t n = obj.mesh->vertices.size();
      for (const auto& t : obj.mesh->triangles) {
        for (uint32_t index : t) {
          if (index >= n) {
            return std::unexpected(fmt::format(
                "object {}: triangle refers to vertex {}, the mesh has {}", id, index, n));
          }
        }
      }
    }
    return std::move(part_);
  }

 private:
  Fail count() {
    ++elements_;
    if (elements_ > max_elements_) {
      return fmt::format("a model part holds more than {} vertices and triangles", max_elements_);
    }
    return std::nullopt;
  }

  uint64_t max_elements_;
  uint64_t elements_ = 0;
  ModelPart part_;
  std::optional<std::pair<uint32_t, ModelObject>> open_object_;
  std::optional<Mesh> open_mesh_;
};

class RelsReader : public xml::Handler {
 public:
  Fail start(std::string_view name, const xml::Attributes& a, bool) override {
    if (found_ || name != "Relationship") return std::nullopt;
    const auto type = a.get("Type");
    if (!type || !type->ends_with("/3dmodel")) return std::nullopt;
    const auto target = a.get("Target");
    if (!target) return std::nullopt;
    std::string_view t = *target;
    while (t.starts_with('/')) t.remove_prefix(1);
    found_ = std::string(t);
    return std::nullopt;
  }
  Fail end(std::string_view) override { return std::nullopt; }
  bool finished() const override { return found_.has_value(); }
  std::optional<std::string> found_;
};

}  // namespace

std::expected<std::optional<std::string>, std::string> model_part_target(std::string_view rels) {
  RelsReader r;
  if (auto ok = xml::run(rels, r); !ok) return std::unexpected(ok.error());
  return r.found_;
}

std::expected<ModelPart, std::string> parse_model_xml(const ByteSource& read,
                                                      uint64_t max_mesh_elements) {
  ModelReader r(max_mesh_elements);
  if (auto ok = xml::run(read, r); !ok) return std::unexpected(ok.error());
  return r.finish();
}

std::expected<ModelPart, std::string> parse_model_xml(std::string_view xml_text,
                                                      uint64_t max_mesh_elements) {
  ModelReader r(max_mesh_elements);
  if (auto ok = xml::run(xml_text, r); !ok) return std::unexpected(ok.error());
  return r.finish();
}

}  // namespace model_intake::three_mf
