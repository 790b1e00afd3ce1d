#include "core/db_testing.hpp"
#include "dispatch/profile_families_testing.hpp"
#include "profile/settings/settings_schema.hpp"

namespace dispatch::profiles {
namespace {

using nlohmann::json;
using testing::kProcessQidi;
using testing::outcome;

class SuggestionArm : public testing::ProfileFamiliesTest {
 protected:
  std::string propose(json params) {
    auto r = ok("ai.propose_suggestion", std::move(params));
    return r.value("id", "");
  }
  json top_shell(int value) {
    return {{"target_preset_id", kProcessQidi},
            {"target_key", "top_shell_layers"},
            {"suggested_value", value},
            {"reason", "pillowing"}};
  }
};

TEST_F(SuggestionArm, ProposeSupersedeAcceptCommit) {
  ASSERT_TRUE(
      store().activate_preset(record::PresetKind::Process, *record::Uuid::parse(kProcessQidi)));
  const auto first = propose(top_shell(6));
  const auto second = propose(top_shell(5));
  auto listed = ok("suggestion.list", json{{"include_terminal", true}});
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["id"], second);  // newest first
  EXPECT_EQ(listed[1]["status"], "superseded");
  EXPECT_EQ(listed[1]["superseded_by"], second);
  EXPECT_EQ(suggestion_events(),
            (std::vector<std::string>{"SuggestionCreated", "SuggestionCreated"}));

  EXPECT_EQ(ok("suggestion.accept", json{{"id", second}}),
            (json{{"id", second}, {"status", "accepted"}}));
  EXPECT_EQ(outcome(call("suggestion.accept", json{{"id", second}})),
            "-32001 invalid scope for operation: suggestion " + second +
                " is in terminal state Accepted; cannot transition");
  // The superseded one was never staged, and refusing it stages nothing either.
  EXPECT_EQ(outcome(call("suggestion.accept", json{{"id", first}})),
            "-32001 invalid scope for operation: suggestion " + first +
                " is in terminal state Superseded; cannot transition");
  EXPECT_EQ(store().overlay().at(record::SettingScope::Process).at("top_shell_layers").value,
            record::SettingValue(5));

  auto committed = ok("suggestion.commit_overlay", json{{"scope", "Process"}});
  EXPECT_EQ(committed["merged_keys"], json::array({"top_shell_layers"}));
  ASSERT_TRUE(committed["new_preset_id"].is_string());  // a shipped preset gets an AI-tuned child
  auto child = store().get(*record::Uuid::parse(committed["new_preset_id"].get<std::string>()));
  ASSERT_TRUE(child);
  EXPECT_EQ(child->values.at("top_shell_layers"), record::SettingValue(5));
  EXPECT_EQ(suggestion_events(),
            (std::vector<std::string>{"SuggestionDecided", "SuggestionsCommitted"}));
  // The commit is in the change log; an unusable limit reads the default page.
  auto log = ok("ai.read_event_log", json{{"limit", -5}});
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log[0]["op"], "commit_overlay");
  EXPECT_EQ(log[0]["key"], "top_shell_layers");
  EXPECT_EQ(log[0]["row_hmac"].get<std::string>().size(), 64u);
}

TEST_F(SuggestionArm, TheSchemaIsReadAsTheCatalogHoldsIt) {
  EXPECT_EQ(ok("ai.read_schema"), profile::settings::catalog::to_value(store().settings_schema()));
}

