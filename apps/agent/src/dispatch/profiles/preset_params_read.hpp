#pragma once
// Readers of the preset methods' id and text members.
#include <expected>
#include <string>
#include <string_view>

#include "record/uuid.hpp"
#include "requests/member.hpp"
#include "server/rpc_error.hpp"

namespace dispatch::profiles::preset {

// A preset id member: missing or not a text is "missing <name>", a text that is no UUID
// "<name> is not a preset id: <text>" (both invalid params).
std::expected<record::Uuid, server::RpcError> id_param(const requests::Member<std::string>& member,
                                                       std::string_view name);

// A text member; missing or not a text is invalid params "missing <name>".
std::expected<std::string, server::RpcError> text_param(const requests::Member<std::string>& member,
                                                        std::string_view name);

}  // namespace dispatch::profiles::preset
