/*
 * Holds the steps of placing parts that need no window: refusing a bad request, building the
 * import items, searching one mesh for a better orientation and shaping the final result. The
 * request passes through check_copies and import_items before anything is sent, and place_result
 * later joins the import answer with the placement answer by object id. orient_mesh stands apart
 * because it blocks on file reading and geometry, so it belongs on a pool thread. No state is
 * shared between calls apart from the logger.
 */
#include "assistant/turn/place.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/log.hpp"
#include "model_intake/mesh.hpp"
#include "model_intake/stl_read.hpp"
#include "record/record.hpp"

namespace assistant::turn::place {
namespace {

const base::log::Logger kPlaceLog{"vantrel_revazi_agent::assistant::turn"};

// The separator goes before each item but the first, so an empty list gives an empty string and a
// single item stands alone.
std::string join_place_texts(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

// The mesh, or the text of why it cannot be read. Anything but a regular file (a folder, a
// FIFO, a device) is refused before it is opened: reading one could block a pool thread.
model_intake::IntakeResult<std::vector<model_intake::Triangle>> read_mesh_file(
    const std::filesystem::path& path) {
  // The error_code overload reports a failed lookup as a value instead of throwing. status follows
  // symbolic links, so a link to a regular file passes the check below.
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (ec) return std::unexpected(model_intake::IntakeError::io(ec));
  if (!std::filesystem::is_regular_file(status)) {
    return std::unexpected(model_intake::IntakeError(model_intake::IntakeError::Io{
        std::make_error_code(std::errc::invalid_argument), "not a regular file"}));
  }
  // The limit bounds how many triangles one mesh may bring into memory and into the search.
  return model_intake::stl_read::read_stl(path, kMeshTriangleLimit);
}

}  // namespace

std::optional<std::string> check_copies(const std::vector<requests::PartRequest>& parts) {
  // Summed in 64 bits so that large counts do not wrap round to a small total. The limit is
  // inclusive: 50 + 50 passes, 50 + 30 + 21 = 101 is refused.
  std::uint64_t sum = 0;
  for (const auto& p : parts) sum += p.copies;
  if (sum <= kMaxPlacedObjects) return std::nullopt;
  return fmt::format(
      "place_parts: at most {} objects per call (copies summed), got {}; place the rest with "
      "another call",
      kMaxPlacedObjects, sum);
}

std::string unknown_part_message(std::string_view part_id,
                                 const std::vector<std::string>& message_part_ids) {
  // Without attachments there are no ids to offer, so the text explains where parts come from;
  // otherwise it lists the ids the model can use in its next call.
  if (message_part_ids.empty()) {
    return fmt::format(
        "place_parts: unknown part_id \"{}\"; this message has no attached parts (only parts "
        "from the Attachments of the current message can be placed)",
        part_id);
  }
  return fmt::format("place_parts: unknown part_id \"{}\"; parts of this message: {}", part_id,
                     join_place_texts(message_part_ids, ", "));
}

std::string import_failure_message(const std::vector<requests::FailedPart>& failed) {
  // An import can come back with neither objects nor failures, and the text must then not end in a
  // dangling colon. Two failures read as "no part was imported: p1: bad mesh; p2: empty".
  if (failed.empty()) return "no part was imported";
  std::vector<std::string> texts;
  texts.reserve(failed.size());
  for (const auto& f : failed) texts.push_back(fmt::format("{}: {}", f.part_id, f.error));
  return fmt::format("no part was imported: {}", join_place_texts(texts, "; "));
}

std::optional<record::Value> placed_object_entry(
    const std::map<std::string, std::string>& part_of_object,
    const requests::PlacedObject& object) {
  // The placement answer can list objects that this import did not create. Their ids are missing
  // from the map, and that is what keeps them out of the result.
  auto it = part_of_object.find(object.object_id);
  if (it == part_of_object.end()) return std::nullopt;
  record::Value entry = record::Value::object();
  entry["object_id"] = object.object_id;
  entry["part_id"] = it->second;
  entry["name"] = object.name;
  entry["size_mm"] = object.size_mm;
  return entry;
}

record::Value place_result(const requests::Imported& imported, const requests::Placed& placed) {
  std::map<std::string, std::string> part_of_object;
  // The part id of each result entry is looked up here, from the import answer. If an object id
  // came twice, the later part would win.
  for (const auto& o : imported.objects) part_of_object[o.object_id] = o.part_id;
  record::Value objects = record::Value::array();
  for (const auto& p : placed.objects) {
    if (auto entry = placed_object_entry(part_of_object, p)) objects.push_back(std::move(*entry));
  }
  record::Value out = record::Value::object();
  out["objects"] = std::move(objects);
  out["all_fit"] = placed.fits;
  // The key is present only when something failed, so a partly successful import still reports the
  // parts that were left out.
  if (!imported.failed.empty()) {
    record::Value failed = record::Value::array();
    for (const auto& f : imported.failed) failed.push_back(record::to_value(f));
    out["failed"] = std::move(failed);
  }
  return out;
}

// Each request is matched to an attached part by id, and the first unknown id ends the whole call
// with no partial list. A part requested twice gives two items.
std::expected<record::Value, std::string> import_items(
    const std::vector<requests::PartRequest>& requests,
    const std::vector<execute::MessagePart>& parts) {
  record::Value items = record::Value::array();
  for (const auto& request : requests) {
    auto part = std::find_if(parts.begin(), parts.end(), [&](const execute::MessagePart& p) {
      return p.part_id == request.part_id;
    });
    if (part == parts.end()) {
      std::vector<std::string> ids;
      ids.reserve(parts.size());
      for (const auto& p : parts) ids.push_back(p.part_id);
      return std::unexpected(unknown_part_message(request.part_id, ids));
    }
    record::Value item = record::Value::object();
    item["part_id"] = part->part_id;
    // Path and name come from the attached part, not from the request, so the model chooses only
    // the id and the number of copies.
    item["path"] = part->path.string();
    item["name"] = part->name;
    item["copies"] = request.copies;
    items.push_back(std::move(item));
  }
  return items;
}

std::optional<std::array<double, 3>> orient_mesh(const std::string& mesh_path) {
  auto mesh = read_mesh_file(mesh_path);
  // A read failure gives the same empty answer as a mesh with nothing to gain, so the caller needs
  // no separate branch; only the log tells the two apart.
  if (!mesh) {
    kPlaceLog.warn("assistant: mesh unreadable, part placed as is",
                   {{"error", fmt::format("{}: {}", mesh_path, mesh.error().to_string())}});
    return std::nullopt;
  }
  const auto best = model_intake::suggest_orientation(*mesh, kOverhangAngleDeg, kBedAllowanceMm);
  if (!best.improves) return std::nullopt;
  return best.rotation;
}

}  // namespace assistant::turn::place
