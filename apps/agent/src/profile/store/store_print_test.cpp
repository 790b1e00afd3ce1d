// The store's print-side resolution: nozzle maps beside the configuration, and the machine fit.
#include <gtest/gtest.h>

#include "profile/store/store_testing.hpp"
#include "requests/printer_params.hpp"

namespace {

using namespace profile::testing;
using record::PresetKind;
using record::SettingValue;

const record::Uuid kPrintMachine = id("41111111-2222-4333-8444-555555555501");
const record::Uuid kPrintProcess = id("41111111-2222-4333-8444-555555555502");
const record::Uuid kExtruder = id("41111111-2222-4333-8444-555555555503");
const record::Uuid kFilament = id("41111111-2222-4333-8444-555555555504");

class StorePrintTest : public OpenStoreTest {
 protected:
  void SetUp() override {
    OpenStoreTest::SetUp();
    auto machine = preset(kPrintMachine.to_string(), PresetKind::Machine);
    machine.printer_model = " RX517 ";
    auto process = preset(kPrintProcess.to_string(), PresetKind::Process);
    process.values["process_for_nozzle"] = SettingValue(std::string("0.6"));
    auto extruder = preset(kExtruder.to_string(), PresetKind::Extruder);
    extruder.values["nozzle_diameter"] = SettingValue(0.4);
    extruder.display_name = "Hardened 0.4";
    auto filament = preset(kFilament.to_string(), PresetKind::Filament);
    filament.display_name = "PLA basic";
    for (const auto& p : {machine, process, extruder, filament}) {
      ASSERT_TRUE(store_->save_preset(p));
    }
    ASSERT_TRUE(store_->activate_preset(PresetKind::Machine, kPrintMachine));
    ASSERT_TRUE(store_->activate_preset(PresetKind::Process, kPrintProcess));
    ASSERT_TRUE(profile::active_set::set_spool_count(store_->connection()->lock().get(), 1));
    ASSERT_TRUE(profile::active_set::set_head_filament(
        store_->connection()->lock().get(), 0, kExtruder, kFilament, record::BindingOrigin::User));
  }
  void models(const record::Uuid& pid, std::optional<std::vector<std::string>> list) {
    auto p = store_->get(pid);
    p->compatible_printer_models = std::move(list);
    ASSERT_TRUE(store_->save_preset(*p));
  }
};

TEST_F(StorePrintTest, ForPrintCarriesTheSetAndItsNozzleConflicts) {
  auto r = store_->resolve_slice_config_for_print(std::nullopt, {});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->set.process_preset_id, kPrintProcess);
  EXPECT_EQ(r->nozzles.head_nozzles.at(0), 0.4);
  ASSERT_EQ(r->nozzles.conflicts.size(), 1u);
  EXPECT_EQ(r->nozzles.conflicts[0].preset_id, kPrintProcess);
  EXPECT_EQ(r->nozzles.conflicts[0].expected, 0.6);

  // The same maps come with the configuration alone.
  auto with = store_->resolve_slice_config_with_nozzles(std::nullopt, {});
  ASSERT_TRUE(with);
  EXPECT_EQ(with->second.conflicts, r->nozzles.conflicts);

  // An override's error comes back unchanged.
  profile::store::SlicePresetOverride wrong;
  wrong.process_preset_id = kFilament;
  auto bad = store_->resolve_slice_config_for_print(std::nullopt, wrong);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(),
            "invalid scope for operation: kind mismatch: requested Process, preset is Filament");
}

TEST_F(StorePrintTest, PresetsMustBeMeantForTheMachineModel) {
  auto set = profile::active_set::load(store_->connection()->lock().get());
  ASSERT_TRUE(set);
  EXPECT_TRUE(store_->check_presets_fit_machine(*set));  // no lists: fits any model

  models(kExtruder, std::vector<std::string>{"rx517"});
  models(kFilament, std::vector<std::string>{"other"});
  auto r = store_->check_presets_fit_machine(*set);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "preset \"PLA basic\" is not meant for printer model RX517");
  EXPECT_EQ(r.error().rpc_code(), -32052);

  models(kExtruder, std::vector<std::string>{});  // a present, empty list fits nothing
  r = store_->check_presets_fit_machine(*set);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "preset \"Hardened 0.4\" is not meant for printer model RX517");

  set->machine_preset_id.reset();
  EXPECT_TRUE(store_->check_presets_fit_machine(*set));
}

}  // namespace

