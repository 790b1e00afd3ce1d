#pragma once
// The active set as the interface receives it. The single-head choice is shown only while it
// can apply: two heads or more, the head exists, and some spool is fed by it.
#include "profile/active_set/active_set.hpp"
#include "profile/active_set/records.hpp"

namespace profile::active_set {

ActiveSetDto active_set_to_dto(const active_set::ActiveSet& set);

}  // namespace profile::active_set
