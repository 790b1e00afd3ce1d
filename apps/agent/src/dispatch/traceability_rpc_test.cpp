// The journal's failures in the user's words, as the traceability methods answer them: each kind
// with its code, the text as it is.
#include "dispatch/traceability_rpc.hpp"

#include <gtest/gtest.h>

#include "nimbusway/error.hpp"
#include "record/json.hpp"
#include "traceability/journal.hpp"

namespace dispatch {
namespace {

using nimbusway::NimbusWayError;
using traceability::production_error_from_status;
using Value = record::Value;

// Joins code and message so that one comparison checks both. A journal code yields, for example,
// "-32060 " and the bare text, while the standard kinds add a prefix such as "invalid params: ".
std::string journal_error_text(const traceability::TraceabilityError& error) {
  const server::RpcError e = from_traceability_error(error);
  return std::to_string(e.code()) + " " + e.message();
}

// Runs both steps, client error to traceability error to RPC error. The placeholder details ("x",
// "secret body", "refused", "bad") appear in no expected string, so a server's body or a transport
// message must not reach the user. Several causes share an answer: 400 and 422 are both invalid
// input, 401 equals the local not-signed-in error, and 500, transport and decode failures are all
// internal.
TEST(TraceabilityRpc, FailuresInTheUsersWords) {
  struct Case {
    NimbusWayError error;
    std::string want;
  } cases[] = {
      {NimbusWayError::not_signed_in(), "-33002 not signed in: Войдите в аккаунт компании"},
      {NimbusWayError::server(400, "x"),
       "-32602 invalid params: Проверьте данные серийной маркировки"},
      {NimbusWayError::server(422, "x"),
       "-32602 invalid params: Проверьте данные серийной маркировки"},
      {NimbusWayError::server(401, "x"), "-33002 not signed in: Войдите в аккаунт компании"},
      {NimbusWayError::server(402, "x"),
       "-32060 Производственный журнал недоступен в тарифе компании"},
      {NimbusWayError::server(403, "x"), "-32061 Недостаточно прав на производственный журнал"},
      {NimbusWayError::server(404, "x"),
       "-33001 not found: Паспорт или API серийной маркировки не найден"},
      {NimbusWayError::server(409, "x"),
       "-32062 Паспорт уже зафиксирован с другими данными. Для новой печати нужны новые номера"},
      {NimbusWayError::server(500, "secret body"),
       "-32603 internal: Не удалось связаться с производственным журналом. Повторите запрос"},
      {NimbusWayError::http("refused"),
       "-32603 internal: Не удалось связаться с производственным журналом. Повторите запрос"},
      {NimbusWayError::decode("bad"),
       "-32603 internal: Не удалось связаться с производственным журналом. Повторите запрос"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(journal_error_text(production_error_from_status(c.error)), c.want);
}

TEST(TraceabilityRpc, RunIdRefusedAsInvalidParams) {
  // Four shapes get the same answer: a run_id of the wrong type, a string that is not a UUID, an
  // object without the key, and a default-constructed value.
  for (const Value& bad :
       {Value{{"run_id", 5}}, Value{{"run_id", "x"}}, Value::object(), Value()}) {
    auto id = traceability::run_id_param(bad);
    // Must stop the test on success, because the next line reads the error.
    ASSERT_FALSE(id);
    EXPECT_EQ(journal_error_text(id.error()), "-32602 invalid params: run_id must be a UUID");
  }
}

}  // namespace
}  // namespace dispatch
