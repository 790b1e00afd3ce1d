#pragma once
// The production journal of the NimbusWay service as the traceability methods see it: its
// failures in the user's words, the checks of run ids and serial numbers, the lookup of a part
// by name, and one JSON request through the NimbusWay client.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "record/uuid.hpp"
#include "record/value.hpp"
#include "traceability/error.hpp"

namespace nimbusway {
class NimbusWayClient;
class NimbusWayError;
}  // namespace nimbusway

namespace traceability {

inline constexpr std::string_view kSignInText = "Войдите в аккаунт компании";

// The journal's failure as the user reads it; the service's body never reaches the user.
TraceabilityError production_error_from_status(const nimbusway::NimbusWayError& error);

// params "run_id": a UUID in any of its four text forms, else invalid input "run_id must be a
// UUID".
std::expected<record::Uuid, TraceabilityError> run_id_param(const record::Value& params);

// Six characters 0-9/A-F, or "S-" and twelve of them.
bool is_valid_serial(std::string_view serial);

// The first element of list."parts" whose "part"."name" equals `name` after full Unicode
// lower-casing of both; a copy of its "part".
std::optional<record::Value> find_part_by_name(const record::Value& list, std::string_view name);

// One request with the signed-in user's bearer token (no client: not signed in); failures mapped.
boost::asio::awaitable<std::expected<record::Value, TraceabilityError>> journal_request(
    const nimbusway::NimbusWayClient* client, std::string method, std::string path,
    std::optional<record::Value> body);

// The same, with the service's own failure kept for callers that look at the status.
boost::asio::awaitable<std::expected<record::Value, nimbusway::NimbusWayError>> journal_call(
    const nimbusway::NimbusWayClient& client, std::string method, std::string path,
    std::optional<record::Value> body);

}  // namespace traceability
