// Variants offered with show_variants, and the question check of ask_user.
#include "assistant/turn/ledger/variants.hpp"

#include <gtest/gtest.h>

#include "assistant/turn/ledger.hpp"
#include "assistant/turn/ledger/questions.hpp"

namespace assistant::turn::ledger::variants {
namespace {

using json = nlohmann::json;

// Builds `ref` as a variant, measures it and has its picture seen.
void build_variant(TurnLedger& l, const std::string& ref, const std::string& group,
                   const std::string& name, bool finish_it = true) {
  // The idea has spaces around it; the first test expects the item to carry it without them.
  json args{{"part_ref", ref},
            {"plan", {{"steps", json::array()}}},
            {"variant", {{"group", group}, {"name", name}, {"idea", " идея "}}}};
  // Empty step lists give the part no failed steps to answer for, and the object id is the one the
  // measurement below names again.
  record_build_answer(l, args,
                      json{{"part_ref", ref},
                           {"object_ids", {"o-" + ref}},
                           {"rejected_steps", json::array()},
                           {"failed_steps", json::array()}});
  // Stopping here leaves the part built but neither measured nor seen.
  if (!finish_it) return;
  record_measurement(
      l, json{{"part_ref", ref},
              {"size_mm", {1, 1, 1}},
              {"manifold", true},
              {"max_overhang_deg", 12.5},
              {"per_part",
               {{{"object_id", "o-" + ref}, {"bodies", 1}, {"skipped_op_ids", json::array()}}}}});
  // The result is the build that was looked at; passing it on ties the seen picture to that build.
  // It is dereferenced untested, so the ledger must already hold ref.
  auto build = mark_looked(l, ref);
  mark_pictures_seen(l, {{ref, *build}});
}

TEST(VariantsTest, SameNamesAreRefusedThenRenamedVariantsAreShown) {
  TurnLedger l;
  build_variant(l, "a", "G", "Round");
  build_variant(l, "b", "G", "round");
  auto refused = variants_check(l, "G", std::nullopt);
  ASSERT_FALSE(refused);
  // The clash is found across letter case, but the message lists the names as they were given.
  EXPECT_EQ(refused.error()["failures"][0],
            "variants share the same name: \"Round\" (a), \"round\" (b); the person's choice "
            "comes back as the name, so give each variant its own: rebuild one with its part_ref "
            "and a variant that has a new name (variant.name)");
  EXPECT_FALSE(refused.error().contains("note"));
  // This call is itself the second refusal, which is what brings the note.
  EXPECT_TRUE(variants_check(l, "G", std::nullopt).error().contains("note"));

  build_variant(l, "b", "G", "Square");
  // The spaces around G are trimmed before groups are compared.
  auto items = variants_check(l, " G ", std::nullopt);
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 2u);
  EXPECT_EQ((*items)[0], (core::VariantItem{"a", "Round", "идея", 12.5}));
  EXPECT_EQ((*items)[1].name, "Square");
  EXPECT_EQ(l.show_refusals, 0u);
  // Both members are now shown and unchanged, so the group has members but nothing waiting.
  EXPECT_EQ(variants_check(l, "G", std::nullopt).error()["failures"][0],
            "group \"G\" is already on the bed for the person to choose from; to change a form, "
            "rebuild it by its part_ref and call show_variants again, or call finish and say what "
            "changed");
}

TEST(VariantsTest, GroupsWaitingAndTooFewMembers) {
  TurnLedger l;
  EXPECT_EQ(variants_check(l, "G", std::nullopt).error()["failures"][0],
            "no variants of group \"G\" are waiting to be shown; build them first: build_part "
            "with variant (group, name, idea) for each");
  build_variant(l, "a", "G", "One");
  EXPECT_EQ(variants_check(l, "G", std::nullopt).error()["failures"][0],
            "group \"G\" has 1 variant(s) waiting; show_variants needs at least two to choose "
            "from: build more with build_part and the same variant.group");
  // G is still listed as waiting because the refusal above marked nothing as shown.
  EXPECT_EQ(variants_check(l, "H", std::nullopt).error()["failures"][0],
            "no variants of group \"H\" are waiting to be shown; groups with variants waiting: G");
}

TEST(VariantsTest, ANewGroupDropsUnshownVariantsAndARebuildWaitsAgain) {
  TurnLedger l;
  build_variant(l, "a", "G", "A");
  build_variant(l, "b", "G", "B");
  // The first variant of H removes a and b, which belong to another group and were never shown.
  build_variant(l, "h", "H", "H1");
  EXPECT_FALSE(l.parts.contains("a"));
  EXPECT_FALSE(l.parts.contains("b"));

  build_variant(l, "i", "H", "H2");
  ASSERT_TRUE(variants_check(l, "H", std::nullopt));
  const auto seq = l.parts.at("h").variant_seq;
  // Rebuilt under its group: same number, waiting until measured and seen again.
  build_variant(l, "h", "H", "H1b", false);
  EXPECT_EQ(l.parts.at("h").variant_seq, seq);
  EXPECT_TRUE(l.parts.at("h").changed_since_shown);
  // The rebuilt h makes the group wait again, but it lacks a measurement and a seen picture, so
  // its own reasons refuse the call.
  EXPECT_FALSE(variants_check(l, "H", std::nullopt));
  build_variant(l, "h", "H", "H1b");
  auto items = variants_check(l, "H", std::nullopt);
  ASSERT_TRUE(items);
  // Only h was waiting; i had been shown before and is offered again with it.
  EXPECT_EQ(items->size(), 2u);
}

TEST(QuestionsTest, TopicsAndTheLimit) {
  TurnLedger l;
  // Unmarked before any build: not counted, even with no room.
  EXPECT_FALSE(questions::question_check(l, false, std::nullopt, 0));
  EXPECT_EQ(l.questions_asked, 0u);
  // A marked question counts even before any build, so this is the first of two.
  EXPECT_FALSE(questions::question_check(l, true, std::string("size"), 2));
  // The repeated topic is refused before counting, so the count stays at 1.
  EXPECT_EQ(
      questions::question_check(l, false, std::string("size"), 2),
      (json{{"error", "already asked"},
            {"note", "человек уже ответил в разговоре, возьми его ответ и не спрашивай снова"}}));
  prepare_build(l);
  // After prepare_build an unmarked question counts too and takes the second place.
  EXPECT_FALSE(questions::question_check(l, false, std::nullopt, 2));
  EXPECT_EQ(questions::question_check(l, true, std::string("color"), 2),
            (json{{"error", "question limit"}, {"note", "реши сам и назови в finish"}}));
  // A question refused at the limit leaves neither its topic nor a higher count behind.
  EXPECT_FALSE(l.asked_topics.contains("color"));
  EXPECT_EQ(l.questions_asked, 2u);
}

}  // namespace
}  // namespace assistant::turn::ledger::variants
