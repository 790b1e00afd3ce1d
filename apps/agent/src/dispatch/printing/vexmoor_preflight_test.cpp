/*
 * Runs the binding check over a table of cases that start from one healthy status, `vexmoor()`, or
 * from copies of it with a single aspect changed. Each case compares the whole refusal text, so a
 * change of wording in the check must be made here too. The binding named in the text also shows
 * which one was found to fail.
 */
#include "dispatch/printing/vexmoor_preflight.hpp"

#include <gtest/gtest.h>

namespace dispatch::printing {
namespace {

namespace fsys = printer::filament_systems;

// Spools 1 and 3 loaded and ready, on heads 0 and 1; spool 2 present but not ready.
fsys::FilamentSystemStatus vexmoor() {
  fsys::FilamentSystemStatus s;
  s.kind = fsys::FilamentSystemKind::Tessivar;
  s.slots = {"spool_1", "spool_2", "spool_3", "spool_4"};
  // Spools 2 and 4 have no tool number here, so they fail on the tool as well as on readiness.
  s.tool_numbers_by_slot = std::map<std::string, std::uint32_t>{{"spool_1", 0}, {"spool_3", 1}};
  s.readiness_by_slot = std::map<std::string, bool>{
      {"spool_1", true}, {"spool_2", false}, {"spool_3", true}, {"spool_4", false}};
  return s;
}

std::string not_ready(const std::string& slot, int head) {
  return "Вексмур: " + slot + " → T" + std::to_string(head) +
         " больше не готов к печати. Проверьте загрузку и повторите нарезку";
}

TEST(VexmoorBindingRefusal, EachBindingMustStillHoldOnAVexmoorPrinter) {
  using B = requests::VexmoorBinding;
  // Here the readiness map is missing as a whole, while `no_tools` below keeps a map that is
  // empty; both must be refused like a slot that is not listed.
  auto no_readiness = vexmoor();
  no_readiness.readiness_by_slot.reset();
  auto no_tools = vexmoor();
  no_tools.tool_numbers_by_slot->clear();
  // Both spools of head 0 reported ready: still only one of them can feed it.
  auto shared_head = vexmoor();
  (*shared_head.tool_numbers_by_slot)["spool_2"] = 0;
  (*shared_head.readiness_by_slot)["spool_2"] = true;
  // Only the kind differs and the maps still fit the bindings, so the refusal can come from the
  // kind alone.
  auto qidi = vexmoor();
  qidi.kind = fsys::FilamentSystemKind::QidiBox;
  const std::string unconfirmed = "Вексмур не подтверждён принтером; обновите материалы";
  // `refusal` is the exact text expected, or none where the bindings must pass.
  struct Case {
    const char* what;
    std::optional<fsys::FilamentSystemStatus> system;
    std::vector<B> bindings;
    std::optional<std::string> refusal;
  } cases[] = {
      {"nothing bound, no system", std::nullopt, {}, std::nullopt},
      {"both heads ready", vexmoor(), {{"spool_1", 0}, {"spool_3", 1}}, std::nullopt},
      {"no system", std::nullopt, {{"spool_1", 0}}, unconfirmed},
      {"QIDI box, duplicates too", qidi, {{"spool_1", 0}, {"spool_1", 0}}, unconfirmed},
      {"one slot bound twice",
       vexmoor(),
       {{"spool_1", 0}, {"spool_1", 0}},
       not_ready("spool_1", 0)},
      {"slot to two heads", vexmoor(), {{"spool_3", 1}, {"spool_3", 0}}, not_ready("spool_3", 0)},
      {"two slots, one head",
       shared_head,
       {{"spool_1", 0}, {"spool_2", 0}},
       not_ready("spool_2", 0)},
      {"other head", vexmoor(), {{"spool_3", 0}}, not_ready("spool_3", 0)},
      {"not ready", vexmoor(), {{"spool_1", 0}, {"spool_2", 1}}, not_ready("spool_2", 1)},
      {"unknown slot", vexmoor(), {{"spool_9", 0}}, not_ready("spool_9", 0)},
      {"no readiness", no_readiness, {{"spool_1", 0}}, not_ready("spool_1", 0)},
      {"no tool map", no_tools, {{"spool_1", 0}}, not_ready("spool_1", 0)},
      {"first failure named", vexmoor(), {{"spool_2", 0}, {"spool_4", 1}}, not_ready("spool_2", 0)},
  };
  for (const auto& c : cases) {
    // `what` names the failing row, as all cases share this one line.
    EXPECT_EQ(vexmoor_binding_refusal(c.system, c.bindings), c.refusal) << c.what;
  }
}

}  // namespace
}  // namespace dispatch::printing
