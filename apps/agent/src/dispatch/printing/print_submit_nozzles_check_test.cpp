// The nozzle check against the fake printer's tool heads, with and without the presets a file
// was sliced with, over a real preset store.
#include "core/printers_db.hpp"
#include "dispatch/printing/print_submit_nozzles.hpp"
#include "dispatch/rx517_controller_testing.hpp"

namespace dispatch::printing {
namespace {

using support::FakeRoute;
using SlicePresets = profile::store::SlicePresetOverride;

using testing::kRxProcess;
const std::string kRefused = "Печать не отправлена — сопло не совпадает с принтером: ";

class NozzleCheck : public testing::Rx517ControllerTest {
 protected:
  void SetUp() override {
    Rx517ControllerTest::SetUp();
    printer_id_ =
        printers_db::insert_printer(*db_->lock(), "X", fake_.address(), "vantrel", std::nullopt).id;
    run(state_->printer_controller->connect(printer_id_, fake_.address(), printer::AuthNone{}));
  }
  void TearDown() override { run(state_->printer_controller->remove_printer(printer_id_)); }

  void tools(const std::string& tools_json) {
    fake_.route("GET", "/quillfen/toolheads", FakeRoute{200, R"({"tools":)" + tools_json + "}"});
  }
  // A user preset of `kind` on `parent` with one value of its own.
  record::Uuid derived(record::PresetKind kind, const record::Uuid& parent, const char* key,
                       record::SettingValue value) {
    auto made = state_->presets->derive_preset(parent, kind, key);
    EXPECT_TRUE(made) << made.error().text();
    EXPECT_TRUE(
        state_->presets->set_value(*made, key, value, profile::store::WriteCaller::User, {}));
    return *made;
  }
  std::optional<std::string> check(std::vector<double> footer,
                                   std::optional<SlicePresets> presets = std::nullopt) {
    return run(check_nozzles_before_print(state_, printer_id_, std::move(footer), presets));
  }

  std::string printer_id_;
};

TEST_F(NozzleCheck, FooterAgainstTheToolWithOrWithoutTheSlicedPresets) {
  tools(R"([{"key":"t0","section":"extruder","diameter_mm":0.4}])");
  EXPECT_EQ(check({0.4}), std::nullopt);
  EXPECT_EQ(check({0.4}, SlicePresets{}), std::nullopt);
  EXPECT_EQ(check({0.6}), kRefused + "T0: G-code нарезан под сопло 0,6 мм, на принтере 0,4 мм");
  // The spool of the sliced selection maps the footer onto its head.
  EXPECT_EQ(check({0.6}, SlicePresets{}),
            kRefused + "T0: G-code нарезан под сопло 0,6 мм, на принтере 0,4 мм");

  // No footer: only the selection's extruder is weighed against the tool.
  tools(R"([{"key":"t0","section":"extruder","diameter_mm":0.6}])");
  EXPECT_EQ(check({}), std::nullopt);
  EXPECT_EQ(check({}, SlicePresets{}),
            kRefused + "T0: экструдер под 0,4 мм, на принтере сопло 0,6 мм");
  // A footer that matches the tool settles the head: its extruder is not weighed again.
  EXPECT_EQ(check({0.6}, SlicePresets{}), std::nullopt);
}

TEST_F(NozzleCheck, TheSelectionsOwnFindingsAndAbrasiveFilaments) {
  tools(R"([{"key":"t0","section":"extruder","diameter_mm":0.4,"material":"hardened_steel"}])");
  SlicePresets wide;
  wide.process_preset_id = derived(record::PresetKind::Process, kRxProcess, "process_for_nozzle",
                                   record::SettingValue("0.6"));
  EXPECT_EQ(check({0.4}, wide),
            kRefused + "T0: процесс сделан под сопло 0,6 мм, в экструдере головы 0,4 мм");

  // The shipped PA-CF is abrasive: only a brass nozzle refuses it, and only the selection says so.
  EXPECT_EQ(check({0.4}, SlicePresets{}), std::nullopt);
  tools(R"([{"key":"t0","section":"extruder","diameter_mm":0.4,"material":"brass"}])");
  EXPECT_EQ(check({0.4}, SlicePresets{}), kRefused + "T0: абразивный материал на латунном сопле");
  EXPECT_EQ(check({0.4}), std::nullopt);

  SlicePresets unknown;
  unknown.filament_preset_id = profile::testing::id("61111111-2222-4333-8444-5555555555ff");
  auto refused = check({0.4}, unknown);
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused,
            "Набор пресетов не разрешается — проверьте пресеты, печать не отправлена: preset not "
            "found: 61111111-2222-4333-8444-5555555555ff");
}

}  // namespace
}  // namespace dispatch::printing
