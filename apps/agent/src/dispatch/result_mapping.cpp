#include "dispatch/result_mapping.hpp"

#include "base/error.hpp"

namespace dispatch {

RpcError profile_domain_error(const std::exception& failure) {
  return server::rpc_error_from_failure(failure);
}

RpcError internal_error(const std::exception& failure) {
  if (const auto* error = dynamic_cast<const base::Error*>(&failure)) {
    return RpcError::internal(error->message());
  }
  return RpcError::internal(failure.what());
}

}  // namespace dispatch
