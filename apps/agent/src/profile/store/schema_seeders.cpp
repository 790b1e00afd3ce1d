/*
 * Packs two profile functions as pointers into one db::Seeders; building it seeds nothing until
 * something calls them.
 */
#include "profile/store/schema_seeders.hpp"

#include "profile/active_set/active_set_seed.hpp"
#include "profile/filament/filament_catalog.hpp"

namespace profile::store {

db::Seeders schema_seeders() {
  return db::Seeders{
      .seed_spools = &active_set::seed_spools_from_slots,
      .seed_catalog = &filament::seed_bundled,
  };
}

}  // namespace profile::store
