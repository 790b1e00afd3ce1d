/*
 * Copies a loaded active set into the record the interface receives. Slots lose their binding
 * origin on the way while spools keep theirs, and print_head is passed on under a condition.
 */
#include "profile/active_set/active_set_dto.hpp"

#include <algorithm>

namespace profile::active_set {

ActiveSetDto active_set_to_dto(const active_set::ActiveSet& set) {
  ActiveSetDto out;
  out.machine_preset_id = set.machine_preset_id;
  out.process_preset_id = set.process_preset_id;
  for (const auto& s : set.slots) {
    out.slots.push_back({s.slot_idx, s.extruder_preset_id, s.filament_preset_id});
  }
  out.extruder_count = set.extruder_count;
  for (const auto& s : set.spools) {
    out.spools.push_back(
        {s.spool_idx, s.filament_preset_id, s.head_idx, s.machine_slot, s.binding_origin});
  }
  out.spool_count = set.spool_count;
  // The null test must stay first, since the later terms dereference print_head. With two heads,
  // print_head 1 and both spools on head 0, the record shows none.
  if (set.print_head && set.extruder_count >= 2 && *set.print_head < set.extruder_count &&
      std::any_of(set.spools.begin(), set.spools.end(),
                  [&](const auto& s) { return s.head_idx == *set.print_head; })) {
    out.print_head = set.print_head;
  }
  out.activated_at = set.activated_at;
  return out;
}

}  // namespace profile::active_set
