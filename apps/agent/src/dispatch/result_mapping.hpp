#pragma once
// How the router's arms turn their inputs and their services' failures into RPC outcomes, so the
// same failure gives the same code and text wherever it occurs.
#include <exception>
#include <expected>
#include <utility>

#include <nlohmann/json.hpp>

#include "record/record.hpp"
#include "server/rpc_error.hpp"
#include "server/server_state.hpp"

namespace dispatch {

using server::DispatchResult;
using server::RpcError;

// Reads the params record; an unreadable value is InvalidParams with the reader's text.
template <class T>
std::expected<T, RpcError> read_params(nlohmann::json params) {
  auto read = record::from_value<T>(std::move(params));
  if (!read) return std::unexpected(RpcError::invalid_params(read.error().text()));
  return std::move(*read);
}

// Reads a record of requests::Member fields, which cannot fail; params that is not an object has
// no members.
template <class T>
T read_members(const nlohmann::json& params) {
  return record::from_value<T>(params.is_object() ? params : nlohmann::json::object()).value();
}

// The profile-domain wrapper: a coded (profile) error anywhere in the chain keeps its own code
// and text, anything else is Internal with the outermost message.
RpcError profile_domain_error(const std::exception& failure);

// The internal wrapper and the ordinary failure of a store or handler call: Internal with the
// outermost message.
RpcError internal_error(const std::exception& failure);

}  // namespace dispatch
