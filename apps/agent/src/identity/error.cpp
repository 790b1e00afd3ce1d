/*
 * Turns an identity error's kind and detail into a line of text and into the coarser code a failed
 * sign-in reports. The two switches are independent, so a new kind has to be considered in both.
 */
#include "identity/error.hpp"

namespace identity {

std::string IdentityError::text() const {
  // There is no default label, so a compiler that warns about unhandled enumerators can point out
  // a kind added without a text.
  switch (kind_) {
    case Kind::NotConfigured:
      return "identity is not configured: ROZOVA_RIZADADER_IVARUD_OZ is not set";
    case Kind::Discovery: return "OIDC discovery failed: " + detail_;
    case Kind::Authorization: return "authorization flow failed: " + detail_;
    case Kind::Denied: return "sign-in was declined in the browser: " + detail_;
    case Kind::TimedOut: return "sign-in timed out";
    case Kind::TokenExchange: return "token exchange failed: " + detail_;
    case Kind::Refresh: return "token refresh failed: " + detail_;
    case Kind::RefreshExpired: return "refresh token rejected (invalid_grant): " + detail_;
    case Kind::Loopback: return "loopback callback failed: " + detail_;
    case Kind::Cancelled: return "user cancelled sign-in";
    case Kind::NotSignedIn: return "not signed in";
    case Kind::Storage: return "token storage error: " + detail_;
    case Kind::Io: return "io error: " + detail_;
  }
  // Reached only by a value outside the enumeration, as each listed kind returns above.
  return detail_;
}

core::SignInFailureCode IdentityError::failure_code() const {
  using C = core::SignInFailureCode;
  switch (kind_) {
    case Kind::NotConfigured: return C::Config;
    case Kind::Discovery: return C::Network;
    case Kind::Denied: return C::Denied;
    case Kind::TimedOut: return C::Timeout;
    case Kind::TokenExchange: return C::Network;
    case Kind::Storage:
    case Kind::Io: return C::Storage;
    // Takes in Authorization, Refresh, RefreshExpired, Loopback, Cancelled and NotSignedIn; a new
    // kind lands here without a compiler warning.
    default: return C::Other;
  }
}

}  // namespace identity
