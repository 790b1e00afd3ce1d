/*
 * Pins down how method names reach the families that serve them, and what else the registry tells
 * about each name. The first two tests check fixed names through route and
 * is_profile_changing_method. The Registry tests walk registered_methods() instead and hold every
 * row against find_route, namespace_route and method_directory, so a newly registered method is
 * covered without a new case. Those loops put the row's name in the trace, because a failed
 * expectation would otherwise not say which method broke the rule.
 */
#include "dispatch/method_table.hpp"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dispatch/assistant/assistant.hpp"
#include "dispatch/catalog/catalog.hpp"
#include "dispatch/cloud/chats.hpp"
#include "dispatch/cloud/errors.hpp"
#include "dispatch/cloud/print_records.hpp"
#include "dispatch/cloud/recording.hpp"
#include "dispatch/cloud/traceability.hpp"
#include "dispatch/printers/printer_calibration.hpp"
#include "dispatch/printers/printer_registry.hpp"
#include "dispatch/printing/print_jobs.hpp"
#include "dispatch/profiles/active_set.hpp"
#include "dispatch/profiles/bundle.hpp"
#include "dispatch/profiles/filament_catalog.hpp"
#include "dispatch/profiles/history.hpp"
#include "dispatch/profiles/preset.hpp"
#include "dispatch/profiles/profile_methods.hpp"
#include "dispatch/profiles/rx517.hpp"
#include "dispatch/profiles/setting.hpp"
#include "dispatch/profiles/suggestion.hpp"

