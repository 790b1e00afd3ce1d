#include "server/rpc_error.hpp"

#include "base/caller_files.hpp"
#include "base/error.hpp"
#include "base/utf8.hpp"

namespace server {

std::int32_t RpcError::code() const {
  switch (kind_) {
    case Kind::MethodNotFound: return kMethodNotFoundCode;
    case Kind::InvalidParams: return kInvalidParamsCode;
    case Kind::NotFound: return kNotFoundCode;
    case Kind::Internal: return kInternalCode;
    case Kind::NotSignedIn: return kNotSignedInCode;
    case Kind::Custom: return custom_code_;
  }
  return kInternalCode;
}

std::string RpcError::quoted_value(std::string value) {
  if (value.size() <= base::kExcerptBytes) return value;
  return base::excerpt(value);
}

namespace {
std::string bounded(std::string_view prefix, std::string_view detail) {
  std::string text(prefix);
  if (prefix.size() + detail.size() <= kMaxErrorMessageBytes) {
    text += detail;
    return text;
  }
  // One byte past the bound, so that the cut sees where the character there begins.
  text += detail.substr(0, kMaxErrorMessageBytes + 1 - prefix.size());
  return base::excerpt(text, kMaxErrorMessageBytes);
}
}  // namespace

std::string RpcError::message() const {
  switch (kind_) {
    case Kind::MethodNotFound: return bounded("not implemented: ", detail_);
    case Kind::InvalidParams: return bounded("invalid params: ", detail_);
    case Kind::NotFound: return bounded("not found: ", detail_);
    case Kind::Internal: return bounded("internal: ", detail_);
    case Kind::NotSignedIn: return bounded("not signed in: ", detail_);
    case Kind::Custom: return bounded("", detail_);
  }
  return bounded("", detail_);
}

std::string rpc_error_text(const RpcError& error) { return error.message(); }

namespace {
// The chain under a failure whose answer is its outer text alone; empty when there is none.
std::string hidden_cause(const std::exception& failure) {
  const auto parts = base::chain(failure);
  return parts.size() > 1 ? base::chain_text(failure) : std::string();
}
}  // namespace

RpcError rpc_error_from_failure(const std::exception& failure) {
  // A file the caller named that cannot be read is the caller's mistake, whatever wraps it.
  if (const auto* file = base::find_in_chain<base::CallerFileError>(failure)) {
    return RpcError::invalid_params(file->what());
  }
  if (const auto* coded = base::find_in_chain<base::CodedError>(failure)) {
    return RpcError::custom(coded->rpc_code(), coded->what());
  }
  if (const auto* error = dynamic_cast<const base::Error*>(&failure)) {
    return RpcError::internal(error->message()).with_cause(hidden_cause(failure));
  }
  return RpcError::internal(failure.what());
}

RpcError rpc_error_from_failure(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return rpc_error_from_failure(e);
  } catch (...) {
    return RpcError::internal("unknown failure");
  }
}

}  // namespace server
