/*
 * Rests on `std::set::insert`, whose `second` is false when the id was already in `seen`.
 */
#include "profile/unique_by_id.hpp"

namespace profile {

bool unique_by_id(std::set<std::string>& seen, const record::Value& record) {
  if (!record.is_object()) return false;
  auto id = record.find("id");
  if (id == record.end() || !id->is_string()) return false;
  return seen.insert(id->get<std::string>()).second;
}

}  // namespace profile
