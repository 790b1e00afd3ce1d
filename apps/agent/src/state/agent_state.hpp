#pragma once
// The one shared state of the agent, built once by the start-up and shared (std::shared_ptr)
// with every task and handler. It is never changed after the start-up; its members carry their
// own locks. One builder makes it (main/state_builder.hpp), for the agent and for the tests:
// every member is set, so its users never check one for null.
//
// It holds a service of every module below it, so it sits above them all, in a module of its
// own: its includes name each one, and the layer check sees each. It keeps the namespace `core`
// that every handler names it by.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "assistant/hub.hpp"
#include "base/log_captures.hpp"
#include "base/runtime.hpp"
#include "core/adaptive_rules.hpp"
#include "core/db.hpp"
#include "core/events.hpp"
#include "core/job_tracker.hpp"
#include "core/keystore.hpp"
#include "core/prefs.hpp"
#include "core/window_requests.hpp"
#include "identity/service.hpp"
#include "nimbusway/catalog_client.hpp"
#include "nimbusway/client.hpp"
#include "printer/controller.hpp"
#include "profile/bundle/context.hpp"
#include "profile/store/store.hpp"
#include "slicing/service.hpp"

namespace core {

// The folders and files of the data directory.
struct DataPaths {
  std::filesystem::path data_dir;
  std::filesystem::path jobs;
  std::filesystem::path outbox;
  std::filesystem::path logs;
  std::filesystem::path assistant;
  std::filesystem::path profiles;
  std::filesystem::path state;
  std::filesystem::path keystore;
  std::filesystem::path error_outbox;
  std::filesystem::path prefs_file;
  std::filesystem::path db_file;
  std::filesystem::path endpoint_file;

  static DataPaths under(const std::filesystem::path& data_dir);
};

struct AgentState {
  std::string agent_version{};
  DataPaths paths{};
  std::filesystem::path outbox_dir{};     // paths.outbox
  std::filesystem::path assistant_dir{};  // paths.assistant

  prefs::PrefsStore prefs;
  std::shared_ptr<const keystore::Keystore> keystore{};
  std::shared_ptr<base::LogCaptures> log_captures{};

  // The broadcast senders of the event channels.
  EventSenders events{};

  // Requests to the person at the slicer window, and the count of windows connected; it sends
  // on `events.window`.
  std::shared_ptr<window_requests::WindowRequests> window_requests =
      std::make_shared<window_requests::WindowRequests>(events.window);

  // The dual-extruder feature flag; adds "idex_dual_extruder" to the capability list.
  bool idex_dual_extruder_enabled = true;

  // The runtime the agent runs on (io threads and blocking pool); outlives the state's users.
  base::Runtime* runtime = nullptr;

  // The first connection to agent.db behind its lock (core/db.hpp).
  std::shared_ptr<db::SharedDb> db{};
  // The second connection to agent.db, the preset store's own: the profile event queries and the
  // bundle stores (the apply lock among them) run over it.
  std::shared_ptr<db::SharedDb> preset_db{};

  // The profile store, opened at start-up over preset_db's connection.
  std::shared_ptr<profile::store::PresetStore> presets{};
  // The bundle methods' shared state (profile root, rows, channel, sync switches).
  std::shared_ptr<profile::bundle::BundleContext> bundles{};

  // The live printer connections; they send on `events.printer_status`.
  std::shared_ptr<printer::controller::Controller> printer_controller{};
  // The sign-in with the identity provider and the NimbusWay cloud client; unset variables mean
  // the built-in defaults, so both always exist.
  std::shared_ptr<identity::IdentityService> identity{};
  std::shared_ptr<nimbusway::NimbusWayClient> nimbusway{};
  // The profile catalog's requests over the NimbusWay client.
  std::shared_ptr<nimbusway::CatalogClient> catalog{};

  // The cancel flags of running print-submit jobs, and the print ends no job claimed yet.
  std::shared_ptr<JobTracker> job_tracker{};
  // The adaptive print rules (in memory only).
  std::shared_ptr<AdaptiveRuleRegistry> adaptive_rules{};

  // Every slice job of the agent.
  std::shared_ptr<slicing::SlicingService> slicing{};

  // The assistant's hub: its turns, their window requests and open cycles.
  std::shared_ptr<assistant::hub::AssistantHub> assistant_hub{};

  // A new service joins here, made by the builder (main/state_builder.cpp) in its fixed order.
};

}  // namespace core
