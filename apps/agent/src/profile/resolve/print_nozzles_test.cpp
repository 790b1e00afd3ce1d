/*
 * Feeds tables of tools, footers and extruders to nozzle_mismatch_text and compares the complete
 * Russian lines, then checks how an active set becomes a per-spool mapping. The first table has no
 * extruders and varies only the footer and the kind of mapping; the second adds spools, extruders
 * and materials.
 */
#include "profile/resolve/print_nozzles.hpp"

#include <gtest/gtest.h>

namespace profile::resolve {
namespace {

requests::PrinterTool tool(std::string key, std::optional<double> diameter,
                           std::optional<std::string> material = std::nullopt) {
  requests::PrinterTool t;
  t.key = std::move(key);
  t.diameter_mm = diameter;
  t.material = std::move(material);
  return t;
}

TEST(NozzleMismatch, FooterAgainstTheHeadsOrAnyNozzle) {
  const std::vector<requests::PrinterTool> one{tool("t0", 0.4)};
  // "t01" is read as head 1, so the pair fills heads 0 and 1 and Identity holds for two nozzles.
  const std::vector<requests::PrinterTool> two{tool("t0", 0.4), tool("t01", 0.6)};
  // Two nozzles on a one-tool printer cannot be paired, so 0.4 and 0.6 are each matched against
  // any tool and the line names no head. On two tools, 0.6 twice fails only at T0. A tool without
  // a diameter gives no line even for 0.8.
  struct Case {
    std::vector<requests::PrinterTool> tools;
    std::vector<double> footer;
    bool identity;
    std::vector<std::string> lines;
  } cases[] = {
      {one, {0.4}, true, {}},
      {one, {0.405}, true, {}},
      {one, {0.6}, true, {"T0: G-code нарезан под сопло 0,6 мм, на принтере 0,4 мм"}},
      {one, {0.42}, false, {"G-code нарезан под сопло 0,42 мм, на принтере стоят 0,4 мм"}},
      {one, {0.4, 0.4}, true, {}},
      {one, {0.4, 0.6}, true, {"G-code нарезан под сопло 0,6 мм, на принтере стоят 0,4 мм"}},
      {two, {0.6, 0.6}, true, {"T0: G-code нарезан под сопло 0,6 мм, на принтере 0,4 мм"}},
      {two, {1.0}, false, {"G-code нарезан под сопло 1 мм, на принтере стоят 0,4 / 0,6 мм"}},
      {{tool("t0", std::nullopt)}, {0.8}, true, {}},
      {one, {}, true, {}},
  };
  for (const auto& c : cases) {
    const auto heads = c.identity ? FooterHeads::identity() : FooterHeads::any_nozzle();
    EXPECT_EQ(nozzle_mismatch_text(c.tools, {}, c.footer, heads), c.lines)
        << "footer " << (c.footer.empty() ? 0.0 : c.footer[0]);
  }
}

// Footer positions as spools of the active set, and the heads' extruders beside the tools.
TEST(NozzleMismatch, SpoolsAndExtrudersAgainstTheTools) {
  // The plus in "t+1" is accepted, so this tool is head 1.
  const std::vector<requests::PrinterTool> two{tool("t0", 0.4, "brass"),
                                               tool("t+1", 0.6, "hardened_steel")};
  FooterHeads spools;
  spools.kind = FooterHeads::Kind::PerSpool;
  // Spool 0 on head 1, spool 1 (no filament) on head 0, spool 2 on head 0.
  spools.spools = {{true, 1}, {false, 0}, {true, 0}};
  // In the second row 0.6 fits head 1, the 0.8 of the uncounted spool is ignored, and the last 0.6
  // misses the 0.4 of head 0. In the row weighed by its footer, head 1 already matched with 0.6,
  // so its 0.8 extruder adds nothing. Head 5 has no tool, so neither its nozzle nor its abrasive
  // filament is reported.
  struct Case {
    const char* name;
    std::vector<double> footer;
    // Left empty it is AnyNozzle, which has no effect with an empty footer.
    FooterHeads heads;
    std::vector<HeadExtruder> extruders;
    std::vector<std::string> lines;
  } cases[] = {
      {"spools map onto their heads", {0.6, 0.2, 0.4}, spools, {}, {}},
      {"a spool that does not count is skipped",
       {0.6, 0.8, 0.6},
       spools,
       {},
       {"T0: G-code нарезан под сопло 0,6 мм, на принтере 0,4 мм"}},
      {"a spool count that does not line up matches any nozzle",
       {0.8},
       spools,
       {},
       {"G-code нарезан под сопло 0,8 мм, на принтере стоят 0,4 / 0,6 мм"}},
      {"an extruder for another nozzle",
       {},
       {},
       {{0.8, 1, false}},
       {"T1: экструдер под 0,8 мм, на принтере сопло 0,6 мм"}},
      {"a head weighed by its footer is not weighed again",
       {0.6, 0.2, 0.4},
       spools,
       {{0.8, 1, false}},
       {}},
      {"an extruder without a tool or a nozzle",
       {},
       {},
       {{0.8, 5, true}, {std::nullopt, 1, false}},
       {}},
      {"an abrasive filament on brass",
       {},
       {},
       {{0.4, 0, true}, {0.6, 1, true}},
       {"T0: абразивный материал на латунном сопле"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nozzle_mismatch_text(two, c.extruders, c.footer, c.heads), c.lines) << c.name;
  }
  // Only the lower-case material name is brass.
  EXPECT_TRUE(nozzle_mismatch_text({tool("t0", 0.4, "Brass")}, {{0.4, 0, true}}, {}, {}).empty());
}

TEST(NozzleMismatch, SpoolsCountOnlyWithAFilamentAndOnThePrintHead) {
  active_set::ActiveSet set;
  set.extruder_count = 2;
  const std::optional<record::Uuid> filament =
      *record::Uuid::parse("61111111-2222-4333-8444-555555555501");
  // The second value is the filament and the third the head: spool 1 has no filament, and spools 1
  // and 2 are both on head 1.
  set.spools = {{0, filament, 0, std::nullopt},
                {1, std::nullopt, 1, std::nullopt},
                {2, filament, 1, std::nullopt}};
  auto heads = active_set_nozzles(set);
  // Stops the test here if the kind or the count is wrong, as the checks below index the spools.
  ASSERT_EQ(heads.kind, FooterHeads::Kind::PerSpool);
  ASSERT_EQ(heads.spools.size(), 3u);
  EXPECT_TRUE(heads.spools[0].counts && heads.spools[2].counts && !heads.spools[1].counts);
  EXPECT_EQ(heads.spools[2].head, 1u);

  set.print_head = 1;  // head 1 prints alone: head 0's spool is out
  heads = active_set_nozzles(set);
  EXPECT_FALSE(heads.spools[0].counts);
  EXPECT_TRUE(heads.spools[2].counts);

  // Now spool 0 is off the print head and the other two have no filament. With no spool left to
  // count, the whole mapping becomes AnyNozzle.
  set.spools[2].filament_preset_id.reset();
  EXPECT_EQ(active_set_nozzles(set).kind, FooterHeads::Kind::AnyNozzle);
}

}  // namespace
}  // namespace profile::resolve
