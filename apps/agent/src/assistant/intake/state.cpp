/*
 * Gathers what one turn's intake finds and turns it into the note for the model. Parts enter
 * through add_part, which numbers them and checks the part budget; a limit that is reached goes to
 * note_limit, which sets the cut flag, and from then on add_part refuses every part. At the end
 * finish_intake moves the collected lists into a result, which attachments_note writes as JSON.
 * The state has no lock, so only one task may change it at a time.
 */
#include "assistant/intake/state.hpp"

#include <cmath>

#include <fmt/format.h>

#include "assistant/download/names.hpp"
#include "base/utf8.hpp"
#include "http/link.hpp"
#include "model_intake/intake.hpp"
#include "record/json.hpp"

namespace assistant::intake {

namespace {

using json = nlohmann::json;

// The name a limit note gives a part: a link's short name, else the last "/" component.
std::string limit_label_of(const std::string& source) {
  // A link counts only with a non-empty host; other text is treated as a path, so "/tmp/a/b.stl"
  // gives "b.stl" and a text without a slash stays whole.
  auto url = http::parse_link(source);
  if (url && url->has_authority() && !url->encoded_host().empty()) {
    return download::link_label(*url);
  }
  const auto slash = source.rfind('/');
  return slash == std::string::npos ? source : source.substr(slash + 1);
}

// A missing size becomes null. JSON has no infinity or NaN, so such a value becomes null in its
// own place and the axes keep their positions: 10, infinity, 5 gives [10.0,null,5.0].
json size_json(const std::optional<std::array<float, 3>>& size) {
  if (!size) return nullptr;
  json out = json::array();
  for (float v : *size) {
    if (std::isfinite(v)) {
      out.push_back(static_cast<double>(v));
    } else {
      out.push_back(nullptr);
    }
  }
  return out;
}

}  // namespace

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // Tests before adding, because the sum itself would wrap: with b = 10, any a above UINT64_MAX -
  // 10 gives UINT64_MAX.
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

std::uint64_t remaining_triangles(const IntakeState& s) {
  // Usage may reach or pass the limit, and the unsigned subtraction would then wrap to a huge
  // budget, so it stops at 0. The two functions below do the same.
  return s.triangles_used >= s.max_triangles ? 0 : s.max_triangles - s.triangles_used;
}
std::uint64_t remaining_parts(const IntakeState& s) {
  return s.parts.size() >= s.max_parts ? 0 : s.max_parts - s.parts.size();
}
std::uint64_t remaining_bytes(const IntakeState& s) {
  return s.bytes_used >= s.max_cache_bytes ? 0 : s.max_cache_bytes - s.bytes_used;
}

// Only the first call of a turn has an effect; later ones return at once, so the turn gets one
// limit note whichever budgets run out afterwards. The text takes its number from the state, so a
// changed limit is reported correctly.
void note_limit(IntakeState& state, std::string_view name, LimitKind kind) {
  if (state.cut) return;
  state.cut = true;
  std::string what;
  switch (kind) {
    case LimitKind::Parts: what = fmt::format("parts (limit {})", state.max_parts); break;
    case LimitKind::Triangles:
      what = fmt::format("triangles (limit {})", state.max_triangles);
      break;
    case LimitKind::CacheSize:
      what = fmt::format("cache size (limit {} bytes)", state.max_cache_bytes);
      break;
  }
  state.failures.push_back({failure::LimitExceeded{std::string(name), std::move(what)}});
}

// Lets a caller stop before doing work for a part that could not be added. It is also true after a
// triangle or cache limit, and it writes the limit note itself when the part count is what ran
// out.
bool parts_full(IntakeState& state, std::string_view name) {
  if (state.cut) return true;
  if (state.parts.size() < state.max_parts) return false;
  note_limit(state, name, LimitKind::Parts);
  return true;
}

std::string cut_utf8(std::string text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // The cut can fall below the limit: 300 bytes of two-byte letters with a limit of 255 leave 254,
  // as byte 255 would split a letter.
  text.resize(base::utf8_prefix(text, max_bytes).size());
  return text;
}

PartInput new_part(std::string name, std::filesystem::path path, std::string source,
                   std::optional<std::array<float, 3>> size_mm, PartKind kind) {
  return PartInput{cut_utf8(std::move(name), 255), std::move(path), std::move(source), size_mm,
                   kind};
}

// Returns the new part's id, or nothing when the part was not taken; the caller must handle that
// case.
std::optional<std::string> add_part(IntakeState& state, PartInput input) {
  if (state.cut) return std::nullopt;
  if (state.parts.size() >= state.max_parts) {
    note_limit(state, limit_label_of(input.source), LimitKind::Parts);
    return std::nullopt;
  }
  // Ids follow the position in the list, p1 first, so they stay unique only as long as parts are
  // appended and never removed during the turn.
  std::string id = fmt::format("p{}", state.parts.size() + 1);
  state.parts.push_back(IntakePart{id, std::move(input.name), std::move(input.path),
                                   std::move(input.source), input.size_mm, input.kind});
  return id;
}

void store_author_settings(IntakeState& state, json settings,
                           std::vector<PlateObjectIndex> plates) {
  // The first settings stored win, and their plates stay with them; a later call changes neither,
  // so plates of one file are never paired with settings of another.
  if (state.author_settings) return;
  state.author_settings = std::move(settings);
  state.plates = std::move(plates);
}

// Call it once, last: the lists are moved out and the state is not usable for the intake
// afterwards.
IntakeResult finish_intake(IntakeState& state, bool saw_model_attachment) {
  // The general failure is added only when nothing else explains the missing parts, so a turn that
  // already has a limit note or a download failure does not get it.
  if (saw_model_attachment && state.parts.empty() && state.failures.empty()) {
    state.failures.push_back({failure::NoModelsFound{}});
  }
  IntakeResult result;
  result.parts = std::move(state.parts);
  result.plates = std::move(state.plates);
  result.failures = std::move(state.failures);
  result.author_settings = std::move(state.author_settings);
  result.pictures = std::move(state.pictures);
  return result;
}

std::string display_name(const std::filesystem::path& path) {
  auto name = path.filename();
  // "/tmp/box/" names the folder box, as its last component does.
  if (name.empty() && path.has_relative_path()) name = path.parent_path().filename();
  // A path such as "/" has no component to show, so the whole path is used.
  if (name.empty()) return download::lossy_text(path.native());
  return download::lossy_text(name.native());
}

std::vector<std::string> count_by_kind(const std::vector<std::filesystem::path>& files) {
  using model_intake::ModelKind;
  constexpr std::pair<ModelKind::Value, std::string_view> kKinds[] = {{ModelKind::Stl, "STL"},
                                                                      {ModelKind::Step, "STEP"},
                                                                      {ModelKind::ThreeMf, "3MF"},
                                                                      {ModelKind::Zip, "ZIP"}};
  // Indexed by the numeric value of the kind, so these values must stay within 0 to 3; a new kind
  // needs a larger array and its own row above. The output order comes from the rows, not from the
  // values.
  std::uint64_t counts[4] = {};
  for (const auto& f : files) {
    if (auto kind = ModelKind::from_path(f)) ++counts[static_cast<int>(ModelKind::Value(*kind))];
  }
  std::vector<std::string> out;
  for (const auto& [kind, name] : kKinds) {
    if (counts[kind] != 0) out.push_back(fmt::format("{} {}", counts[kind], name));
  }
  return out;
}

std::string kinds_summary(const std::vector<std::filesystem::path>& files) {
  const auto counts = count_by_kind(files);
  if (counts.empty()) return "0";
  return fmt::format("{}", fmt::join(counts, ", "));
}

// "parts" and "warnings" are present even when empty, while "author" and "plates" appear only when
// there is something to tell. The local path of a part is left out; the model refers to a part by
// its id.
std::string attachments_note(const IntakeResult& result) {
  json note = json::object();
  json parts = json::array();
  for (const auto& p : result.parts) {
    parts.push_back(json{{"part_id", p.part_id},
                         {"name", p.name},
                         {"kind", p.kind == PartKind::Step ? "step" : "stl"},
                         {"size_mm", size_json(p.size_mm)},
                         {"source", p.source}});
  }
  note["parts"] = std::move(parts);
  json warnings = json::array();
  for (const auto& f : result.failures) warnings.push_back(to_json(f));
  note["warnings"] = std::move(warnings);
  if (result.author_settings) note["author"] = *result.author_settings;
  if (!result.plates.empty()) {
    json plates = json::array();
    for (const auto& plate : result.plates) {
      plates.push_back(json{{"index", plate.index}, {"objectNames", plate.object_names}});
    }
    note["plates"] = std::move(plates);
  }
  return fmt::format("{}:\n{}", "Вложения", record::to_compact(note));
}

}  // namespace assistant::intake
