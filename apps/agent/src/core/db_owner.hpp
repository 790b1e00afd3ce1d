#pragma once
// Whether an existing agent.db is one this agent may write into.
//
// db::open runs check_owner before its first write. A file passes when it holds nothing yet, or
// when it holds at least one of the agent's tables and every agent table in it has the columns
// the agent's scripts give it (the columns later versions added aside, since older files gain
// them at the opening). A file of another program, or one whose store version a newer agent
// stamped, is refused: writing the agent's tables or its version-1 conversion into it would
// change a file this agent does not understand.

#include <cstdint>
#include <optional>
#include <string>

#include "core/sqlite.hpp"

namespace db {

// The form of the preset folder recorded in schema_meta; a higher stamp is a newer agent's.
inline constexpr std::int64_t kStoreVersion = 2;

// The reason given for a store stamped with `version` above kStoreVersion.
std::string newer_store_reason(std::int64_t version);

// Why the store's stamp is not one this agent may write under (a newer version, or a value that
// is no version it knows), or none: a stamp 1 to kStoreVersion, or no stamp.
std::optional<std::string> store_version_refusal(Connection& conn);

// Throws base::Error with the reason when the file is not this agent's to write; reads only.
void check_owner(Connection& conn);

}  // namespace db
