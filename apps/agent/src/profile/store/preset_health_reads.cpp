/*
 * Forwards to the connection overload, holding the temporary lock until it returns.
 */
#include "profile/store/preset_health_reads.hpp"

namespace profile::store::preset_health {

std::expected<std::map<std::string, PresetHealth>, ProfileError> get_all(db::SharedDb& db) {
  return get_all(*db.lock());
}

}  // namespace profile::store::preset_health
