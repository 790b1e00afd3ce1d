// The step tools whose bodies live in modules of their own: placing, the local lookups and the
// settings edits.
#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>

#include "assistant/local_tools.hpp"
#include "assistant/turn/execute.hpp"
#include "assistant/turn/place.hpp"
#include "assistant/turn/settings.hpp"
#include "assistant/turn/turn.hpp"
#include "assistant/turn/window_caller.hpp"
#include "profile/store/store.hpp"

namespace assistant::turn::execute {

namespace {

// A turn built without the runtime's pool (a test's) still reads its meshes off its own task.
boost::asio::thread_pool& orientation_pool(const TurnSettings& settings) {
  if (settings.blocking != nullptr) return *settings.blocking;
  // Created on the first call that needs it and kept until the program exits. With one thread, the
  // mesh reads of turns that share it run one after another.
  static boost::asio::thread_pool fallback(1);
  return fallback;
}

}  // namespace

boost::asio::awaitable<ToolOutcome> run_place_parts(const tool::PlaceParts& call,
                                                    const ToolContext& context,
                                                    TurnLedger& ledger) {
  (void)ledger;  // placing keeps no part record
  // The pool goes in by address: it is either the one from the settings or the static fallback, so
  // the environment owns neither.
  place::PlaceEnv env{window_caller(context), &orientation_pool(context.settings), context.cancel};
  ToolOutcome outcome = co_await place::place_parts(call.parts, context.parts, std::move(env));
  co_return outcome;
}

boost::asio::awaitable<ToolOutcome> run_list_presets(const tool::ListPresets& call,
                                                     const ToolContext& context) {
  if (!context.settings.presets) co_return error_result("could not read presets: no preset store");
  auto listed = local_tools::list_presets(*context.settings.presets, call.kind);
  // A store that cannot be read becomes an error result with the store's own text, so the model is
  // told and the turn goes on.
  if (!listed) {
    co_return error_result(fmt::format("could not read presets: {}", listed.error().text()));
  }
  co_return ok_result(std::move(*listed));
}

boost::asio::awaitable<ToolOutcome> run_describe_settings(const tool::DescribeSettings& call,
                                                          const ToolContext& context) {
  // A named const list makes both arms of the conditional lvalues of one type, so `keys` refers to
  // the call's own list without copying it. Absent keys become an empty list.
  const std::vector<std::string> none;
  const auto& keys = call.args.keys ? *call.args.keys : none;
  co_return ok_result(local_tools::describe_settings(context.schema.defs, keys, call.args.query));
}

// The null passed as the last argument is what makes this an edit of the project; the object tool
// passes the address of its id there.
boost::asio::awaitable<ToolOutcome> run_set_project_settings(const tool::SetProjectSettings& call,
                                                             const ToolContext& context) {
  // A local of the coroutine stays in its frame across the co_await below.
  const WindowCaller caller = window_caller(context);
  ToolOutcome outcome =
      co_await settings::run_settings_tool(caller, context.schema.defs, call.changes, nullptr);
  co_return outcome;
}

boost::asio::awaitable<ToolOutcome> run_set_object_settings(const tool::SetObjectSettings& call,
                                                            const ToolContext& context) {
  const WindowCaller caller = window_caller(context);
  // The id is lent by address out of `call`, itself a reference, so whoever awaits this tool must
  // keep the call alive until the edit has ended.
  ToolOutcome outcome = co_await settings::run_settings_tool(caller, context.schema.defs,
                                                             call.changes, &call.object_id);
  co_return outcome;
}

}  // namespace assistant::turn::execute
