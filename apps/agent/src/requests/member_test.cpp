// Members read on their own: a record of them reads from any object, and each member says
// whether it was there, was null, and what it read as.
#include <gtest/gtest.h>

#include "record/json.hpp"
#include "record/record.hpp"
#include "requests/member_checks.hpp"
#include "requests/member_params.hpp"

namespace requests {
namespace {

using Json = record::Value;

template <class T>
std::optional<T> member_value(const Json& value) {
  return record::from_value<Member<T>>(value).value().value();
}

TEST(Member, EnumeratedArgumentsAreReadByExactName) {
  EXPECT_EQ(member_value<record::PresetKind>("Filament"), record::PresetKind::Filament);
  EXPECT_EQ(member_value<record::PresetKind>("filament"), std::nullopt);
  EXPECT_EQ(member_value<record::PresetKind>(nullptr), std::nullopt);
  EXPECT_EQ(record::from_value<PresetDeriveParams>(Json::object()).value().kind.value(),
            std::nullopt);
  EXPECT_EQ(member_value<record::SettingScope>({{"Machine", nullptr}}),
            record::SettingScope::Machine);
  EXPECT_EQ(member_value<record::ExternalFormat>("prusa"), record::ExternalFormat::Prusa);
  EXPECT_EQ(member_value<record::ExternalFormat>("Prusa"), std::nullopt);
  for (const Json& v : {Json(-1), Json(4294967296), Json(1.0), Json("1"), Json(true)}) {
    EXPECT_EQ(member_value<std::uint32_t>(v), std::nullopt) << v.dump();
  }
  EXPECT_EQ(member_value<std::uint32_t>(4294967295u), 4294967295u);
  EXPECT_EQ(member_value<std::uint32_t>(0), 0u);
}

// What setting.set sees of each member: a record of members never fails, whatever its params.
TEST(Member, EachMemberSaysWhetherItWasGivenAndWhatItReadAs) {
  struct Case {
    const char* params;
    bool present, null, read;
    const char* refused;  // the value kept when it did not read, as compact text
  };
  const Case cases[] = {
      {R"({})", false, false, false, "null"},
      {R"({"key":null})", true, true, false, "null"},
      {R"({"key":"infill"})", true, false, true, "null"},
      {R"({"key":7})", true, false, false, "7"},
      {R"({"key":{"a":[1]}})", true, false, false, R"({"a":[1]})"},
  };
  for (const auto& c : cases) {
    auto read = record::from_value<SettingSetParams>(*record::parse(c.params));
    ASSERT_TRUE(read.has_value()) << c.params;
    const Member<std::string>& key = read->key;
    EXPECT_EQ(key.present, c.present) << c.params;
    EXPECT_EQ(key.null, c.null) << c.params;
    EXPECT_EQ(key.given(), c.present && !c.null) << c.params;
    EXPECT_EQ(key.get() != nullptr, c.read) << c.params;
    EXPECT_EQ(record::to_compact(key.refused), c.refused) << c.params;
    EXPECT_FALSE(read->scope.present) << c.params;
  }
}

// The reader's own text stays with a member that did not read, for the methods that answer it.
TEST(Member, AnUnreadableMemberKeepsTheReadersText) {
  auto read = record::from_value<PresetListParams>(*record::parse(R"({"source":"Nope"})"));
  ASSERT_TRUE(read.has_value());
  ASSERT_FALSE(read->source.read.has_value());
  EXPECT_EQ(read->source.read.error().text(),
            "unknown variant `Nope`, expected `system` or `user`");
}

// An absent member read as null: the apply batch's writes and a window answer.
TEST(Member, AnAbsentMemberReadsAsNullWhereAHandlerAsksSo) {
  auto batch = record::from_value<ApplyBatchParams>(Json::object()).value();
  ASSERT_FALSE(batch.writes.read_or_null().has_value());
  EXPECT_EQ(batch.writes.read_or_null().error().text(), "invalid type: null, expected a sequence");
  auto answer = record::from_value<WindowAnswerParams>(Json::object()).value();
  EXPECT_EQ(answer.answer.read_or_null().value(), Json(nullptr));
  auto given = record::from_value<WindowAnswerParams>(Json{{"answer", {1, 2}}}).value();
  EXPECT_EQ(given.answer.read_or_null().value(), Json({1, 2}));
}

// A list of caller files names the text path of each object entry and nothing else: an entry
// given by position is no object, and evidence that is no object holds no log files.
TEST(Member, ACallerFileListNamesOnlyTheTextPathsOfItsObjects) {
  const auto params = *record::parse(
      R"({"objects":[{"path":"/m/a.stl"},"/m/b.stl",["/m/c.stl"],{"path":3},{"name":"d"},)"
      R"({"path":"/m/e.stl","name":"e"}],"evidence":[{"log_files":[{"path":"/l/x.log"}]}]})");
  auto read = record::from_value<EvidenceParams>(params);
  ASSERT_TRUE(read.has_value());
  std::vector<std::string> paths;
  for (const auto& entry : read->objects.read.value()) {
    if (!entry.read) continue;
    if (auto path = entry.read->find("path"); path != entry.read->end() && path->second.read) {
      paths.push_back(*path->second.read);
    }
  }
  EXPECT_EQ(paths, (std::vector<std::string>{"/m/a.stl", "/m/e.stl"}));
  auto prepare = record::from_value<PrepareRunParams>(params);
  ASSERT_TRUE(prepare.has_value());
  EXPECT_TRUE(prepare->evidence.given());
  EXPECT_FALSE(prepare->evidence.read.has_value());
}

// The checks tell absent from null from another kind, take null as a value of a member read as
// any value, and leave an absent or null optional member unrefused.
TEST(MemberChecks, EachCheckRefusesOnlyItsOwnLacks) {
  const auto why = [](const Lack& lack) {
    const char* kinds[] = {"absent", "null", "mistyped"};
    return std::string(kinds[lack.kind]) + (lack.reader.message.empty() ? "" : "!");
  };
  const auto malformed = [](const std::string& text, const std::string&) {
    return "malformed " + text;
  };
  struct Case {
    const char* params;
    const char* required;  // each: the value, or the refusal
    const char* optional;
    const char* uuid;
    const char* uuid_or_null;
    const char* any;  // required of a member read as any value
  };
  const Case cases[] = {
      {R"({})", "absent", "none", "absent", "none", "absent"},
      {R"({"key":null,"value":null})", "null!", "none", "null!", "none", "null"},
      {R"({"key":7,"value":7})", "mistyped!", "mistyped!", "mistyped!", "mistyped!", "7"},
      {R"({"key":"x"})", "x", "x", "malformed x", "malformed x", "absent"},
      {R"({"key":"6f1c2a9e-0b7d-4c53-9a4e-2d8b1f3c5e70"})", "6f1c2a9e-0b7d-4c53-9a4e-2d8b1f3c5e70",
       "6f1c2a9e-0b7d-4c53-9a4e-2d8b1f3c5e70", "6f1c2a9e-0b7d-4c53-9a4e-2d8b1f3c5e70",
       "6f1c2a9e-0b7d-4c53-9a4e-2d8b1f3c5e70", "absent"},
  };
  const auto text = [](const auto& got, auto show) { return got ? show(*got) : got.error(); };
  for (const auto& c : cases) {
    const auto p = record::from_value<SettingSetParams>(*record::parse(c.params)).value();
    EXPECT_EQ(text(required(p.key, why), [](const std::string& s) { return s; }), c.required)
        << c.params;
    EXPECT_EQ(text(optional(p.key, why),
                   [](const std::optional<std::string>& s) { return s ? *s : "none"; }),
              c.optional)
        << c.params;
    EXPECT_EQ(
        text(uuid(p.key, why, malformed), [](const record::Uuid& id) { return id.to_string(); }),
        c.uuid)
        << c.params;
    EXPECT_EQ(text(uuid_or_null(p.key, why, malformed),
                   [](const std::optional<record::Uuid>& id) {
                     return id ? id->to_string() : std::string("none");
                   }),
              c.uuid_or_null)
        << c.params;
    EXPECT_EQ(text(required(p.value, why), [](const Json& v) { return record::to_compact(v); }),
              c.any)
        << c.params;
  }
}

}  // namespace
}  // namespace requests
