#pragma once
// The error of every identity operation: a kind, its detail text, the fixed text form and the
// failure code a failed sign-in reports.
#include <cstdint>
#include <string>
#include <utility>

#include "core/identity_event.hpp"

namespace identity {

class IdentityError {
 public:
  enum class Kind : std::uint8_t {
    NotConfigured,
    Discovery,
    Authorization,
    Denied,
    TimedOut,
    TokenExchange,
    Refresh,
    RefreshExpired,
    Loopback,
    Cancelled,
    NotSignedIn,
    Storage,
    Io,
  };

  IdentityError(Kind kind, std::string detail = {}) : kind_(kind), detail_(std::move(detail)) {}

  static IdentityError discovery(std::string d) { return {Kind::Discovery, std::move(d)}; }
  static IdentityError authorization(std::string d) { return {Kind::Authorization, std::move(d)}; }
  static IdentityError denied(std::string d) { return {Kind::Denied, std::move(d)}; }
  static IdentityError token_exchange(std::string d) { return {Kind::TokenExchange, std::move(d)}; }
  static IdentityError refresh(std::string d) { return {Kind::Refresh, std::move(d)}; }
  static IdentityError refresh_expired(std::string d) {
    return {Kind::RefreshExpired, std::move(d)};
  }
  static IdentityError loopback(std::string d) { return {Kind::Loopback, std::move(d)}; }
  static IdentityError storage(std::string d) { return {Kind::Storage, std::move(d)}; }

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  // "token exchange failed: ..." and so on.
  std::string text() const;
  core::SignInFailureCode failure_code() const;

  bool operator==(const IdentityError&) const = default;

 private:
  Kind kind_;
  std::string detail_;
};

}  // namespace identity
