/*
 * Holds plain value records and the functions that turn them into JSON. An event wraps a full
 * status, which in turn may wrap a user and a running attempt, and the `to_value` overloads follow
 * that nesting from the innermost record outwards. They are ordinary functions, so each must stay
 * declared above the one that calls it. Nothing here checks that the fields agree with each other;
 * whoever fills a record has to see to that.
 */
#pragma once
// What the agent tells the interface about the user's sign-in: the status, the signed-in user,
// the pending attempt and the event sent on every change. Written as JSON values (keys in
// ascending byte order); the identity service fills them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace core {

struct IdentityUser {
  std::string sub;
  std::optional<std::string> email;
  std::optional<std::string> name;
  std::optional<std::string> preferred_username;

  bool operator==(const IdentityUser&) const = default;
};

// A sign-in attempt that has started and not ended.
struct SigningIn {
  std::uint64_t started_at_ms = 0;
  std::uint64_t expires_at_ms = 0;
  // Offered only when the browser could not be opened.
  std::optional<std::string> authorize_url;

  bool operator==(const SigningIn&) const = default;
};

struct IdentityStatus {
  bool signed_in = false;
  std::optional<IdentityUser> user;
  std::optional<SigningIn> signing_in;

  // Compares member by member, nested records included, so `IdentityUser` and `SigningIn` must
  // keep their own `==` for this one to exist.
  bool operator==(const IdentityStatus&) const = default;
};

enum class IdentityEventKind : std::uint8_t {
  SignedIn,
  SignedOut,
  SignInFailed,
  SignInCancelled,
  SignInWaiting,
};

enum class SignInFailureCode : std::uint8_t { Timeout, Denied, Network, Storage, Config, Other };

struct SignInFailure {
  SignInFailureCode code = SignInFailureCode::Other;
  std::string detail;
};

struct IdentityEvent {
  IdentityEventKind kind = IdentityEventKind::SignedOut;
  IdentityStatus status;
  std::optional<SignInFailure> failure;
};

inline std::string_view to_text(IdentityEventKind k) {
  switch (k) {
    case IdentityEventKind::SignedIn: return "signed_in";
    case IdentityEventKind::SignedOut: return "signed_out";
    case IdentityEventKind::SignInFailed: return "sign_in_failed";
    case IdentityEventKind::SignInCancelled: return "sign_in_cancelled";
    case IdentityEventKind::SignInWaiting: return "sign_in_waiting";
  }
  // Reached only by a value outside the enumerators. The views returned here point at string
  // literals, so they never dangle.
  return "signed_out";
}

inline std::string_view to_text(SignInFailureCode c) {
  switch (c) {
    case SignInFailureCode::Timeout: return "timeout";
    case SignInFailureCode::Denied: return "denied";
    case SignInFailureCode::Network: return "network";
    case SignInFailureCode::Storage: return "storage";
    case SignInFailureCode::Config: return "config";
    case SignInFailureCode::Other: return "other";
  }
  return "other";
}

namespace detail {
inline nlohmann::json text_or_null(const std::optional<std::string>& s) {
  // Both branches are built as json to give the conditional one type; a bare `nullptr` could be
  // converted to a string instead.
  return s ? nlohmann::json(*s) : nlohmann::json(nullptr);
}
}  // namespace detail

// A missing claim stays in the object as null: with only `sub` set to "u1", the result is
// {"email":null,"name":null,"preferred_username":null,"sub":"u1"}.
inline nlohmann::json to_value(const IdentityUser& u) {
  return nlohmann::json{{"sub", u.sub},
                        {"email", detail::text_or_null(u.email)},
                        {"name", detail::text_or_null(u.name)},
                        {"preferred_username", detail::text_or_null(u.preferred_username)}};
}

inline nlohmann::json to_value(const SigningIn& s) {
  nlohmann::json out{{"startedAtMs", s.started_at_ms}, {"expiresAtMs", s.expires_at_ms}};
  if (s.authorize_url) out["authorizeUrl"] = *s.authorize_url;
  return out;
}

// Unlike the user's claims, an absent part is left out altogether, so a default status gives just
// {"signedIn":false}.
inline nlohmann::json to_value(const IdentityStatus& s) {
  nlohmann::json out{{"signedIn", s.signed_in}};
  if (s.user) out["user"] = to_value(*s.user);
  if (s.signing_in) out["signingIn"] = to_value(*s.signing_in);
  return out;
}

inline nlohmann::json to_value(const IdentityEvent& e) {
  nlohmann::json out{{"kind", std::string(to_text(e.kind))}, {"status", to_value(e.status)}};
  // Depends on `failure` being set, not on `kind`, so a failure attached to another kind is
  // written too.
  if (e.failure) {
    out["failure"] = nlohmann::json{{"code", std::string(to_text(e.failure->code))},
                                    {"detail", e.failure->detail}};
  }
  return out;
}

}  // namespace core
