// Bringing the active set's extruder presets in line with the nozzles a printer carries.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "profile/presets/lineage.hpp"
#include "profile/store/store.hpp"
#include "requests/printer_params.hpp"

namespace profile::store {
namespace {

// Slack in millimetres: a reported 0.4 matches a stored 0.405, while 0.4 and 0.5 stay apart.
constexpr double kSyncTolerance = 0.01;
// The maker's own machine, the only one whose control service reports its nozzles.
constexpr std::string_view kOwnModel = "rx517";

// "t" and the head's index ("t0", "t1").
std::optional<std::uint32_t> head_of_tool(std::string_view key) {
  if (key.size() < 2 || key[0] != 't') return std::nullopt;
  std::uint32_t n = 0;
  auto [end, ec] = std::from_chars(key.data() + 1, key.data() + key.size(), n);
  // The number must fit 32 bits and run to the end of the key: "t1" gives 1, while "t1x" and "t-1"
  // give none.
  if (ec != std::errc() || end != key.data() + key.size()) return std::nullopt;
  return n;
}

// An absent diameter matches nothing, so a slot with no known nozzle is not taken as already
// right.
bool same_nozzle(std::optional<double> a, double b) {
  return a && std::abs(*a - b) <= kSyncTolerance;
}

// How far up the current preset's line a candidate joins it: 0 for the preset itself, 1 when
// it shares its parent, and so on; none when they are not related.
std::optional<std::size_t> kinship(const std::vector<record::Uuid>& line,
                                   const ExtruderCandidate& c) {
  // The line starts at the current preset and goes on with its ancestors, and the first hit wins.
  // For a line A, P, G, a sibling under P gives 1, and a preset derived from A gives 0 like A
  // itself.
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == c.id ||
        std::find(c.ancestors.begin(), c.ancestors.end(), line[i]) != c.ancestors.end()) {
      return i;
    }
  }
  return std::nullopt;
}

// Filters by diameter, then takes the smallest rank: closest kin first, then presets with
// has_nozzle_diameter set (false sorts before true), then name and id, which make the choice
// independent of list order. Unrelated presets rank last but can still win. The result points into
// `candidates`, which must outlive it.
const ExtruderCandidate* pick(const std::vector<ExtruderCandidate>& candidates,
                              const std::vector<record::Uuid>& line, double diameter) {
  const ExtruderCandidate* best = nullptr;
  auto rank = [&](const ExtruderCandidate& c) {
    auto k = kinship(line, c);
    return std::tuple{k.value_or(SIZE_MAX), !c.has_nozzle_diameter, c.display_name, c.id};
  };
  for (const auto& c : candidates) {
    if (!same_nozzle(c.nozzle, diameter)) continue;
    if (!best || rank(c) < rank(*best)) best = &c;
  }
  return best;
}

}  // namespace

std::expected<std::vector<NozzleSyncOutcome>, ProfileError> PresetStore::sync_nozzles_with_printer(
    const requests::PrinterToolheads& toolheads) {
  // The lock is a temporary, held for this statement only; the set is then used as a snapshot for
  // the whole run.
  auto set = active_set::load(connection_->lock().get());
  if (!set) return std::unexpected(set.error());
  std::string model;
  if (set->machine_preset_id) {
    if (auto machine = get(*set->machine_preset_id); machine && machine->printer_model) {
      model = store::printer_model_key(*machine->printer_model);
    }
  }
  // A set with no machine, an unreadable one or one without a model leaves the key empty and also
  // stops here, with an empty list rather than an error.
  if (model != kOwnModel) {
    base::log::info("машина набора не Quillfen — экструдеры с соплами не сверяются");
    return std::vector<NozzleSyncOutcome>{};
  }
  const auto candidates = extruder_presets(model);
  const auto presets = presets_snapshot();
  auto name_of = [&](const std::optional<record::Uuid>& id) -> std::optional<std::string> {
    if (!id) return std::nullopt;
    auto it = presets.find(*id);
    if (it == presets.end()) return std::nullopt;
    return it->second.display_name;
  };

  std::vector<NozzleSyncOutcome> outcomes;
  for (const auto& tool : toolheads.tools) {
    auto head = head_of_tool(tool.key);
    // Keys that name no head, or a head beyond the set's extruder count, get no outcome at all.
    if (!head || *head >= set->extruder_count) continue;
    NozzleSyncOutcome out;
    out.tool = tool.key;
    out.slot_idx = *head;
    out.nozzle_type = tool.material;
    const auto* slot = set->slot(*head);
    std::optional<record::Uuid> current = slot ? slot->extruder_preset_id : std::nullopt;
    out.extruder_preset_id = current;
    // Without a finite positive diameter there is nothing to compare, so the binding stays and the
    // outcome's diameter remains 0.
    if (!tool.diameter_mm || !std::isfinite(*tool.diameter_mm) || *tool.diameter_mm <= 0) {
      out.result = SyncResult::Failed;
      out.extruder_display_name = name_of(current);
      outcomes.push_back(std::move(out));
      continue;
    }
    out.diameter_mm = *tool.diameter_mm;
    // Stays empty when the slot is unbound or its preset is not among the candidates, which leads
    // to a fresh pick.
    std::optional<double> current_nozzle;
    if (current) {
      for (const auto& c : candidates) {
        if (c.id == *current) current_nozzle = c.nozzle;
      }
    }
    if (same_nozzle(current_nozzle, out.diameter_mm)) {
      out.result = SyncResult::Kept;
    } else {
      std::vector<record::Uuid> line;
      if (current) {
        line.push_back(*current);
        auto above = presets::ancestor_ids(presets, *current);
        line.insert(line.end(), above.begin(), above.end());
      }
      const auto* choice = pick(candidates, line, out.diameter_mm);
      if (!choice) {
        // The old binding is left in place, so the outcome still names the previous preset.
        out.result = SyncResult::Missing;
      } else if (auto r =
                     active_set::set_slot_extruder(connection_->lock().get(), *head, choice->id,
                                                   record::BindingOrigin::AutoFromMachine);
                 !r) {
        base::log::warn(
            "nozzle sync: slot not rebound",
            {{"slot_idx", static_cast<std::int64_t>(*head)}, {"error", r.error().text()}});
        // A failed write ends only this tool's turn; the remaining tools are still handled.
        out.result = SyncResult::Failed;
      } else {
        out.result = SyncResult::Switched;
        out.extruder_preset_id = choice->id;
      }
    }
    // Looked up after the decision, so a switched slot shows the new preset's name.
    out.extruder_display_name = name_of(out.extruder_preset_id);
    outcomes.push_back(std::move(out));
  }
  return outcomes;
}

}  // namespace profile::store
