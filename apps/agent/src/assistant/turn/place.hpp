#pragma once
// place_parts: the parts attached to the current message are imported by the window, the
// imported objects of parts asked "auto" get the orientation the mesh search finds, and the
// window arranges the plate. These are the flow's pieces that need no window: the refusal
// texts, the result, and the orientation of one mesh.
#include <array>
#include <expected>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "record/value.hpp"
#include "requests/assistant_params.hpp"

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
    const std::map<std::string, std::string>& part_of_object,
    const requests::PlacedObject& object);

// {"all_fit", "objects"[, "failed"]}.
record::Value place_result(const requests::Imported& imported, const requests::Placed& placed);

// The import items: one per request, in request order; the error text when a requested part is
// not among the message's parts.
struct MessagePart {
  std::string part_id;
  std::string name;
  std::string path;
};
std::expected<record::Value, std::string> import_items(
    const std::vector<requests::PartRequest>& requests, const std::vector<MessagePart>& parts);

// Blocking: reads the mesh and searches its six candidate rotations. The angles when the best
// one overhangs clearly less than the part as it lies; nothing otherwise. An unreadable mesh
// (a path naming no regular file included) is logged and gives nothing.
std::optional<std::array<double, 3>> orient_mesh(const std::string& mesh_path);

}  // namespace assistant::turn::place
