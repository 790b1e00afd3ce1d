// The place_parts flow: import, orientation of each auto part on the blocking pool (raced
// against the turn's cancel), then the window's arrangement.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>

#include "assistant/turn/place.hpp"
#include "base/blocking.hpp"
#include "base/log.hpp"
#include "record/record.hpp"

namespace assistant::turn::place {

namespace {

namespace asio = boost::asio;
using execute::ToolOutcome;
using window::WindowCallResult;
using window::WindowMethod;

const base::log::Logger kPlaceFlowLog{"vantrel_revazi_agent::assistant::turn"};

using FoundOrientation = std::optional<std::array<double, 3>>;
// Nothing when the turn was cancelled while the orientation was worked out.
using FoundOrientationWait = std::optional<FoundOrientation>;

// The two optional layers mean different things: an empty outer one says the turn was cancelled
// and the tool must stop, an empty inner one says the part stays as it lies.
asio::awaitable<FoundOrientationWait> place_orientation_of(const std::string& mesh_path,
                                                           PlaceEnv& env) {
  using namespace asio::experimental::awaitable_operators;
  // A turn already cancelled does not put a search on the pool.
  if (env.cancel.settled()) co_return std::nullopt;
  // The lambda owns a copy of the path, so the work on the pool thread does not depend on the
  // caller's string staying alive.
  auto work = [path = mesh_path] { return orient_mesh(path); };
  FoundOrientation found;
  try {
    // Calling these two only creates the awaitables; both start when the || below is awaited.
    auto computed = base::run_blocking(*env.pool, work);
    auto cancelled = window::wait_cancel_signal(env.cancel);
    // The result is a variant in operand order: index 0 is the cancel, index 1 the search.
    // Swapping the operands would swap the meaning of the checks that follow.
    auto raced = co_await (std::move(cancelled) || std::move(computed));
    // A cancel seen now wins even over a finished search.
    if (raced.index() == 0 || env.cancel.settled()) co_return std::nullopt;
    found = std::get<1>(std::move(raced));
  } catch (const std::exception& e) {
    // An exception that arrives together with a cancel counts as the cancel. Any other failure
    // costs only the orientation: the part is placed as it lies and the tool goes on.
    if (env.cancel.settled()) co_return std::nullopt;
    kPlaceFlowLog.warn("assistant: orientation task failed", {{"error", std::string(e.what())}});
    found.reset();
  }
  co_return found;
}

record::Value place_orientation_entry(const std::string& object_id,
                                      const std::array<double, 3>& a) {
  record::Value entry = record::Value::object();
  entry["object_id"] = object_id;
  entry["euler_deg"] = record::Value::array({a[0], a[1], a[2]});
  return entry;
}

// Turns the window's JSON into T. A mismatch becomes an error text naming the method, for example
// "unexpected answer from window.place: missing field `fits`", so one reader serves both calls.
template <class T>
std::expected<T, std::string> read_place_answer(const WindowCallResult& result,
                                                WindowMethod method) {
  auto read = record::from_value<T>(result.value);
  if (!read) {
    return std::unexpected(fmt::format("unexpected answer from {}: {}", window::method_name(method),
                                       read.error().text()));
  }
  return std::move(*read);
}

}  // namespace

// requests and parts are references held across suspensions, so the caller must keep both alive
// until the awaitable finishes. env is taken by value and lives in the coroutine frame.
asio::awaitable<ToolOutcome> place_parts(const std::vector<requests::PartRequest>& requests,
                                         const std::vector<execute::MessagePart>& parts,
                                         PlaceEnv env) {
  // Both request checks come before the first window call, so a refused request changes nothing in
  // the window.
  if (auto refused = check_copies(requests)) co_return execute::error_result(std::move(*refused));
  auto items = import_items(requests, parts);
  if (!items) co_return execute::error_result(std::move(items.error()));

  record::Value import_params = record::Value::object();
  import_params["items"] = std::move(*items);
  WindowCallResult imported_call =
      co_await env.call(WindowMethod::ImportParts, std::move(import_params));
  if (imported_call.kind == WindowCallResult::Kind::Cancelled) co_return execute::ToolCancelled{};
  if (imported_call.kind == WindowCallResult::Kind::Failed) {
    co_return execute::error_result(std::move(imported_call.error));
  }
  auto imported = read_place_answer<requests::Imported>(imported_call, WindowMethod::ImportParts);
  if (!imported) co_return execute::error_result(std::move(imported.error()));
  // Only an import without a single object ends the tool. If some parts failed, the flow goes on
  // with the rest and place_result reports the failures.
  if (imported->objects.empty()) {
    co_return execute::error_result(import_failure_message(imported->failed));
  }

  // One search per part, however many copies or requests name it.
  std::map<std::string, FoundOrientation> cache;
  record::Value orientations = record::Value::array();
  for (const auto& object : imported->objects) {
    // Without a mesh path there is nothing to search, so the object gets no orientation entry.
    if (!object.mesh_path) continue;
    // Imported objects carry a part id but no link to the request behind them. A part asked both
    // as it is and auto therefore counts as auto for all its objects.
    const bool wants_auto =
        std::any_of(requests.begin(), requests.end(), [&](const requests::PartRequest& r) {
          return r.part_id == object.part_id && r.orientation == requests::Orientation::Auto;
        });
    if (!wants_auto) continue;
    auto cached = cache.find(object.part_id);
    if (cached == cache.end()) {
      // Awaited inside the loop, so meshes are searched one after another.
      FoundOrientationWait waited = co_await place_orientation_of(*object.mesh_path, env);
      if (!waited) co_return execute::ToolCancelled{};
      // An empty answer is cached as well. Otherwise each further copy of an unreadable mesh would
      // be read again and logged again.
      cached = cache.emplace(object.part_id, std::move(*waited)).first;
    }
    if (cached->second)
      orientations.push_back(place_orientation_entry(object.object_id, *cached->second));
  }

  // The call is made even when no orientation was found, since it also arranges the plate and its
  // answer supplies the result.
  record::Value place_params = record::Value::object();
  place_params["orientations"] = std::move(orientations);
  place_params["arrange"] = true;
  WindowCallResult placed_call = co_await env.call(WindowMethod::Place, std::move(place_params));
  if (placed_call.kind == WindowCallResult::Kind::Cancelled) co_return execute::ToolCancelled{};
  if (placed_call.kind == WindowCallResult::Kind::Failed) {
    co_return execute::error_result(std::move(placed_call.error));
  }
  auto placed = read_place_answer<requests::Placed>(placed_call, WindowMethod::Place);
  if (!placed) co_return execute::error_result(std::move(placed.error()));
  co_return execute::ok_result(place_result(*imported, *placed));
}

}  // namespace assistant::turn::place