namespace {

const record::Uuid kRx517 = id("7a1f0c52-3b6e-4c1d-9e2a-5d8b0f4a1a02");
const record::Uuid kRxNozzle04 = id("7a1f0c52-3b6e-4c1d-9e2a-5d8b0f4a1e02");
const record::Uuid kQidi = id("7a1f0c52-3b6e-4c1d-9e2a-5d8b0f4a1a01");

requests::PrinterToolheads heads(std::vector<std::optional<double>> diameters) {
  requests::PrinterToolheads t;
  for (std::size_t i = 0; i < diameters.size(); ++i) {
    requests::PrinterTool tool;
    tool.key = "t" + std::to_string(i);
    tool.section = i == 0 ? "extruder" : "extruder" + std::to_string(i);
    tool.diameter_mm = diameters[i];
    tool.material = "hardened_steel";
    t.tools.push_back(tool);
  }
  return t;
}

class NozzleSyncTest : public StorePrintTest {
 protected:
  void SetUp() override {
    StorePrintTest::SetUp();
    // A 0.6 mm relative of the shipped 0.4 mm head, and an unrelated 0.6 mm one.
    auto near = preset("41111111-2222-4333-8444-555555555511", PresetKind::Extruder);
    near.inherits_id = kRxNozzle04;
    near.values["nozzle_diameter"] = SettingValue(0.6);
    near.compatible_printer_models = std::vector<std::string>{"rx517"};
    near.display_name = "Z near 0.6";
    auto far = preset("41111111-2222-4333-8444-555555555512", PresetKind::Extruder);
    far.values["nozzle_diameter"] = SettingValue(0.6);
    far.compatible_printer_models = std::vector<std::string>{"rx517"};
    far.display_name = "A far 0.6";
    ASSERT_TRUE(store_->save_preset(near));
    ASSERT_TRUE(store_->save_preset(far));
    near_ = near.id;
    ASSERT_TRUE(store_->activate_preset(PresetKind::Machine, kRx517));
    ASSERT_TRUE(profile::active_set::set_slot_extruder(store_->connection()->lock().get(), 0,
                                                       kRxNozzle04, record::BindingOrigin::User));
  }
  record::Uuid near_;
  db::testing::LogCapture logs_;
};

TEST_F(NozzleSyncTest, HeadsFollowTheMountedNozzle) {
  using profile::store::SyncResult;
  auto same = store_->sync_nozzles_with_printer(heads({0.405}));
  ASSERT_TRUE(same) << same.error().text();
  ASSERT_EQ(same->size(), 1u);
  EXPECT_EQ((*same)[0].result, SyncResult::Kept);
  EXPECT_EQ((*same)[0].extruder_preset_id, kRxNozzle04);
  EXPECT_EQ((*same)[0].extruder_display_name, "RX517 0.4 hardened nozzle");

  // The relative wins over a better-sorting stranger; a head the set lacks is not looked at.
  auto bigger = store_->sync_nozzles_with_printer(heads({0.6, 0.4}));
  ASSERT_TRUE(bigger);
  ASSERT_EQ(bigger->size(), 1u);
  EXPECT_EQ((*bigger)[0].result, SyncResult::Switched);
  EXPECT_EQ((*bigger)[0].tool, "t0");
  EXPECT_EQ((*bigger)[0].diameter_mm, 0.6);
  EXPECT_EQ((*bigger)[0].nozzle_type, "hardened_steel");
  EXPECT_EQ((*bigger)[0].extruder_preset_id, near_);
  auto set = profile::active_set::load(store_->connection()->lock().get());
  EXPECT_EQ(set->slot(0)->extruder_preset_id, near_);
  EXPECT_EQ(set->slot(0)->binding_origin, record::BindingOrigin::AutoFromMachine);

  auto none = store_->sync_nozzles_with_printer(heads({1.2}));
  ASSERT_TRUE(none);
  EXPECT_EQ((*none)[0].result, SyncResult::Missing);
  EXPECT_EQ((*none)[0].extruder_preset_id, near_);  // left as it was
  auto unread = store_->sync_nozzles_with_printer(heads({std::nullopt}));
  ASSERT_TRUE(unread);
  EXPECT_EQ((*unread)[0].result, SyncResult::Failed);
}

TEST_F(NozzleSyncTest, OtherMachinesAreLeftAlone) {
  ASSERT_TRUE(store_->activate_preset(PresetKind::Machine, kQidi));
  auto r = store_->sync_nozzles_with_printer(heads({0.6}));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  EXPECT_EQ(
      logs_.with_message("машина набора не Quillfen — экструдеры с соплами не сверяются").size(),
      1u);
  EXPECT_EQ(
      profile::active_set::load(store_->connection()->lock().get())->slot(0)->extruder_preset_id,
      kRxNozzle04);
}

}  // namespace
