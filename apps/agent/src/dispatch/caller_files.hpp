#pragma once
// Refusing, in a handler, a path a caller named to read that is not a regular file: a FIFO, a
// device, a socket or a folder answers "invalid params: <path>: not a regular file".
#include <optional>
#include <string>

#include "server/rpc_error.hpp"

namespace dispatch {

// The refusal, or none for a regular file and for a path that does not open at all (the method
// reports that in its own words). Opens without waiting; blocking only as long as the file
// system takes, so call it where the handler's file work runs.
std::optional<server::RpcError> refuse_irregular_file(const std::string& path);

}  // namespace dispatch
