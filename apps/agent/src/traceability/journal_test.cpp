// The journal's failures in the user's words, and the checks made before any request.
#include "traceability/journal.hpp"

#include <gtest/gtest.h>

#include "nimbusway/error.hpp"
#include "record/json.hpp"

namespace traceability {
namespace {

using nimbusway::NimbusWayError;
using Value = record::Value;

std::string journal_error_text(const server::RpcError& e) { return std::to_string(e.code()) + " " + e.message(); }

TEST(Journal, FailuresInTheUsersWords) {
  struct Case {
    NimbusWayError error;
    std::string want;
  } cases[] = {
      {NimbusWayError::not_signed_in(), "-33002 not signed in: Войдите в аккаунт компании"},
      {NimbusWayError::server(400, "x"), "-32602 invalid params: Проверьте данные серийной маркировки"},
      {NimbusWayError::server(422, "x"), "-32602 invalid params: Проверьте данные серийной маркировки"},
      {NimbusWayError::server(401, "x"), "-33002 not signed in: Войдите в аккаунт компании"},
      {NimbusWayError::server(402, "x"), "-32060 Производственный журнал недоступен в тарифе компании"},
      {NimbusWayError::server(403, "x"), "-32061 Недостаточно прав на производственный журнал"},
      {NimbusWayError::server(404, "x"), "-33001 not found: Паспорт или API серийной маркировки не найден"},
      {NimbusWayError::server(409, "x"),
       "-32062 Паспорт уже зафиксирован с другими данными. Для новой печати нужны новые номера"},
      {NimbusWayError::server(500, "secret body"),
       "-32603 internal: Не удалось связаться с производственным журналом. Повторите запрос"},
      {NimbusWayError::http("refused"),
       "-32603 internal: Не удалось связаться с производственным журналом. Повторите запрос"},
      {NimbusWayError::decode("bad"),
       "-32603 internal: Не удалось связаться с производственным журналом. Повторите запрос"},
  };
  for (const auto& c : cases) EXPECT_EQ(journal_error_text(production_error_from_status(c.error)), c.want);
}

TEST(Journal, RunIdsAndSerials) {
  const std::string lower = "3f2c1a9e-0d4b-4c6a-8e1f-2b7d9c0a5e11";
  for (const char* form : {"3f2c1a9e-0d4b-4c6a-8e1f-2b7d9c0a5e11", "{3F2C1A9E-0D4B-4C6A-8E1F-2B7D9C0A5E11}",
                           "3f2c1a9e0d4b4c6a8e1f2b7d9c0a5e11",
                           "urn:uuid:3f2c1a9e-0d4b-4c6a-8e1f-2b7d9c0a5e11"}) {
    auto id = run_id_param(Value{{"run_id", form}});
    ASSERT_TRUE(id) << form;
    EXPECT_EQ(id->to_string(), lower);
  }
  for (const Value& bad : {Value{{"run_id", 5}}, Value{{"run_id", "x"}}, Value::object(), Value()}) {
    auto id = run_id_param(bad);
    ASSERT_FALSE(id);
    EXPECT_EQ(journal_error_text(id.error()), "-32602 invalid params: run_id must be a UUID");
  }
  for (const char* ok : {"00AB12", "S-0000000000AB", "FFFFFF"}) EXPECT_TRUE(is_valid_serial(ok)) << ok;
  for (const char* bad : {"00ab12", "S-12AB", "00AB1", "X-0000000000AB", "S-0000000000ab", ""}) {
    EXPECT_FALSE(is_valid_serial(bad)) << bad;
  }
}

TEST(Journal, PartsFoundByName) {
  auto list = *record::parse(R"({"parts":[{"x":1},{"part":{"name":3}},
      {"part":{"name":"Bracket","id":1}},{"part":{"name":"bracket","id":2}},
      {"part":{"name":"ДЕТАЛЬ","id":3}}]})");
  EXPECT_EQ(find_part_by_name(list, "BRACKET"), (Value{{"name", "Bracket"}, {"id", 1}}));
  EXPECT_EQ((*find_part_by_name(list, "деталь"))["id"], 3);
  EXPECT_FALSE(find_part_by_name(list, "Other"));
  EXPECT_FALSE(find_part_by_name(Value{{"parts", Value::object()}}, "Bracket"));
  EXPECT_FALSE(find_part_by_name(Value::object(), "Bracket"));
}

}  // namespace
}  // namespace traceability
