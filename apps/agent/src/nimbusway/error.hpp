#pragma once
// The error of every NimbusWay call, its text form, the retry test, and the bounded texts that
// quote reply bodies.
#include <cstdint>
#include <string>
#include <string_view>

#include "identity/error.hpp"

namespace http {
struct Error;
}

namespace nimbusway {

class NimbusWayError {
 public:
  enum class Kind : std::uint8_t { NotSignedIn, Identity, Http, Server, Decode };

  static NimbusWayError not_signed_in() { return NimbusWayError(Kind::NotSignedIn, {}, 0); }
  static NimbusWayError identity(std::string text) { return {Kind::Identity, std::move(text), 0}; }
  static NimbusWayError http(std::string text) { return {Kind::Http, std::move(text), 0}; }
  static NimbusWayError server(std::uint16_t status, std::string body) {
    return {Kind::Server, std::move(body), status};
  }
  static NimbusWayError decode(std::string text) { return {Kind::Decode, std::move(text), 0}; }

  Kind kind() const { return kind_; }
  // The carried text (the body for Server).
  const std::string& detail() const { return detail_; }
  std::uint16_t status() const { return status_; }
  // "not signed in (call agent.identity.signIn first)", "server returned 502: boom", ...
  std::string text() const;
  // "not_signed_in", "identity", "http", "server", "decode".
  std::string_view kind_name() const;

  bool operator==(const NimbusWayError&) const = default;

 private:
  NimbusWayError(Kind k, std::string d, std::uint16_t s) : kind_(k), detail_(std::move(d)), status_(s) {}
  Kind kind_;
  std::string detail_;
  std::uint16_t status_;
};

// NotSignedIn stays itself; every other identity error carries its text.
NimbusWayError map_call_error(const identity::IdentityError& e);
bool is_retryable(const NimbusWayError& e);
// 503 with a JSON object body whose "error" is "ai_unavailable".
bool is_ai_unavailable(std::uint16_t status, std::string_view body);

// Bytes as UTF-8 (invalid sequences replaced), cut at a character boundary to `limit` bytes with
// "..." appended when cut.
std::string truncate_text(std::string_view bytes, std::size_t limit);
// The transport failure's text and its causes.
std::string error_chain_text(const http::Error& e);

}  // namespace nimbusway
