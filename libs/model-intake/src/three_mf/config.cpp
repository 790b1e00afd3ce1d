// Readers of the author's slicer configuration saved inside a 3MF ("Metadata/*.config"): object
// names, parts and triangle ranges that are not printable geometry, negative volumes, plates.
#include "base/utf8.hpp"
#include "model_intake/text.hpp"
#include "model_intake/three_mf.hpp"
#include "numbers.hpp"
#include "text_internal.hpp"
#include "three_mf/xml_events.hpp"

namespace model_intake::three_mf {
namespace {

using Fail = std::optional<std::string>;
// One budget for plates and the object ids listed on them, counted together in entry_count.
constexpr uint64_t kMaxEntries = 10000;

// Limits a name to 255 bytes without splitting a character.
std::string cut_name(std::string_view s) { return std::string(base::utf8_prefix(s, 255)); }

// Follows the nesting of the XML with a few flags, because events arrive one element at a time.
// The open object or plate decides where a metadata entry goes, and an open part hides its
// metadata. Results go into the AuthorConfig as they are met, except a plate, which is collected
// in plate_ and stored at its end tag.
class ModelSettingsReader : public xml::Handler {
 public:
  explicit ModelSettingsReader(AuthorConfig& c) : c_(c) {}

  Fail start(std::string_view name, const xml::Attributes& a, bool empty) override {
    if (name == "object") {
      if (empty) return std::nullopt;
      object_.reset();
      // An id that is not a number leaves object_ empty, so the object's name and settings are not
      // stored under a wrong id.
      if (const auto id = a.get("id")) object_ = num::parse_u32(*id);
    } else if (name == "part") {
      // An empty part must not set the flag, or the object's metadata after it would be skipped.
      in_part_ = !empty;
      const auto subtype = a.get("subtype");
      const auto id = a.get("id");
      const auto part_id = id ? num::parse_u32(*id) : std::nullopt;
      // A part without a subtype counts as normal geometry. A negative part is both excluded and
      // counted; other subtypes are excluded only.
      if (object_ && part_id && subtype && *subtype != "normal_part") {
        c_.excluded_parts.emplace_back(*object_, *part_id);
        if (*subtype == "negative_part") ++c_.negative_volumes[*object_];
      }
    } else if (name == "plate") {
      if (empty) return std::nullopt;
      plate_.reset();
      // Past the limit plate_ stays empty, so the plate's metadata finds no target and its end tag
      // stores nothing.
      if (c_.entry_count < kMaxEntries) {
        ++c_.entry_count;
        plate_.emplace();
      }
    } else if (name == "model_instance") {
      in_instance_ = !empty;
    } else if (name == "metadata" && !in_part_) {
      const auto key = a.get("key");
      const auto value = a.get("value");
      if (object_) {
        if (!key || !value) return std::nullopt;
        // These two keys are left out of the object's settings.
        if (*key == "id" || *key == "extruder") return std::nullopt;
        if (*key == "name") {
          c_.object_names[*object_] = cut_name(*value);
        } else {
          c_.object_settings[*object_][std::string(*key)] = std::string(*value);
        }
      } else if (plate_) {
        if (!key || !value || c_.entry_count >= kMaxEntries) return std::nullopt;
        const auto n = num::parse_u32(base::trim_white_space(*value));
        // The position decides the meaning: plater_id counts outside a model_instance, object_id
        // inside one. The value is trimmed first, so " 3 " reads as 3, while a value that does not
        // parse leaves the index empty.
        if (*key == "plater_id" && !in_instance_) {
          plate_->index = n;
        } else if (*key == "object_id" && in_instance_ && n) {
          plate_->object_ids.push_back(*n);
          ++c_.entry_count;
        }
      }
    }
    return std::nullopt;
  }

  Fail end(std::string_view name) override {
    if (name == "object") {
      object_.reset();
    } else if (name == "part") {
      in_part_ = false;
    } else if (name == "plate") {
      if (plate_) c_.plates.push_back(std::move(*plate_));
      // A moved-from optional still holds a value; without the reset, later metadata would go to a
      // plate already stored.
      plate_.reset();
      in_instance_ = false;
    } else if (name == "model_instance") {
      in_instance_ = false;
    }
    return std::nullopt;
  }

 private:
  AuthorConfig& c_;
  std::optional<uint32_t> object_;
  bool in_part_ = false;
  bool in_instance_ = false;
  std::optional<ConfigPlate> plate_;
};

// Describes volumes by triangle ranges where the other reader has part ids. The verdict on a
// volume waits for its end tag, since several metadata entries can change it.
class Slic3rConfigReader : public xml::Handler {
 public:
  explicit Slic3rConfigReader(AuthorConfig& c) : c_(c) {}

