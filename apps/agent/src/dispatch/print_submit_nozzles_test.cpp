/*
 * Runs nozzle_mismatch_text over a table of tools and footers and compares the exact Russian
 * lines, so a change of wording fails here too.
 */
#include "dispatch/print_submit_nozzles.hpp"

#include <gtest/gtest.h>

namespace dispatch {
namespace {

requests::PrinterTool tool(std::string key, std::optional<double> diameter) {
  requests::PrinterTool t;
  t.key = std::move(key);
  t.diameter_mm = diameter;
  return t;
}

// The key t01 must count as head 1: with footer 0.6, 0.6 only T0 is reported. One tool with footer
// 0.4, 0.6 has unequal counts, so identity is dropped and the line names any nozzle. A tool
// without a diameter and an empty footer both give no lines.
TEST(NozzleMismatch, FooterAgainstTheHeadsOrAnyNozzle) {
  const std::vector<requests::PrinterTool> one{tool("t0", 0.4)};
  const std::vector<requests::PrinterTool> two{tool("t0", 0.4), tool("t01", 0.6)};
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
    EXPECT_EQ(nozzle_mismatch_text(c.tools, c.footer, c.identity), c.lines)
        << "footer " << (c.footer.empty() ? 0.0 : c.footer[0]);
  }
}

}  // namespace
}  // namespace dispatch
