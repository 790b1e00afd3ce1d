#pragma once
// The filter of a pass over several lists of JSON records that keeps the first record of every
// text "id" and drops the later ones, and every record without a text id.
#include <set>
#include <string>

#include "record/value.hpp"

namespace profile {

// True when the record stays; its id is remembered in `seen`.
bool unique_by_id(std::set<std::string>& seen, const record::Value& record);

}  // namespace profile
