/*
 * Builds the texts of failed NimbusWay calls and decides which failures may be tried again. The
 * retry test goes by kind, then by status or carried text. check_reply_status cuts a body before
 * the error carries it, so the test may parse a cut one.
 */
#include "nimbusway/error.hpp"

#include "base/utf8.hpp"
#include "http/client.hpp"
#include "record/json.hpp"

namespace nimbusway {

std::string NimbusWayError::text() const {
  switch (kind_) {
    case Kind::NotSignedIn: return "not signed in (call agent.identity.signIn first)";
    case Kind::Identity: return "identity error: " + detail_;
    case Kind::Http: return "HTTP error: " + detail_;
    case Kind::Server: return "server returned " + std::to_string(status_) + ": " + detail_;
    case Kind::Decode: return "decode error: " + detail_;
  }
  return detail_;
}

std::string_view NimbusWayError::kind_name() const {
  switch (kind_) {
    case Kind::NotSignedIn: return "not_signed_in";
    case Kind::Identity: return "identity";
    case Kind::Http: return "http";
    case Kind::Server: return "server";
    case Kind::Decode: return "decode";
  }
  return "http";
}

NimbusWayError map_call_error(const identity::IdentityError& e) {
  if (e.kind() == identity::IdentityError::Kind::NotSignedIn)
    return NimbusWayError::not_signed_in();
  return NimbusWayError::identity(e.text());
}

bool is_ai_unavailable(std::uint16_t status, std::string_view body) {
  if (status != 503) return false;
  // A 503 whose body is not JSON, such as "down", counts as an ordinary outage and stays
  // retryable.
  auto v = record::parse(body);
  if (!v || !v->is_object()) return false;
  auto it = v->find("error");
  return it != v->end() && it->is_string() && it->get<std::string>() == "ai_unavailable";
}

bool is_retryable(const NimbusWayError& e) {
  switch (e.kind()) {
    case NimbusWayError::Kind::Http: return true;
    case NimbusWayError::Kind::Server:
      return e.status() >= 500 && !is_ai_unavailable(e.status(), e.detail());
    // Must equal the stream reader's text exactly; rewording one side alone would stop retries of
    // cut streams.
    case NimbusWayError::Kind::Decode: return e.detail() == "stream ended without a done frame";
    default: return false;
  }
}

std::string truncate_text(std::string_view bytes, std::size_t limit) {
  std::string text = base::utf8_lossy(bytes);
  // The limit applies after the repair, which can lengthen the text: one invalid byte becomes
  // three.
  if (text.size() <= limit) return text;
  // A two-byte character that starts at byte 1000 is dropped whole under a limit of 1000.
  text.resize(base::utf8_prefix(text, limit).size());
  text += "...";
  return text;
}

std::string error_chain_text(const http::Error& e) { return e.message; }

}  // namespace nimbusway
