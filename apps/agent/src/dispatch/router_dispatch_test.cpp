#include "dispatch/arms_testing.hpp"
#include "dispatch/profile_families_testing.hpp"

namespace dispatch {
namespace {

using testing::outcome;

class RouterDispatch : public testing::ArmsTest {};

TEST_F(RouterDispatch, UnservedNamesEchoTheNameAsNotImplemented) {
  for (const char* method :
       {"", "Agent.printer.list", "agent.printer.list ", "agent.lumen.auth_begin",
        "agent.printer.subscribe", "agent.print.adjust_parameter", "agent.ai.unknown",
        "history.other", "printer.list"}) {
    EXPECT_EQ(outcome(call(method)), std::string("-32601 not implemented: ") + method)
        << '"' << method << '"';
  }
}

TEST_F(RouterDispatch, CatalogNamesReachTheCloudCatalog) {
  // A catalog name the cloud catalog does not serve is refused there, before any request.
  EXPECT_EQ(outcome(call("catalog.search", nlohmann::json::object())),
            "-32601 not implemented: catalog.search");
  // The filament catalog is a local family, not the cloud one: it answers from the agent.
  EXPECT_EQ(outcome(call("filament_catalog.list")), "ok");
}

TEST_F(RouterDispatch, HeldApplyLockRefusesOnlyProfileChangingMethods) {
  sql("UPDATE apply_lock SET held_by = 'bundle.apply_update' WHERE id = 1");
  const std::string busy = "-32004 busy: another bundle operation is in progress";
  for (const char* method :
       {"preset.activate", "history.revert_event", "setting.apply_batch", "suggestion.accept"}) {
    EXPECT_EQ(outcome(call(method)), busy) << method;
  }
  // Not gated: they reach their families. The writers of user presets among them are held off
  // by the preset store while an apply or rollback rewrites the presets, not refused here.
  for (const char* method :
       {"preset.list", "history.events", "history.key_timeline", "catalog.list_profiles",
        "setting.set", "preset.import_asset", "preset.clear_asset", "active_set.clone_spool_color",
        "filament_catalog.link_preset", "filament_catalog.unlink_preset",
        "catalog.import_profile"}) {
    EXPECT_NE(outcome(call(method)), busy) << method;
  }
  // Nor are the agent's own methods.
  EXPECT_EQ(outcome(call("agent.printer.list")), "ok");
}

TEST_F(RouterDispatch, FreeMissingOrUnreadableApplyLockLetsTheCallThrough) {
  const std::string busy = "-32004 busy: another bundle operation is in progress";
  EXPECT_NE(outcome(call("preset.activate")), busy);  // held_by NULL
  sql("DELETE FROM apply_lock");
  EXPECT_NE(outcome(call("preset.activate")), busy);
  sql("DROP TABLE apply_lock");
  EXPECT_NE(outcome(call("preset.activate")), busy);
}

class RouterProfileFamilies : public testing::ProfileFamiliesTest {};

// With the profile store in place the profile families answer; a name a family does not know is
// that family's internal error, not the router's not-implemented.
TEST_F(RouterProfileFamilies, ServedFamiliesOwnTheirUnknownNames) {
  for (const char* method : {"suggestion.x", "ai.x", "active_set.x", "rx517.x",
                             "printer.x_calibration", "filament_catalog.x", "preset.x",
                             "profile.bogus", "profile.resolve_slice_onceX", "profile."}) {
    EXPECT_EQ(outcome(call(method, nlohmann::json::object())),
              std::string("-32603 internal: unknown method: ") + method);
  }
  EXPECT_EQ(outcome(call("profile.resolve_slice_once",
                         nlohmann::json{{"presets", {{"machine_preset_id", 1}}}})),
            "-32602 invalid params: machine_preset_id must be a string");
  // Gated names are still held back before any family sees them.
  sql("UPDATE apply_lock SET held_by = 'bundle.apply_update' WHERE id = 1");
  EXPECT_EQ(outcome(call("suggestion.accept", nlohmann::json::object())),
            "-32004 busy: another bundle operation is in progress");
  EXPECT_EQ(outcome(call("suggestion.list")), "ok");
}

}  // namespace
}  // namespace dispatch
