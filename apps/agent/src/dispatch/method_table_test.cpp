#include "dispatch/method_table.hpp"

#include <map>
#include <string>
#include <vector>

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
                        "preset.import_external", "suggestion.accept", "suggestion.commit_overlay",
                        "setting.apply_batch", "history.revert_event"}) {
    EXPECT_TRUE(is_profile_changing_method(m)) << m;
  }
  for (const char* m : {"preset.list", "history.events", "Preset.activate", "preset.activate ",
                        "setting.set", ""}) {
    EXPECT_FALSE(is_profile_changing_method(m)) << m;
  }
}

// Whatever a family declares, the registry holds each name once, and the router, the session and
// the connection read one and the same row for it.
TEST(Registry, HoldsEachMethodOnceAndRoutesItToItsFamily) {
  const auto methods = registered_methods();
  ASSERT_FALSE(methods.empty());
  const server::MethodDirectory directory = method_directory();
  for (std::size_t i = 0; i < methods.size(); ++i) {
    const RegisteredMethod& m = methods[i];
    SCOPED_TRACE(std::string(m.info.name));
    EXPECT_FALSE(m.info.name.empty());
    EXPECT_NE(m.family, Family::NotServed);
    if (i > 0) {
      EXPECT_LT(methods[i - 1].info.name, m.info.name) << "registered twice or unsorted";
    }
    const Route found = find_route(m.info.name);
    EXPECT_EQ(found.family, m.family);
    EXPECT_EQ(found.flags, m.info.flags);
    EXPECT_EQ(route(m.info.name), m.family);
    EXPECT_EQ(is_profile_changing_method(m.info.name), (m.info.flags & kProfileChanging) != 0);
    const server::MethodTraits traits = directory.of(m.info.name);
    EXPECT_EQ(traits.ends_with_connection, (m.info.flags & kEndsWithConnection) != 0);
    EXPECT_EQ(traits.waits_for_person, (m.info.flags & kWaitsForPerson) != 0);
    // Served beside the read loop, a call must still end with its connection.
    if ((m.info.flags & kWaitsForPerson) != 0) {
      EXPECT_NE(m.info.flags & kEndsWithConnection, 0);
    }
  }
}

// A family runs in one place: its rows, and the names of its namespace it did not register,
// agree on the blocking pool.
TEST(Registry, AFamilyRunsItsMethodsInOnePlace) {
  std::map<Family, MethodFlags> pool_of;
  for (const RegisteredMethod& m : registered_methods()) {
    SCOPED_TRACE(std::string(m.info.name));
    const MethodFlags pool = m.info.flags & kBlockingPool;
    auto [it, first] = pool_of.emplace(m.family, pool);
    if (!first) {
      EXPECT_EQ(it->second, pool) << "rows of one family disagree";
    }
    if (const Route space = namespace_route(m.info.name); space.family != Family::NotServed) {
      EXPECT_EQ(space.flags & kBlockingPool, pool) << "the namespace's other names run elsewhere";
    }
  }
}

// The hello lists the methods that ask for it, each once, in the places they ask for.
TEST(Registry, TheHelloListsEachCapabilityOnceInItsPlace) {
  std::map<int, std::string_view> by_place;
  for (const RegisteredMethod& m : registered_methods()) {
    if (m.info.capability == 0) continue;
    EXPECT_TRUE(by_place.emplace(m.info.capability, m.info.name).second)
        << "place " << int(m.info.capability) << " asked for twice";
  }
  std::vector<std::string_view> expected;
  int place = 0;
  for (const auto& [at, name] : by_place) {
    EXPECT_EQ(at, ++place) << "a place left empty before " << name;
    expected.push_back(name);
  }
  const auto listed = method_directory().capabilities;
  EXPECT_EQ(std::vector<std::string_view>(listed.begin(), listed.end()), expected);
}

}  // namespace
}  // namespace dispatch
