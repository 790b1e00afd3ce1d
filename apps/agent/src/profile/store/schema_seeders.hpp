#pragma once
// The seeds the profile module gives the agent database's schema set-up: the spools of the active
// set and the built-in filament catalog. The start-up opens both connections to agent.db with
// these (db::open(path, profile::store::schema_seeders()), db::init_schema(conn, ...)).

#include "core/db.hpp"

namespace profile::store {

db::Seeders schema_seeders();

}  // namespace profile::store
