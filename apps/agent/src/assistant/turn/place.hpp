#pragma once
// place_parts: the parts attached to the current message are imported by the window, the
// imported objects of parts asked "auto" get the orientation the mesh search finds, and the
// window arranges the plate. Beside the flow, its pieces that need no window: the refusal
// texts, the result, and the orientation of one mesh.
#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "assistant/signal.hpp"
#include "assistant/turn/execute.hpp"
#include "assistant/turn/window_caller.hpp"
#include "record/value.hpp"
#include "requests/assistant_params.hpp"

namespace boost::asio {
class thread_pool;
}

namespace assistant::turn::place {

inline constexpr std::uint64_t kMaxPlacedObjects = 100;
inline constexpr std::uint64_t kMeshTriangleLimit = 10'000'000;
inline constexpr double kOverhangAngleDeg = 45.0;
inline constexpr double kBedAllowanceMm = 0.3;

// Nothing, or the refusal when the copies add up to more than 100.
std::optional<std::string> check_copies(const std::vector<requests::PartRequest>& parts);

std::string unknown_part_message(std::string_view part_id,
                                 const std::vector<std::string>& message_part_ids);

std::string import_failure_message(const std::vector<requests::FailedPart>& failed);

// One entry of the result for a placed object that this call imported, else nothing.
std::optional<record::Value> placed_object_entry(
    const std::map<std::string, std::string>& part_of_object, const requests::PlacedObject& object);

// {"all_fit", "objects"[, "failed"]}.
record::Value place_result(const requests::Imported& imported, const requests::Placed& placed);

// The import items: one per request, in request order; the error text when a requested part is
// not among the message's parts.
std::expected<record::Value, std::string> import_items(
    const std::vector<requests::PartRequest>& requests,
    const std::vector<execute::MessagePart>& parts);

// Blocking: reads the mesh and searches its six candidate rotations. The angles when the best
// one overhangs clearly less than the part as it lies; nothing otherwise. An unreadable mesh
// (a path naming no regular file included) is logged and gives nothing.
std::optional<std::array<double, 3>> orient_mesh(const std::string& mesh_path);

struct PlaceEnv {
  WindowCaller call;
  // Where the meshes are read and searched, one at a time.
  boost::asio::thread_pool* pool = nullptr;
  CancelReceiver cancel;
};

// The whole tool: import, orient, place. Every failure is an error result; a cancel seen while
// waiting ends it as cancelled, leaving what the window already imported.
boost::asio::awaitable<execute::ToolOutcome> place_parts(
    const std::vector<requests::PartRequest>& requests,
    const std::vector<execute::MessagePart>& parts, PlaceEnv env);

}  // namespace assistant::turn::place
