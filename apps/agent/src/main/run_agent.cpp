#include "main/run_agent.hpp"

#include <sys/stat.h>

#include <chrono>
#include <future>

#include "base/error.hpp"
#include "base/heap.hpp"
#include "base/log.hpp"
#include "base/log_captures.hpp"
#include "base/log_hold.hpp"
#include "base/resident.hpp"
#include "base/runtime.hpp"
#include "client_errors/startup.hpp"
#include "core/db.hpp"
#include "core/keystore.hpp"
#include "core/prefs.hpp"
#include "dispatch/cloud/failure_trigger.hpp"
#include "dispatch/router.hpp"
#include "endpoint/build_info.hpp"
#include "endpoint/endpoint_file.hpp"
#include "http/client.hpp"
#include "identity/config.hpp"
#include "identity/service.hpp"
#include "main/background_work.hpp"
#include "main/data_dir.hpp"
#include "main/flags.hpp"
#include "main/leftovers.hpp"
#include "main/lumen_url.hpp"
#include "main/state_builder.hpp"
#include "nimbusway/client.hpp"
#include "platform/console_interrupt.hpp"
#include "platform/process.hpp"
#include "platform/temp_dir.hpp"
#include "printer/controller.hpp"
#include "profile/bundle/recovery.hpp"
#include "profile/bundle/sync.hpp"
#include "profile/bundle/trust.hpp"
#include "profile/store/schema_seeders.hpp"
#include "profile/store/store.hpp"
#include "server/server.hpp"
#include "server/session.hpp"

namespace startup {
namespace {

// What the preset store's side of the start made (or the failure that ended it), and the lines
// it logged on the way.
struct PresetSide {
  std::shared_ptr<db::SharedDb> db;
  std::optional<std::expected<std::shared_ptr<profile::store::PresetStore>, profile::ProfileError>>
      store;
  std::exception_ptr failure;
  std::vector<std::string> lines;
};

PresetSide open_preset_side(const core::DataPaths& paths, std::size_t removed_temporaries) {
  base::log::HeldLines held;
  PresetSide side;
  try {
    // The profiles folder is the preset store's to create: it must first see whether an
    // interrupted migration left it missing.
    ensure_dir(paths.state);
    // The store's own connection to agent.db, brought up to date like the first one.
    side.db = db::shared(db::open(paths.db_file, profile::store::schema_seeders()));
    // Before the store opens: it would create an empty `user` and hide an interrupted swap.
    profile::bundle::recovery::recover_at_start(side.db, paths.profiles);
    // After the recovery, which may still need a pivot's copy of the user folder.
    const Leftovers left = remove_leftovers(paths.profiles, platform::user_temp_dir_path());
    if (removed_temporaries + left.commits + left.submissions > 0) {
      base::log::info("removed what earlier runs left behind",
                      {{"temporary_files", removed_temporaries},
                       {"unfinished_commits", left.commits},
                       {"submission_folders", left.submissions}});
    }
    side.store = profile::store::PresetStore::open(paths.profiles, paths.state, side.db);
  } catch (...) {
    side.failure = std::current_exception();
  }
  side.lines = held.take();
  return side;
}

// Holds what this thread logs until the build identity line is out, and then writes it: on
// release(), or when a failure leaves the scope first.
class AfterBuildIdentity {
 public:
  explicit AfterBuildIdentity(BuildIdentityLine line) : line_(std::move(line)) {}
  ~AfterBuildIdentity() { release(); }
  AfterBuildIdentity(const AfterBuildIdentity&) = delete;
  AfterBuildIdentity& operator=(const AfterBuildIdentity&) = delete;

  void release() {
    if (released_) return;
    released_ = true;
    std::vector<std::string> lines = held_.take();
    if (line_.valid()) line_.wait();
    base::log::write_held(lines);
  }

