#pragma once
// The error of one RPC call: a code and a message, answered as the JSON-RPC `error` object.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <utility>

namespace server {

inline constexpr std::int32_t kMethodNotFoundCode = -32601;
inline constexpr std::int32_t kInvalidParamsCode = -32602;
inline constexpr std::int32_t kInternalCode = -32603;
inline constexpr std::int32_t kNotFoundCode = -33001;
inline constexpr std::int32_t kNotSignedInCode = -33002;
// The refusals of the hello handshake ("not authenticated", "invalid token").
inline constexpr std::int32_t kHandshakeCode = -32001;

// The longest `message` an answer carries; a longer one is cut there and ends in an ellipsis.
// Texts that quote a caller's value quote an excerpt of it (base::excerpt); this bounds the
// answer whatever a text holds.
inline constexpr std::size_t kMaxErrorMessageBytes = 2048;

class RpcError {
 public:
  enum class Kind { MethodNotFound, InvalidParams, NotFound, Internal, NotSignedIn, Custom };

  // The method name as received (an excerpt of a long one).
  static RpcError method_not_found(std::string method) {
    return RpcError(Kind::MethodNotFound, quoted_value(std::move(method)));
  }
  static RpcError invalid_params(std::string detail) {
    return RpcError(Kind::InvalidParams, std::move(detail));
  }
  // What was not found, as the caller named it (an excerpt of a long name).
  static RpcError not_found(std::string detail) {
    return RpcError(Kind::NotFound, quoted_value(std::move(detail)));
  }
  static RpcError internal(std::string detail) {
    return RpcError(Kind::Internal, std::move(detail));
  }
  static RpcError not_signed_in(std::string detail) {
    return RpcError(Kind::NotSignedIn, std::move(detail));
  }
  static RpcError custom(std::int32_t code, std::string message) {
    RpcError e(Kind::Custom, std::move(message));
    e.custom_code_ = code;
    return e;
  }

  Kind kind() const { return kind_; }
  // The carried text: the method name, the detail, or the custom message.
  const std::string& detail() const { return detail_; }
  std::int32_t code() const;
  // The `message` of the reply, e.g. "not implemented: agent.x", at most kMaxErrorMessageBytes.
  std::string message() const;

  // Why, where the message leaves it out (the causes under a general failure): logged, never
  // answered.
  const std::string& cause() const { return cause_; }
  RpcError with_cause(std::string cause) && {
    cause_ = std::move(cause);
    return std::move(*this);
  }

  // The answer alone: the cause is no part of it.
  bool operator==(const RpcError& o) const {
    return kind_ == o.kind_ && detail_ == o.detail_ && custom_code_ == o.custom_code_;
  }

 private:
  RpcError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  static std::string quoted_value(std::string value);

  Kind kind_;
  std::string detail_;
  std::int32_t custom_code_ = 0;
  std::string cause_;
};

// The message text (what the "rpc failed" warning writes).
std::string rpc_error_text(const RpcError& error);

// A general failure as an RpcError: a base::CallerFileError anywhere in its chain gives
// InvalidParams with its text; a base::CodedError anywhere in its chain (a profile error,
// for one) gives Custom with its code and its own text, context texts left out; anything else
// gives Internal with the outermost message only.
RpcError rpc_error_from_failure(const std::exception& failure);
RpcError rpc_error_from_failure(const std::exception_ptr& failure);

}  // namespace server
