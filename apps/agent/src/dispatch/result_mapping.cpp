#include "dispatch/result_mapping.hpp"

#include "base/error.hpp"

namespace dispatch {

RpcError profile_domain_error(const std::exception& failure) {
  return server::rpc_error_from_failure(failure);
}

RpcError internal_error(const std::exception& failure) {
  if (const auto* error = dynamic_cast<const base::Error*>(&failure)) {
    const auto parts = base::chain(failure);
    return RpcError::internal(error->message())
        .with_cause(parts.size() > 1 ? base::chain_text(failure) : std::string());
  }
  return RpcError::internal(failure.what());
}

}  // namespace dispatch
