// The ledger on its own: what the part tools record, the reasons a part is not done, and the
// counting of finish refusals.
#include "assistant/turn/ledger.hpp"

#include <gtest/gtest.h>

#include "record/json.hpp"

namespace assistant::turn::ledger {
namespace {

using json = nlohmann::json;

// An empty ref leaves part_ref out, which is how a build of a new part is asked for; a null spec
// is left out in the same way.
json build_args(const std::string& ref, json plan = json{{"steps", json::array()}},
                json spec = nullptr) {
  json args{{"plan", std::move(plan)}};
  if (!ref.empty()) args["part_ref"] = ref;
  if (!spec.is_null()) args["spec"] = std::move(spec);
  return args;
}

// The default object o1 is the one measurement() reports on, so the two helpers fit together
// unless a test passes other objects.
json build_answer(const std::string& ref, std::vector<std::string> objects = {"o1"}) {
  return json{{"part_ref", ref},
              {"object_ids", objects},
              {"rejected_steps", json::array()},
              {"failed_steps", json::array()}};
}

// The values describe a sound part: closed, one body, nothing skipped, and an overhang of 10
// against the limit of 40.
json measurement(const std::string& ref, json size = {20, 10, 5}) {
  return json{
      {"part_ref", ref},
      {"size_mm", std::move(size)},
      {"manifold", true},
      {"max_overhang_deg", 10},
      {"fits_bed", true},
      {"per_part", {{{"object_id", "o1"}, {"bodies", 1}, {"skipped_op_ids", json::array()}}}}};
}

// A part built, measured as given and looked at, with its picture sent.
void verified(TurnLedger& l, const std::string& ref, const json& measured) {
  // The order matters: a build after the measurement or the look would make both count as missing
  // again.
  record_build_answer(l, build_args(ref), build_answer(ref));
  record_measurement(l, measured);
  auto build = mark_looked(l, ref);
  mark_pictures_seen(l, {{ref, *build}});
}

// Keeps the wording only; a test that cares about the overhang flag must read the reasons
// themselves.
std::vector<std::string> texts(const std::vector<Reason>& reasons) {
  std::vector<std::string> out;
  for (const auto& r : reasons) out.push_back(r.text);
  return out;
}

TEST(LedgerTest, PlainDecimals) {
  // No exponent may appear at either end: 1e-7 comes out as 0.0000001 and 1e21 as a one with 21
  // zeros. 20.51 has no exact binary form, yet no stray digits may show.
  const std::vector<std::pair<double, std::string>> cases = {{40.0, "40"},
                                                             {52.5, "52.5"},
                                                             {20.51, "20.51"},
                                                             {0.1, "0.1"},
                                                             {1e-7, "0.0000001"},
                                                             {-3.25, "-3.25"},
                                                             {1e21, "1000000000000000000000"},
                                                             {1.5e-5, "0.000015"},
                                                             {0.0, "0"}};
  for (const auto& [value, text] : cases) EXPECT_EQ(plain_decimal(value), text) << value;
}

TEST(LedgerTest, SameBuildComparesTypedValues) {
  TurnLedger l;
  const json plan{{"steps", {{{"n", 1}}}}};
  record_build_answer(l, build_args("a", plan), build_answer("a"));
  EXPECT_TRUE(same_build(l, "a", plan, nullptr));
  // The == of nlohmann::json holds 1 and 1.0 equal, so a plain comparison of the two plans would
  // not tell them apart.
  EXPECT_FALSE(same_build(l, "a", json{{"steps", {{{"n", 1.0}}}}}, nullptr));
  // A missing spec and an empty one are different builds.
  EXPECT_FALSE(same_build(l, "a", plan, json::object()));
  // Without a part_ref the question is about a new part, and so far only a has been built, under
  // its own ref.
  EXPECT_FALSE(same_build(l, std::nullopt, plan, nullptr));
  // A build without part_ref is remembered under both keys, and forgotten with the part.
  record_build_answer(l, build_args("", plan), build_answer("b"));
  EXPECT_TRUE(same_build(l, std::nullopt, plan, nullptr));
  EXPECT_TRUE(same_build(l, "b", plan, nullptr));
  record_build_failure(l, "b", "boom");
  EXPECT_FALSE(same_build(l, "b", plan, nullptr));
  // The failure was recorded for b alone, yet the entry kept for the build without part_ref goes
  // too; otherwise a repeat of that plan would still pass for the same build.
  EXPECT_FALSE(same_build(l, std::nullopt, plan, nullptr));
  EXPECT_TRUE(same_build(l, "a", plan, nullptr));
}

TEST(LedgerTest, ReasonsOfAPart) {
  TurnLedger l;
  // Failed steps and a spec of one object measured as two.
  json answer = build_answer("a", {"o1", "o2"});
  // The rejected step is s2 and the failed one s1; the messages name them as s2, s1, rejected
  // before failed and not sorted.
  answer["rejected_steps"] = {{{"id", "s2"}}};
  answer["failed_steps"] = {{{"id", "s1"}}};
  // The dimension called width asks for 1 with no tolerance, yet no reason below mentions it,
  // while x_mm is held against the first measured size.
  record_build_answer(l,
                      build_args("a", json::object(),
                                 json{{"dimensions",
                                       {{{"name", "x_mm"}, {"value", 20}, {"tolerance_mm", 0.5}},
                                        {{"name", "width"}, {"value", 1}, {"tolerance_mm", 0}}}}}),
                      answer);
  // Nothing is measured yet, so no reason about shape or size can appear, not even for the two
  // objects.
  EXPECT_EQ(texts(part_reasons("a", l.parts.at("a"), kFinish)),
            (std::vector<std::string>{
                "part a: plan steps s2, s1 were not applied; fix or drop them and build the part "
                "again",
                "part a was not measured after its last build; call measure_part with this "
                "part_ref",
                "part a was not looked at after its last build; call view_part or section_part "
                "with this part_ref and look at the picture before you call finish"}));

  // 20.51 is 0.51 away from the 20 of the spec, just outside the tolerance of 0.5.
  json m = measurement("a", {20.51, 10, 5});
  m["manifold"] = false;
  m["fits_bed"] = false;
  m["max_overhang_deg"] = 40.1;
  // o1 carries both faults, two bodies and two skipped operations; o2 has neither, so the reasons
  // name o1 alone.
  m["per_part"] = {{{"object_id", "o1"}, {"bodies", 2}, {"skipped_op_ids", {"h1", "h2"}}},
                   {{"object_id", "o2"}, {"bodies", 1}, {"skipped_op_ids", json::array()}}};
  record_measurement(l, m);
  // Looked at but with no picture sent: the last reason changes from a missing look to a picture
  // not yet seen.
  mark_looked(l, "a");
  // The same part is asked about for show_variants this time, and the overhang and picture reasons
  // name that tool instead of finish.
  auto reasons = part_reasons("a", l.parts.at("a"), kShowVariants);
  EXPECT_EQ(texts(reasons),
            (std::vector<std::string>{
                "part a: plan steps s2, s1 were not applied; fix or drop them and build the part "
                "again",
                "part a: the engine skipped operations h1, h2 on object o1, so the shape does not "
                "have them; edit_operations with the same holes returns the reasons, fix them",
                "part a is not a closed solid; fix the plan and build the part again",
                "part a is 2 separate objects, the spec says 1; each real part is its own part "
                "step, so change the plan to match and build the part again",
                "part a: object o1 has 2 bodies instead of one, so a piece is floating or "
                "disconnected; connect it, or make it its own part step, and build the part again",
                "part a measures 20.51 mm on x_mm, the spec says 20 ± 0.5 mm; correct the plan and "
                "build the part again",
                "part a does not fit the bed of the current printer; make it smaller or turn it, "
                "and build the part again",
                "part a has an overhang of 40.1°, above the limit of 40°; change the shape or the "
                "orientation, or name the supports in supports_note of show_variants",
                "part a: you have not seen the picture yet; look at the picture first, then call "
                "show_variants in a later reply"}));
  // Index 7 is the overhang reason and 6 the bed reason. The flag is what lets a supports note
  // drop the one and keep the other.
  EXPECT_TRUE(reasons[7].overhang);
  EXPECT_FALSE(reasons[6].overhang);

  // A failed build is the only reason; a later build clears it and the part starts over.
  record_build_failure(l, "a", "no such sketch");
  EXPECT_EQ(texts(part_reasons("a", l.parts.at("a"), kFinish)),
            (std::vector<std::string>{
                "part a: its last build_part failed (no such sketch), so the table may not match "
                "anything known about it; build the part again, or call measure_part with this "
                "part_ref if it may have been removed"}));
  record_build_answer(l, build_args("a"), build_answer("a"));
  // The two left are the missing measurement and the missing look; the steps, the spec and the
  // failure of the earlier builds no longer count.
  EXPECT_EQ(part_reasons("a", l.parts.at("a"), kFinish).size(), 2u);
}

TEST(LedgerTest, SizesWithinTheirToleranceAndTheOverhangLimitPass) {
  TurnLedger l;
  record_build_answer(
      l,
      build_args("a", json::object(),
                 json{{"dimensions", {{{"name", "x_mm"}, {"value", 20}, {"tolerance_mm", 0.5}}}}}),
      build_answer("a"));
  // 20.5 is exactly 0.5 from the spec and 40 is exactly the overhang limit, so both bounds include
  // their end value.
  json m = measurement("a", {20.5, 10, 5});
  m["max_overhang_deg"] = 40;
  // A measurement that says nothing about the bed does not count as one that does not fit.
  m.erase("fits_bed");
  record_measurement(l, m);
  auto build = mark_looked(l, "a");
  mark_pictures_seen(l, {{"a", *build}});
  EXPECT_TRUE(part_reasons("a", l.parts.at("a"), kFinish).empty());
  // An empty result means that finish may go ahead.
  EXPECT_FALSE(finish_check(l, std::nullopt));
}

TEST(LedgerTest, FinishRefusalsCountUntilTheNextBuild) {
  TurnLedger l;
  json steep = measurement("b");
  steep["max_overhang_deg"] = 55;
  verified(l, "b", steep);
  verified(l, "a", measurement("a"));
  // Without a part_ref the failure belongs to no entry in parts and is kept in new_part_failure.
  record_build_failure(l, std::nullopt, "bad plan");
  // A supports note of spaces alone counts as no note, so the overhang of b still refuses. The
  // sound part a adds nothing to the list.
  auto first = finish_check(l, std::string("  "));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->failures,
            (std::vector<std::string>{
                "part b has an overhang of 55°, above the limit of 40°; change the shape or the "
                "orientation, or name the supports in supports_note of finish",
                "a new part was not built: the last build_part without part_ref failed (bad "
                "plan); call build_part without part_ref again"}));
  EXPECT_FALSE(first->answer.contains("note"));
  EXPECT_FALSE(first->give_up);
  // A supports note waives the overhang.
  auto second = finish_check(l, std::string("поддержки под b"));
  ASSERT_TRUE(second);
  // With the overhang waived, only the failed new part is left.
  EXPECT_EQ(second->failures.size(), 1u);
  EXPECT_TRUE(second->answer.contains("note"));
  // The third refusal in a row: the first is plain, the second adds the note, and this one sets
  // give_up.
  EXPECT_TRUE(finish_check(l, std::nullopt)->give_up);
  prepare_build(l);
  // prepare_build restarts the count but removes no cause, so there is still a refusal to read
  // here.
  auto again = finish_check(l, std::nullopt);
  EXPECT_FALSE(again->answer.contains("note"));
  EXPECT_FALSE(again->give_up);
  // A build without part_ref that succeeds clears the failure of the earlier one, even though the
  // part has the new name c.
  record_build_answer(l, build_args(""), build_answer("c"));
  EXPECT_FALSE(l.new_part_failure);
}

TEST(LedgerTest, PicturesCountOnlyForTheCurrentBuild) {
  TurnLedger l;
  record_build_answer(l, build_args("a"), build_answer("a"));
  const auto old_build = *mark_looked(l, "a");
  // The part is rebuilt and looked at again before either picture went out.
  record_build_answer(l, build_args("a", json{{"steps", {1}}}), build_answer("a"));
  // This look belongs to the second build, while old_build still holds the first.
  mark_looked(l, "a");
  mark_pictures_seen(l, {{"a", old_build}});
  // The picture of the first build shows a shape that is gone, so the view must stay at Looked.
  EXPECT_EQ(l.parts.at("a").view, PartView::Looked);
  // The ref zz is not in the ledger and is passed over without disturbing a.
  mark_pictures_seen(l, {{"a", l.parts.at("a").build}, {"zz", 1}});
  EXPECT_EQ(l.parts.at("a").view, PartView::Seen);
  // An edit of one of its objects needs a new measurement and a new look.
  record_measurement(l, measurement("a"));
  object_edited(l, "o9");
  // o9 belongs to no part here, so the measurement of a stands; o1 is an object of a and takes
  // both the measurement and the view with it.
  EXPECT_TRUE(l.parts.at("a").measurement);
  object_edited(l, "o1");
  EXPECT_FALSE(l.parts.at("a").measurement);
  EXPECT_EQ(l.parts.at("a").view, PartView::NotLooked);
  // A part the ledger does not hold has no build to return, so the result is empty.
  EXPECT_FALSE(mark_looked(l, "nope"));
}

TEST(LedgerTest, UnreadableAnswers) {
  TurnLedger l;
  // The part_ref in the answer is a number, so the failure is charged to the ref in the arguments.
  // The next call has none there and ends up in new_part_failure.
  record_build_answer(l, build_args("a"), json{{"part_ref", 1}});
  EXPECT_EQ(l.parts.at("a").build_failure, "the answer of the window could not be read");
  record_build_answer(l, build_args(""), json("nope"));
  EXPECT_EQ(l.new_part_failure, "the answer of the window could not be read");
  // Two sizes instead of three: the part gets no measurement rather than a partial one.
  record_measurement(l, json{{"part_ref", "a"}, {"size_mm", {1, 2}}});
  EXPECT_FALSE(l.parts.at("a").measurement);
  // A measurement of a part the ledger does not hold is dropped.
  record_measurement(l, measurement("q"));
  EXPECT_FALSE(l.parts.contains("q"));
}

}  // namespace
}  // namespace assistant::turn::ledger