namespace dispatch {
namespace {

// Pairs of near names show the order of the lookup. The exact row profile.resolve_slice_once goes
// to profile_methods, while the same name with a 2 appended has no row and falls to preset, which
// answers for the rest of that namespace. Families without such a claim, like setting and history,
// leave their unknown names with a null table. Matching is byte for byte: a capital A or a
// trailing space is enough to lose the route.
TEST(Router, RoutesNamesToTheirFamilies) {
  struct Case {
    const char* method;
    const MethodTable* table;
  } cases[] = {
      {"profile.resolve_slice_once", &profiles::profile_methods::table()},
      {"profile.resolve_slice_once2", &profiles::preset::table()},
      {"profile.list", &profiles::preset::table()},
      {"preset.activate", &profiles::preset::table()},
      {"suggestion.accept", &profiles::suggestion::table()},
      {"ai.anything", &profiles::suggestion::table()},
      {"bundle.apply_update", &profiles::bundle::table()},
      {"active_set.get", &profiles::active_set::table()},
      {"setting.set", &profiles::setting::table()},
      {"setting.apply_batch", &profiles::setting::table()},
      {"setting.other", nullptr},
      {"rx517.table", &profiles::rx517::table()},
      {"printer.list_calibration", &printers::printer_calibration::table()},
      {"printer.list", nullptr},
      {"filament_catalog.list", &profiles::filament_catalog::table()},
      {"catalog.search", &catalog::table()},
      {"agent.printer.list", &printers::printer_registry::table()},
      {"agent.camera.subscribe", &printers::printer_registry::table()},
      {"agent.print.list_jobs", &printing::print_jobs::table()},
      {"agent.ai.chatSave", &cloud::chats::table()},
      {"agent.ai.unknown", nullptr},
      {"agent.traceability.download_recording", &cloud::recording::table()},
      {"agent.traceability.export", &cloud::traceability::table()},
      {"agent.print_records.list", &cloud::print_records::table()},
      {"agent.print_analyses.get", &cloud::print_records::table()},
      {"agent.errors.list", &cloud::errors::table()},
      {"agent.assistant.send", &assistant::table()},
      {"history.events", &profiles::history::table()},
      {"history.revert_event", &profiles::history::table()},
      {"history.other", nullptr},
      {"agent.lumen.auth_begin", nullptr},
      {"agent.printer.subscribe", nullptr},
      {"Agent.printer.list", nullptr},
      {"agent.printer.list ", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(route(c.method), c.table) << '"' << c.method << '"';
  }
}

// The flag belongs to single rows and not to a namespace, so setting.apply_batch has it while
// setting.set, served by the same table, does not.
TEST(Router, ProfileChangingMethodsAreExactNames) {
  for (const char* m : {"preset.activate", "preset.unset_user", "preset.update_user",
                        "preset.rename_user", "preset.delete_user", "preset.create_derived",
                        "preset.import_external", "suggestion.accept", "suggestion.commit_overlay",
                        "setting.apply_batch", "history.revert_event"}) {
    EXPECT_TRUE(is_profile_changing_method(m)) << m;
  }
  // Served methods that leave profiles alone, then a wrong case, a trailing space and the empty
  // name, none of which may be taken for a flagged row.
  for (const char* m : {"preset.list", "history.events", "Preset.activate", "preset.activate ",
                        "setting.set", ""}) {
    EXPECT_FALSE(is_profile_changing_method(m)) << m;
  }
}

// Whatever a family declares, the registry holds each name once, and the router, the session and
// the connection read one and the same row for it.
TEST(Registry, HoldsEachMethodOnceAndRoutesItToItsFamily) {
  const auto methods = registered_methods();
  // An empty registry would let the loop below pass without checking anything, so the test stops
  // here.
  ASSERT_FALSE(methods.empty());
  const server::MethodDirectory directory = method_directory();
  for (std::size_t i = 0; i < methods.size(); ++i) {
    const RegisteredMethod& m = methods[i];
    SCOPED_TRACE(std::string(m.info.name));
    EXPECT_FALSE(m.info.name.empty());
    EXPECT_NE(m.table, nullptr);
    EXPECT_TRUE(m.handler);
    if (i > 0) {
      // Strictly less than the neighbour proves both order and uniqueness in one pass: an equal
      // pair fails as a duplicate, a falling pair as unsorted.
      EXPECT_LT(methods[i - 1].info.name, m.info.name) << "registered twice or unsorted";
    }
    // Looking the row up by its own name must lead back to the same table and flags. A mismatch
    // would mean that the router and the registry disagree about the method.
    const Route found = find_route(m.info.name);
    EXPECT_EQ(found.table, m.table);
    EXPECT_EQ(found.flags, m.info.flags);
    EXPECT_EQ(route(m.info.name), m.table);
    EXPECT_EQ(is_profile_changing_method(m.info.name), (m.info.flags & kProfileChanging) != 0);
    // The directory hands the session and the connection booleans in place of flags, so each one
    // is compared with the bit it stands for.
    const server::MethodTraits traits = directory.of(m.info.name);
    EXPECT_EQ(traits.ends_with_connection, (m.info.flags & kEndsWithConnection) != 0);
    EXPECT_EQ(traits.waits_for_person, (m.info.flags & kWaitsForPerson) != 0);
    // Served beside the read loop, a call must still end with its connection.
    if ((m.info.flags & kWaitsForPerson) != 0) {
      EXPECT_NE(m.info.flags & kEndsWithConnection, 0);
    }
  }
}

// A family runs in one place: a table on the blocking pool answers every call at once, and the
// names of a namespace the family did not register run where its registered names run.
TEST(Registry, AFamilyRunsItsMethodsInOnePlace) {
  for (const RegisteredMethod& m : registered_methods()) {
    SCOPED_TRACE(std::string(m.info.name));
    if (m.table->blocking) {
      // A null direct() marks a handler that has to be awaited, which a table run on the blocking
      // pool must not contain.
      EXPECT_NE(m.handler.direct(), nullptr) << "a row of a blocking table awaits";
    }
    // The namespace may belong to another family than the row's own, as with
    // profile.resolve_slice_once, so two different tables can be compared here. A name outside
    // every claimed namespace gives a null table and is skipped.
    if (const Route space = namespace_route(m.info.name); space.table != nullptr) {
      EXPECT_EQ(space.table->blocking, m.table->blocking)
          << "the namespace's other names run elsewhere";
    }
  }
  for (const RegisteredMethod& m : registered_methods()) {
    // Namespaces and fallback come together or not at all: a namespace without a fallback would
    // have nothing to answer its unregistered names, and a fallback without a namespace would not
    // be reached. A table is checked again for each of its rows, which changes nothing.
    const MethodTable& table = *m.table;
    // A namespace's other names have an answer, on the pool when the family runs there.
    EXPECT_EQ(table.namespaces.empty(), !table.fallback) << m.info.name;
    if (table.blocking && table.fallback) {
      EXPECT_NE(table.fallback.direct(), nullptr);
    }
  }
}

// The hello lists registered methods, each once.
TEST(Registry, TheHelloListsEachCapabilityOnceInItsPlace) {
  const auto listed = method_directory().capabilities;
  ASSERT_FALSE(listed.empty());
  std::set<std::string_view> seen;
  for (std::string_view name : listed) {
    // insert reports false in second when the name is already in the set, which is how a repeated
    // capability shows.
    EXPECT_TRUE(seen.insert(name).second) << name << " listed twice";
    EXPECT_NE(route(name), nullptr) << name << " is not served";
    EXPECT_EQ(find_route(name).table, route(name));
  }
}

}  // namespace
}  // namespace dispatch
