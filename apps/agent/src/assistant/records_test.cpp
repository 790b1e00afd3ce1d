/*
 * Pins the exact JSON text of the assistant's records, so a renamed key, a dropped null or a
 * changed number form fails a test. Most checks go through to_value and the compact text, whose
 * keys come out in alphabetical order; the last one writes a failure directly and sees the
 * declared order instead.
 */
#include "assistant/records.hpp"

#include <gtest/gtest.h>

#include "record/json.hpp"

namespace {

using assistant::records::IntakeFailure;
using assistant::records::to_value;
namespace failure = assistant::records::intake_failure;

std::string records_compact(const record::Value& v) { return record::to_compact(v); }

// One change is written twice with different members set, then the object settings empty and
// filled, and finally the two aliased record types.
TEST(AssistantRecords, EveryKeyIsWrittenAndAbsentOnesAreNull) {
  assistant::records::SettingChange change;
  change.scope = record::SettingScope::Process;
  change.key = "sparse_infill_density";
  // A floating value keeps its fraction in the text, 15.0, while the integer 215 set further down
  // is written without one.
  change.value = 15.0;
  change.reason = "прочность";
  EXPECT_EQ(records_compact(to_value(change)),
            R"({"key":"sparse_infill_density","reason":"прочность","scope":"Process",)"
            R"("slot_idx":null,"source":"assistant","value":15.0})");
  change.scope = record::SettingScope::Filament;
  // Slot 0 is a real slot and must be written as 0, distinct from the null of an unset slot.
  change.slot_idx = 0;
  change.value = std::int64_t{215};
  change.source = record::ChangeSource::Author;
  EXPECT_EQ(records_compact(to_value(change)),
            R"({"key":"sparse_infill_density","reason":"прочность","scope":"Filament",)"
            R"("slot_idx":0,"source":"author","value":215})");

  // Empty containers are written as empty lists and an empty object, not left out or null.
  EXPECT_EQ(records_compact(to_value(assistant::records::ObjectSettingsResult{})),
            R"({"dropped":[],"per_object":{},"settings":[]})");
  assistant::records::ObjectSettingsResult filled;
  filled.settings = {{"wall_loops", std::int64_t{3}}};
  filled.per_object["p2"] = {{"enable_support", true}};
  filled.dropped = {"Bracket: brim_width"};
  EXPECT_EQ(records_compact(to_value(filled)),
            R"({"dropped":["Bracket: brim_width"],"per_object":{"p2":[{"key":"enable_support",)"
            R"("value":true}]},"settings":[{"key":"wall_loops","value":3}]})");

  // The plate keeps its own key spelling, "objectNames", unlike the underscored keys of the other
  // records.
  EXPECT_EQ(records_compact(to_value(assistant::records::AuthorPlate{})),
            R"({"index":0,"objectNames":[]})");
  // Goes through the list template, which calls the overload for each item.
  EXPECT_EQ(
      records_compact(to_value(std::vector<assistant::records::WindowRejected>{{"k", "why"}})),
      R"([{"key":"k","why":"why"}])");
}

TEST(AssistantRecords, IntakeFailuresNameTheirKindAndOnlyTheirOwnMembers) {
  // One row for each alternative of the failure variant; a new alternative needs a row here to be
  // covered.
  const struct {
    IntakeFailure failure;
    const char* json;
  } cases[] = {
      {{failure::NeedsManualDownload{"https://a.example/m"}},
       R"({"kind":"needs_manual_download","url":"https://a.example/m"})"},
      {{failure::Unsupported{"a.obj"}}, R"({"kind":"unsupported","name":"a.obj"})"},
      {{failure::LimitExceeded{"big.zip", "total size"}},
       R"({"kind":"limit_exceeded","name":"big.zip","what":"total size"})"},
      {{failure::DownloadFailed{"https://a.example/m", "HTTP 404"}},
       R"({"kind":"download_failed","message":"HTTP 404","url":"https://a.example/m"})"},
      {{failure::Unreadable{"a.stl", "parse: bad"}},
       R"({"kind":"unreadable","message":"parse: bad","name":"a.stl"})"},
      {{failure::VantrelProject{"p.3mf"}}, R"({"kind":"vantrel_project","name":"p.3mf"})"},
      {{failure::NoModelsFound{}}, R"({"kind":"no_models_found"})"},
  };
  // Comparing the whole text also proves that no member of another alternative slips in.
  for (const auto& c : cases) EXPECT_EQ(records_compact(to_value(c.failure)), c.json);
  // The writer's own order puts the tag first.
  EXPECT_EQ(record::to_text(IntakeFailure{failure::DownloadFailed{"u", "m"}}),
            R"({"kind":"download_failed","url":"u","message":"m"})");
}

}  // namespace