TEST_F(SuggestionArm, RefusalsAndTheirCodes) {
  const auto id = propose(top_shell(5));
  struct Case {
    core::ClientKind kind;
    const char* method;
    json params;
    std::string outcome;
  } cases[] = {
      {core::ClientKind::Ui, "ai.x", json::object(), "-32603 internal: unknown method: ai.x"},
      {core::ClientKind::Ui, "ai.propose_suggestion",
       json{{"target_preset_id", kProcessQidi},
            {"target_key", "filament_start_gcode"},
            {"suggested_value", "G28"}},
       "-32002 invalid setting key: macros forbidden for AI overlay: filament_start_gcode"},
      {core::ClientKind::Ui, "ai.propose_suggestion",
       json{{"target_preset_id", kProcessQidi}, {"target_key", "top_shell_layers"}},
       "-32603 internal: invalid suggested_value: data did not match any variant of untagged "
       "enum SettingValue"},
      {core::ClientKind::Ui, "ai.propose_suggestion",
       json{{"target_preset_id", "x"}, {"target_key", "k"}, {"suggested_value", 1}},
       "-32603 internal: invalid target_preset_id: UUID parsing failed: invalid character: "
       "found `x` at 1"},
      {core::ClientKind::Ui, "ai.propose_suggestion",
       json{{"target_preset_id", kProcessQidi},
            {"target_key", "top_shell_layers"},
            {"suggested_value", 5},
            {"ttl_seconds", 9223372036854775807LL}},
       "-32602 invalid params: ttl_seconds out of range"},
      {core::ClientKind::Ui, "ai.propose_suggestion",
       json{{"target_preset_id", kProcessQidi},
            {"target_key", "top_shell_layers"},
            {"suggested_value", 5},
            {"ttl_seconds", -9223372036854775807LL}},
       "-32602 invalid params: ttl_seconds out of range"},
      {core::ClientKind::Ui, "ai.propose_suggestion",
       json{{"target_preset_id", kProcessQidi},
            {"target_key", "top_shell_layers"},
            {"suggested_value", 5},
            {"ttl_seconds", 18446744073709551615ULL}},
       "-32602 invalid params: ttl_seconds out of range"},
      {core::ClientKind::Ui, "suggestion.get", json{{"id", 7}}, "-32603 internal: missing id"},
      {core::ClientKind::Ui, "suggestion.get", json{{"id", "01H"}},
       "-32603 internal: invalid ulid: invalid length"},
      {core::ClientKind::Ui, "suggestion.reject", json{{"id", "01HZZZZZZZZZZZZZZZZZZZZZZU"}},
       "-32603 internal: invalid ulid: invalid character"},
      {core::ClientKind::Ui, "suggestion.commit_overlay", json{{"scope", "Extruder"}},
       "-32001 invalid scope for operation: no active preset for scope Extruder; commit_overlay "
       "requires an active preset"},
      {core::ClientKind::Ui, "suggestion.commit_overlay",
       json{{"scope", "Process"}, {"mode", "sideways"}},
       "-32603 internal: unknown commit mode: sideways"},
      {core::ClientKind::Ui, "suggestion.commit_overlay",
       json{{"scope", "Process"}, {"mode", "create_derived"}},
       "-32603 internal: create_derived requires new_display_name"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(call_as(c.kind, c.method, c.params)), c.outcome) << c.method << c.params;
  }
  // Assistant clients propose; the user decides.
  for (const char* method :
       {"suggestion.accept", "suggestion.reject", "suggestion.commit_overlay"}) {
    EXPECT_EQ(
        outcome(call_as(core::ClientKind::Mcp, method, json{{"id", id}, {"scope", "Process"}})),
        "-32602 invalid params: suggestions are decided in the slicer window")
        << method;
  }
  EXPECT_EQ(ok("suggestion.get", json{{"id", id}})["status"], "pending");
  EXPECT_TRUE(call_as(core::ClientKind::Mcp, "ai.list_suggestions", json::object()));
  // None of the refused proposals left a row behind.
  EXPECT_EQ(ok("suggestion.list", json{{"include_terminal", true}}).size(), 1u);
}

TEST_F(SuggestionArm, EvidenceIsKeptAsGiven) {
  const json evidence =
      json::array({"slow first layer", 3, 2.5, json{{"a", json::array({1, nullptr})}}, nullptr,
                   true, "01ARZ3NDEKTSV4RRFFQ69G5FAV"});
  auto params = top_shell(5);
  params["evidence"] = evidence;
  const auto id = propose(params);
  std::vector<json> created;
  EXPECT_EQ(suggestion_events(&created), std::vector<std::string>{"SuggestionCreated"});
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0]["suggestion"]["evidence"], evidence);
  EXPECT_EQ(ok("suggestion.get", json{{"id", id}})["evidence"], evidence);
  for (const char* method : {"suggestion.list", "ai.list_suggestions"}) {
    auto listed = ok(method);
    ASSERT_EQ(listed.size(), 1u) << method;
    EXPECT_EQ(listed[0]["evidence"], evidence) << method;
  }
}