  Fail start(std::string_view name, const xml::Attributes& a, bool empty) override {
    if (name == "object") {
      if (empty) return std::nullopt;
      object_.reset();
      if (const auto id = a.get("id")) object_ = num::parse_u32(*id);
    } else if (name == "volume") {
      if (empty) return std::nullopt;
      volume_.reset();
      const auto first = a.get("firstid");
      const auto last = a.get("lastid");
      const auto f = first ? num::parse_u32(*first) : std::nullopt;
      const auto l = last ? num::parse_u32(*last) : std::nullopt;
      // A volume starts out as kept, so one with no type stays printable. If either bound fails to
      // parse, volume_ remains empty and the volume's metadata has no effect.
      if (f && l) volume_ = Volume{*f, *l, false, true};
    } else if (name == "metadata") {
      const auto key = a.get("key");
      const auto value = a.get("value");
      const auto type = a.get("type");
      if (!key || !type) return std::nullopt;
      if (*type == "object" && *key == "name" && object_ && value) {
        c_.object_names[*object_] = cut_name(*value);
      } else if (*type == "volume" && *key == "volume_type" && volume_) {
        // Both flags are set anew, so the last volume_type wins: NegativeVolume followed by
        // ModelPart ends as kept and not negative. A type other than ModelPart, or a missing
        // value, excludes the range.
        volume_->negative = value && *value == "NegativeVolume";
        volume_->keep = value && *value == "ModelPart";
      } else if (*type == "volume" && *key == "modifier" && volume_ && value && *value == "1") {
        volume_->keep = false;
      }
    }
    return std::nullopt;
  }

  Fail end(std::string_view name) override {
    if (name == "volume") {
      // Triangles 12 to 15 marked NegativeVolume add the range {12, 15} and raise the object's
      // count by one.
      if (object_ && volume_) {
        if (!volume_->keep)
          c_.excluded_ranges[*object_].emplace_back(volume_->first, volume_->last);
        if (volume_->negative) ++c_.negative_volumes[*object_];
      }
      volume_.reset();
    } else if (name == "object") {
      object_.reset();
    }
    return std::nullopt;
  }

 private:
  struct Volume {
    uint32_t first, last;
    bool negative, keep;
  };
  AuthorConfig& c_;
  std::optional<uint32_t> object_;
  std::optional<Volume> volume_;
};

}  // namespace

std::expected<void, std::string> read_model_settings(std::string_view xml_text, AuthorConfig& c) {
  ModelSettingsReader r(c);
  return xml::run(xml_text, r);
}

// Adds to what c already holds: a name read here replaces one stored earlier for the same object
// id.
std::expected<void, std::string> read_slic3r_model_config(std::string_view xml_text,
                                                          AuthorConfig& c) {
  Slic3rConfigReader r(c);
  return xml::run(xml_text, r);
}

// The configuration's name comes first, then the one in the root model part. A blank name counts
// as missing in both places, and nullopt means that neither source has a usable one.
std::optional<std::string> author_name(const ThreeMfPackage& package, uint32_t object_id) {
  if (auto it = package.config.object_names.find(object_id);
      it != package.config.object_names.end() && !base::is_blank(it->second)) {
    return it->second;
  }
  if (auto part = package.parts.find(package.root_part); part != package.parts.end()) {
    if (auto obj = part->second.objects.find(object_id); obj != part->second.objects.end() &&
                                                         obj->second.name &&
                                                         !base::is_blank(*obj->second.name)) {
      return obj->second.name;
    }
  }
  return std::nullopt;
}

AuthorSettings build_author_settings(const std::map<std::string, std::string>& process,
                                     const ThreeMfPackage& package) {
  AuthorSettings s;
  s.process = process;
  for (const auto& [id, settings] : package.config.object_settings) {
    const auto name = author_name(package, id);
    if (!name) continue;
    // Settings are keyed by name, and names can repeat. try_emplace keeps the settings of the
    // object visited first and drops the later ones instead of mixing them.
    s.per_object.try_emplace(*name, settings);
  }
  for (const auto& plate : package.config.plates) {
    // A plate without a number is dropped, while a numbered one stays even if none of its objects
    // has a name.
    if (!plate.index) continue;
    AuthorPlate p;
    p.index = *plate.index;
    for (uint32_t id : plate.object_ids) {
      if (auto name = author_name(package, id)) p.object_names.push_back(std::move(*name));
    }
    s.plates.push_back(std::move(p));
  }
  return s;
}

}  // namespace model_intake::three_mf