 private:
  BuildIdentityLine line_;
  base::log::HeldLines held_;
  bool released_ = false;
};

}  // namespace

HeldDataFolder hold_data_folder() {
  ::umask(077);
  const std::filesystem::path dir = data_dir();
  ensure_dir(dir);
  HeldDataFolder held{.lock = platform::DataFolderLock::take(dir)};
  held.removed_temporaries = remove_temporaries(dir);
  return held;
}

KeystoreOpening start_keystore_opening() {
  ::umask(077);
  return std::async(std::launch::async, [] {
    core::DataPaths paths = core::DataPaths::under(data_dir());
    ensure_dir(paths.data_dir);
    return keystore::open(paths.keystore);
  });
}

void run_agent(const Cli& cli, std::shared_ptr<base::LogCaptures> log_captures,
               base::Runtime& runtime, const HeldDataFolder& held, KeystoreOpening keystore_opening,
               BuildIdentityLine build_identity) {
  // Everything the agent creates in its data folder is for this user alone: the endpoint file
  // holds the session token, the database and keystore hold the user's data. The umask also
  // covers files made by libraries (SQLite's journal and WAL files).
  ::umask(077);
  // Creating the io threads and lanes takes a while and nothing runs on them before the listener,
  // so they are created beside the opening of the database. Work posted meanwhile waits for them.
  // A failure to create them is thrown where they are awaited, not on a thread of its own.
  std::future<void> runtime_starting =
      std::async(std::launch::async, [&runtime] { runtime.start(); });
  // The executable is being hashed beside what follows; the build identity line still comes first.
  AfterBuildIdentity after_build_identity(std::move(build_identity));

  // Data folder and its subfolders, all private to the user.
  core::DataPaths paths = core::DataPaths::under(data_dir());
  ensure_dir(paths.data_dir);
  for (const auto* dir : {&paths.jobs, &paths.outbox, &paths.logs, &paths.assistant}) {
    ensure_dir(*dir);
  }

  // The keystore's key derivation (started by the caller) is most of a start; the database, the
  // prefs and the preset store, which do not need the key, are opened beside it. Failures
  // surface in the order of a one-after-the-other start: the database's, the prefs', the
  // keystore's, then the preset store's.
  // The database: first connection, schema applied and seeded.
  db::Db first_connection = db::open(paths.db_file, profile::store::schema_seeders());
  // The preset store's side needs the schema the first connection made; its lines are held for
  // the place they would have had after the cloud clients.
  std::future<PresetSide> preset_opening = std::async(
      std::launch::async,
      [&paths, removed = held.removed_temporaries] { return open_preset_side(paths, removed); });

  prefs::PrefsStore prefs = prefs::load(paths.prefs_file);
  after_build_identity.release();
  std::shared_ptr<const keystore::Keystore> keystore = keystore_opening.get();

  base::log::info("agent starting");

  // Identity and the NimbusWay client always exist: unset variables mean the built-in defaults.
  // The identity channel lives in EventSenders; the service is given its sender below.
  identity::IdentityConfig identity_config = identity::IdentityConfig::from_env();
  base::log::info("identity: configured", {{"issuer", identity_config.issuer}});
  auto identity_service = std::make_shared<identity::IdentityService>(
      identity_config, keystore, runtime.io(), &runtime.blocking());
  const std::string nimbusway_base_url = nimbusway::base_url_from_env();
  base::log::info("nimbusway: client configured", {{"base_url", nimbusway_base_url}});
  auto nimbusway_client = std::make_shared<nimbusway::NimbusWayClient>(
      nimbusway_base_url, identity_service, runtime.io());

  client_errors::start_error_reporting(paths.data_dir, paths.error_outbox, prefs, log_captures);
  client_errors::start_error_uploader(runtime.io(), paths.error_outbox, nimbusway_base_url,
                                      identity_service, prefs, log_captures);

  PresetSide preset_side = preset_opening.get();
  base::log::write_held(preset_side.lines);
  if (preset_side.failure) std::rethrow_exception(preset_side.failure);
  auto& preset_db = preset_side.db;
  auto& preset_store = *preset_side.store;
  // A failing store ends the start: running on a half-read profile folder could lose the user's
  // presets.
  if (!preset_store) {
    throw base::Error("opening the preset store in " + paths.profiles.string(),
                      std::make_exception_ptr(profile::ProfileFailure(preset_store.error())));
  }
  base::log::info("PresetStore ready");
  // What the stores wrote while opening (all of a first start's seeding) goes into the main file
  // now, and the log gives its space back: a small volume needs it.
  first_connection.truncate_log();

  // A bad or unacknowledged Lumen URL override fails the start.
  std::string lumen_url =
      resolve_lumen_url(cli.lumen_url, cli.accept_new_lumen_url, cli.i_understand_risk);

  bool sync_enabled = startup::bundle_sync_enabled();
  base::log::info(sync_enabled ? "VantrelLumen bundle sync poller enabled"
                               : "VantrelLumen bundle sync poller disabled (set "
                                 "REVAZI_PROFILE_BUNDLE_SYNC_ENABLED=1 to enable)",
                  {{"bundle_sync_enabled", sync_enabled}});
  const bool idex_enabled = idex_dual_extruder_enabled();
  base::log::info("IDEX feature flags", {{"idex_dual_extruder_enabled", idex_enabled}});

  auto state = build_state(StateParts{
      .agent_version = std::string(endpoint::kAgentVersion),
      .paths = paths,
      .prefs = prefs,
      .keystore = keystore,
      .log_captures = log_captures,
      .runtime = &runtime,
      .db = db::shared(std::move(first_connection)),
      .preset_db = std::move(preset_db),
      .presets = std::move(*preset_store),
      .identity = identity_service,
      .nimbusway = nimbusway_client,
      .bundle_sync_enabled = sync_enabled,
      .idex_dual_extruder_enabled = idex_enabled,
  });

  // The bundle sync poller always runs; switched off it only announces so and waits for the
  // switch.
  {
    auto sync_ctx = std::make_shared<profile::bundle::sync::SyncContext>();
    sync_ctx->bundles = state->bundles;
    sync_ctx->lumen = {lumen_url, std::make_shared<http::Client>(runtime.io())};
    sync_ctx->trust = profile::bundle::trust::baked_trust_store();
    sync_ctx->clock = profile::bundle::sync::bundle_clock();
    sync_ctx->blocking = &runtime.blocking();
    profile::bundle::sync::start_poller(runtime.io(), std::move(sync_ctx));
  }

  // The job watcher, the slice-folder sweep and the serial prints' outbox.
  start_background_work(state);

  // Registered before the listener so that an interrupt arriving right after "agent ready" still
  // gets the shutdown steps. A failed registration ends the body: nothing has been published.
  platform::ConsoleInterrupt interrupt(runtime.io());
  auto interrupted = std::make_shared<std::promise<void>>();
  interrupt.async_wait([interrupted](int) { interrupted->set_value(); });

  runtime_starting.get();
  // The listener, then the endpoint file: the file only ever names a bound listener.
  auto token = std::make_shared<const std::string>(server::generate_session_token());
  server::Listener listener =
      server::start(runtime, server::ServerState{.agent = state,
                                                 .token = token,
                                                 .dispatch = dispatch::dispatch,
                                                 .methods = dispatch::method_directory()});

  endpoint::EndpointFile file{
      .port = listener.port,
      .token = *token,
      .version = std::string(endpoint::kAgentVersion),
      .pid = platform::current_pid(),
      .started_at = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count(),
  };
  endpoint::write_endpoint_file(paths.endpoint_file, file);
  const std::string published = endpoint::serialize(file);
  // The path as a plain string field: the log line is JSON already, and its writer escapes it.
  base::log::info("agent ready",
                  {{"endpoint_path", paths.endpoint_file.string()}, {"port", listener.port}});
  // Start-up's one-off work is done: what it left resident (freed heap, code and tables used
  // once) is given back before the agent idles.
  base::release_free_heap();
  base::release_unwritten_image_pages();

  std::future<void> interrupt_seen = interrupted->get_future();
  // Every thread of the agent runs by now; the io threads take the interrupt.
  platform::ConsoleInterrupt::leave_to_other_threads();
  dispatch::cloud::errors::wait_on_main_thread(interrupt_seen);

  base::log::info("agent shutting down");
  // No new work from here: the connections stop reading and end before any service stops, and
  // every share of the agent state their tasks held is let go while the runtime still runs, so
  // that no destructor of a service runs after the io context's own services have gone. A call
  // that runs to its end (an apply among them) is waited for, within the stop's budget.
  listener.shutdown();
  // Transfers in flight (uploads, cloud calls, assistant streams) end now, while the runtime
  // still runs: their callers see the failure and clean up after themselves (a job's state and
  // its temporary file), and no waiting transfer keeps its caller, and through it the agent
  // state, alive past the contexts.
  if (!http::close_all(runtime.io(), std::chrono::seconds(3))) {
    base::log::warn("HTTP transfers still ending at shutdown");
  }
  if (!listener.wait_ended(std::chrono::seconds(5))) {
    base::log::warn("RPC connections still ending at shutdown");
  }
  // Printer sessions end while the runtime still runs, so nothing of theirs outlives it.
  state->printer_controller->shutdown(std::chrono::seconds(3));
  // Only the file this process published: one written over it since is another's to remove.
  endpoint::remove_endpoint_file_if(paths.endpoint_file, published);
}

}  // namespace startup