// A row that cannot be read back (changed by hand, or written by an older build) is left out of
// a listing with a warning; the readable rows are still listed.
TEST_F(SuggestionArm, AnUnreadableRowIsLeftOutOfListings) {
  const char* damages[] = {"evidence = '{}'", "target_preset_id = 'x'", "created_at = 'yesterday'",
                           "confidence = 'high'"};
  std::vector<std::string> damaged;
  for (const char* damage : damages) {
    auto params = top_shell(5);
    params["target_key"] = "bottom_shell_layers";
    params["target_preset_id"] = record::Uuid::v4().to_string();
    damaged.push_back(propose(params));
    auto conn = state_->preset_db->lock();
    conn->execute(std::string("UPDATE suggestions SET ") + damage + " WHERE id = ?1",
                  damaged.back());
  }
  const auto good = propose(top_shell(5));
  db::testing::LogCapture logs;
  for (const char* method : {"suggestion.list", "ai.list_suggestions"}) {
    for (const json& params : {json::object(), json{{"include_terminal", true}}}) {
      auto listed = ok(method, params);
      ASSERT_EQ(listed.size(), 1u) << method << params;
      EXPECT_EQ(listed[0]["id"], good);
    }
  }
  auto warned = logs.with_message("unreadable suggestion row left out of the listing");
  ASSERT_EQ(warned.size(), 4 * damaged.size());
  for (std::size_t i = 0; i < damaged.size(); ++i) {
    EXPECT_EQ(warned[i]["id"], damaged[damaged.size() - 1 - i]);  // newest first
  }
}

// Listings are newest first, also for suggestions proposed within one millisecond.
TEST_F(SuggestionArm, ListingsAreNewestFirst) {
  std::vector<std::string> proposed;
  for (int i = 0; i < 24; ++i) {
    auto params = top_shell(5);
    params["target_preset_id"] = record::Uuid::v4().to_string();
    proposed.push_back(propose(params));
  }
  auto listed = ok("suggestion.list", json::object());
  ASSERT_EQ(listed.size(), proposed.size());
  for (std::size_t i = 0; i < proposed.size(); ++i) {
    EXPECT_EQ(listed[i]["id"], proposed[proposed.size() - 1 - i]) << i;
  }
}

TEST_F(SuggestionArm, ListFiltersByStatusInEitherForm) {
  auto other = top_shell(4);
  other["target_key"] = "bottom_shell_layers";
  const auto rejected = propose(other);
  const auto pending = propose(top_shell(5));
  ok("suggestion.reject", json{{"id", rejected}});
  for (const json& status : {json("rejected"), json{{"rejected", nullptr}}}) {
    auto listed = ok("suggestion.list", json{{"status", status}});
    ASSERT_EQ(listed.size(), 1u) << status;
    EXPECT_EQ(listed[0]["id"], rejected) << status;
  }
  // A value that is no status is no filter.
  for (const json& status : {json("Rejected"), json{{"rejected", 1}}, json(7)}) {
    auto listed = ok("suggestion.list", json{{"status", status}});
    ASSERT_EQ(listed.size(), 1u) << status;
    EXPECT_EQ(listed[0]["id"], pending) << status;
  }
}

TEST_F(SuggestionArm, ShortTtlExpires) {
  auto params = top_shell(5);
  params["ttl_seconds"] = -1;
  const auto id = propose(params);
  EXPECT_TRUE(ok("suggestion.list").empty());
  EXPECT_EQ(ok("suggestion.get", json{{"id", id}})["status"], "expired");
  EXPECT_EQ(outcome(call("suggestion.reject", json{{"id", id}})),
            "-32001 invalid scope for operation: suggestion " + id +
                " is in terminal state Expired; cannot transition");
}

}  // namespace
}  // namespace dispatch::profiles
