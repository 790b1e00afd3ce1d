#include "dispatch/method_table.hpp"

#include <gtest/gtest.h>

namespace dispatch {
namespace {

TEST(Router, RoutesNamesToTheirFamilies) {
  struct Case {
    const char* method;
    Family family;
  } cases[] = {
      {"profile.resolve_slice_once", Family::SliceResolver},
      {"profile.resolve_slice_once2", Family::Preset},
      {"profile.list", Family::Preset},
      {"preset.activate", Family::Preset},
      {"suggestion.accept", Family::Suggestion},
      {"ai.anything", Family::Suggestion},
      {"bundle.apply_update", Family::Bundle},
      {"active_set.get", Family::ActiveSet},
      {"setting.set", Family::Setting},
      {"setting.apply_batch", Family::Setting},
      {"setting.other", Family::NotServed},
      {"rx517.table", Family::Rx517},
      {"printer.list_calibration", Family::PrinterCalibration},
      {"printer.list", Family::NotServed},
      {"filament_catalog.list", Family::FilamentCatalog},
      {"catalog.search", Family::Catalog},
      {"agent.printer.list", Family::PrinterRegistry},
      {"agent.camera.subscribe", Family::PrinterRegistry},
      {"agent.print.list_jobs", Family::PrintJobs},
      {"agent.ai.chatSave", Family::Chats},
      {"agent.ai.unknown", Family::NotServed},
      {"agent.traceability.download_recording", Family::RecordingDownload},
      {"agent.traceability.export", Family::Traceability},
      {"agent.print_records.list", Family::PrintRecords},
      {"agent.print_analyses.get", Family::PrintRecords},
      {"agent.errors.list", Family::Errors},
      {"agent.assistant.send", Family::Assistant},
      {"history.events", Family::History},
      {"history.revert_event", Family::History},
      {"history.other", Family::NotServed},
      {"agent.lumen.auth_begin", Family::NotServed},
      {"agent.printer.subscribe", Family::NotServed},
      {"Agent.printer.list", Family::NotServed},
      {"agent.printer.list ", Family::NotServed},
      {"", Family::NotServed},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(route(c.method), c.family) << '"' << c.method << '"';
  }
}

TEST(Router, ProfileChangingMethodsAreExactNames) {
  for (const char* m : {"preset.activate", "preset.unset_user", "preset.update_user",
                        "preset.rename_user", "preset.delete_user", "preset.create_derived",
                        "preset.import_external", "suggestion.accept",
                        "suggestion.commit_overlay", "setting.apply_batch",
                        "history.revert_event"}) {
    EXPECT_TRUE(is_profile_changing_method(m)) << m;
  }
  for (const char* m : {"preset.list", "history.events", "Preset.activate", "preset.activate ",
                        "setting.set", ""}) {
    EXPECT_FALSE(is_profile_changing_method(m)) << m;
  }
}

}  // namespace
}  // namespace dispatch
