#include "profile/store/preset_health_reads.hpp"

namespace profile::preset_health {

std::expected<std::map<std::string, dto::PresetHealth>, ProfileError> get_all(db::SharedDb& db) {
  return get_all(*db.lock());
}

}  // namespace profile::preset_health
