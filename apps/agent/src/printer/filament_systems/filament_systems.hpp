#pragma once
// The filament systems a Klipper printer may carry, read from its Klipper objects: the QIDI box
// and Vexmoor (module tessivar). The readers are pure functions over a snapshot of the printer's
// objects; only `read_objects` and `read_snapshot` talk to the printer.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace printer::moonraker {
class MoonrakerAdapter;
}

namespace printer::filament_systems {

enum class FilamentSystemKind { QidiBox, Tessivar };
enum class SlotPresence { Present, Empty, Unknown };

struct PrinterObjectsSnapshot {
  std::vector<std::string> objects;
  std::optional<nlohmann::json> settings;  // an object when present
  std::optional<nlohmann::json> status;    // an object when present
};

struct FilamentSystemStatus {
  FilamentSystemKind kind = FilamentSystemKind::QidiBox;
  std::string id;
  std::string label;
  std::vector<std::string> slots;
  std::uint32_t head_count = 0;
  std::optional<std::map<std::string, std::uint32_t>> tool_numbers_by_slot;
  std::optional<std::map<std::string, std::uint32_t>> head_numbers_by_slot;
  std::optional<std::map<std::string, bool>> readiness_by_slot;
};

struct FilamentSystemSlot {
  std::optional<std::string> material;
  std::optional<std::string> material_type;
  std::optional<std::string> color;
  std::optional<std::string> vendor;
  SlotPresence presence = SlotPresence::Unknown;
};

struct FilamentSlotsState {
  std::map<std::string, FilamentSystemSlot> slots;
  std::optional<bool> changing;
  std::optional<bool> connected;
};

nlohmann::json to_json(const FilamentSystemStatus& status);
nlohmann::json to_json(const FilamentSlotsState& state);

// The first system recognised, the QIDI box before Vexmoor.
std::optional<FilamentSystemStatus> read_status(const PrinterObjectsSnapshot& snapshot);
// The slots of a recognised system; an unknown kind gives an empty state.
FilamentSlotsState read_slot_state(const nlohmann::json& status,
                                   const FilamentSystemStatus& system);
// "multi_color_controller", "box_extras", "save_variables", "toolhead".
const std::vector<std::string>& query_object_names();

namespace qidi_box {
std::optional<FilamentSystemStatus> read_status(const PrinterObjectsSnapshot& snapshot);
FilamentSlotsState read_slots(const nlohmann::json& status, const FilamentSystemStatus& system);
}  // namespace qidi_box

namespace tessivar {
std::optional<FilamentSystemStatus> read_status(const PrinterObjectsSnapshot& snapshot);
FilamentSlotsState read_slots(const nlohmann::json& status, const FilamentSystemStatus& system);
}  // namespace tessivar

// Shared reading rules.
namespace detail {
// Member `key` of `v`, or null.
const nlohmann::json* member(const nlohmann::json* v, std::string_view key);
std::optional<std::int64_t> integer_value(const nlohmann::json* v);
std::optional<std::uint64_t> unsigned_value(const nlohmann::json* v);
// ASCII digits with an optional leading '+', fitting 32 bits; `canonical` tells plain writing.
std::optional<std::uint32_t> decimal_index(std::string_view text, bool* canonical = nullptr);
}  // namespace detail

// One GET of a printer object endpoint (8 s), answered as JSON.
boost::asio::awaitable<nlohmann::json> read_objects(const moonraker::MoonrakerAdapter& adapter,
                                                    std::string path);
// The object list, the configuration and the status of the filament objects.
boost::asio::awaitable<PrinterObjectsSnapshot> read_snapshot(
    const moonraker::MoonrakerAdapter& adapter);
// Object names joined with '&' for the status query (sorted, unique, sensors and steppers).
std::string status_query_path(const std::vector<std::string>& listed);

}  // namespace printer::filament_systems
