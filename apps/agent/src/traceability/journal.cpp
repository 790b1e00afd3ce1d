/*
 * Checks traceability input and sends JSON requests through the NimbusWay client, turning its
 * failures into TraceabilityError values. journal_request refuses a null client, then awaits
 * journal_call and maps a failure through production_error_from_status; a caller that needs the
 * raw status awaits journal_call directly. The run id, serial and part checks work on their
 * arguments alone, and no function here keeps state between calls.
 */
#include "traceability/journal.hpp"

#include "model_intake/text.hpp"
#include "nimbusway/client.hpp"
#include "nimbusway/error.hpp"

namespace traceability {

using Kind = TraceabilityError::Kind;

TraceabilityError production_error_from_status(const nimbusway::NimbusWayError& error) {
  using Status = nimbusway::NimbusWayError::Kind;
  // Tested apart from the status switch, which runs only for Server errors; this kind and a 401
  // end in the same sign-in answer.
  if (error.kind() == Status::NotSignedIn) return {Kind::NotSignedIn, std::string(kSignInText)};
  if (error.kind() == Status::Server) {
    switch (error.status()) {
      case 400:
      case 422: return {Kind::InvalidInput, "Проверьте данные серийной маркировки"};
      case 401: return {Kind::NotSignedIn, std::string(kSignInText)};
      case 402:
        return {Kind::PlanLacksJournal, "Производственный журнал недоступен в тарифе компании"};
      case 403: return {Kind::NoJournalRights, "Недостаточно прав на производственный журнал"};
      case 404: return {Kind::NotFound, "Паспорт или API серийной маркировки не найден"};
      case 409: return TraceabilityError::journal_conflict();
      // Any other status, such as 500, leaves the switch and shares the general answer below with
      // failures that are neither Server nor NotSignedIn.
      default: break;
    }
  }
  return {Kind::Internal, "Не удалось связаться с производственным журналом. Повторите запрос"};
}

std::expected<record::Uuid, TraceabilityError> run_id_param(const record::Value& params) {
  if (params.is_object()) {
    auto it = params.find("run_id");
    if (it != params.end() && it->is_string()) {
      // A string that does not parse falls through to the same error as a missing key, a
      // non-string value or params that are no object.
      if (auto id = record::Uuid::parse(it->get_ref<const std::string&>())) return *id;
    }
  }
  return std::unexpected(TraceabilityError::invalid_input("run_id must be a UUID"));
}

bool is_valid_serial(std::string_view serial) {
  auto hex_upper = [](std::string_view s) {
    for (char c : s) {
      if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
    }
    return true;
  };
  if (serial.size() == 6) return hex_upper(serial);
  // The prefix takes 2 of the 14 characters, so twelve are left to check; "S-0000000000ab" passes
  // the length and the prefix and fails on its lower-case letters.
  if (serial.size() == 14 && serial.starts_with("S-")) return hex_upper(serial.substr(2));
  return false;
}

std::optional<record::Value> find_part_by_name(const record::Value& list, std::string_view name) {
  if (!list.is_object()) return std::nullopt;
  auto parts = list.find("parts");
  if (parts == list.end() || !parts->is_array()) return std::nullopt;
  const std::string wanted = model_intake::text::to_lower(name);
  for (const auto& element : *parts) {
    // A malformed element is passed over, not treated as a failure, so one bad entry cannot hide a
    // later match.
    if (!element.is_object()) continue;
    auto part = element.find("part");
    if (part == element.end() || !part->is_object()) continue;
    auto part_name = part->find("name");
    if (part_name == part->end() || !part_name->is_string()) continue;
    if (model_intake::text::to_lower(part_name->get_ref<const std::string&>()) == wanted) {
      return *part;
    }
  }
  return std::nullopt;
}

boost::asio::awaitable<std::expected<record::Value, nimbusway::NimbusWayError>> journal_call(
    const nimbusway::NimbusWayClient& client, std::string method, std::string path,
    std::optional<record::Value> body) {
  // The client's own time-out applies: journal requests set none of their own.
  auto reply = co_await client.post_json(std::move(method), std::move(path), std::move(body));
  co_return reply;
}

boost::asio::awaitable<std::expected<record::Value, TraceabilityError>> journal_request(
    const nimbusway::NimbusWayClient* client, std::string method, std::string path,
    std::optional<record::Value> body) {
  if (client == nullptr) {
    co_return std::unexpected(TraceabilityError{Kind::NotSignedIn, std::string(kSignInText)});
  }
  auto reply = co_await journal_call(*client, std::move(method), std::move(path), std::move(body));
  if (!reply) co_return std::unexpected(production_error_from_status(reply.error()));
  co_return std::move(*reply);
}

}  // namespace traceability
