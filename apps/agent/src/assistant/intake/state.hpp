#pragma once
// What one turn's intake collects (parts, failures, the author's plates and settings) and the
// budget it keeps: 200 parts, 60,000,000 triangles and 4 GiB of written files per turn. The first
// limit reached leaves the turn's only limit note and cuts the rest of the intake.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "assistant/intake/failure.hpp"
#include "core/assistant_event.hpp"
#include "model_intake/manifest.hpp"

namespace boost::asio {
class thread_pool;
}

namespace base {
class OwnFiles;
}

namespace assistant::download {
class DownloadClient;
struct DownloadLimits;
}  // namespace assistant::download

namespace assistant::intake {

enum class PartKind { Stl, Step };

struct IntakePart {
  std::string part_id;
  std::string name;
  std::filesystem::path path;
  std::string source;
  std::optional<std::array<float, 3>> size_mm;
  PartKind kind = PartKind::Stl;
};

// A part before it has an id.
struct PartInput {
  std::string name;
  std::filesystem::path path;
  std::string source;
  std::optional<std::array<float, 3>> size_mm;
  PartKind kind = PartKind::Stl;
};

struct PlateObjectIndex {
  std::uint32_t index = 0;
  std::vector<std::string> object_names;
};

// A picture given with the message that passed its check, with the type its bytes show.
struct CheckedPicture {
  std::string mime;
  std::string data;
};

struct IntakeResult {
  std::vector<IntakePart> parts;
  std::vector<PlateObjectIndex> plates;
  std::vector<IntakeFailure> failures;
  std::optional<nlohmann::json> author_settings;  // the converted settings, as written
  std::vector<CheckedPicture> pictures;
};

enum class LimitKind { Parts = 0, Triangles = 1, CacheSize = 2 };

struct IntakeState {
  std::vector<IntakePart> parts;
  std::vector<IntakeFailure> failures;
  std::vector<PlateObjectIndex> plates;
  std::optional<nlohmann::json> author_settings;
  std::uint64_t max_parts = 200;
  std::uint64_t max_triangles = 60000000;
  std::uint64_t max_cache_bytes = 4294967296;
  std::uint64_t triangles_used = 0;
  std::uint64_t bytes_used = 0;
  bool cut = false;
  std::vector<CheckedPicture> pictures;
  // The data folder as the intake learned it, once for all its files (a folder's among them).
  std::shared_ptr<const base::OwnFiles> own_files;
};

// Step events of the intake and the downloads: a label, a state and the detail text.
using StepSink =
    std::function<void(std::string_view label, core::AssistantStepState, std::string detail)>;

// Turns a 3MF author's settings into the agent's setting keys for the given (part id, author's
// object name) pairs; nothing when none could be used. Written as the note's "author".
using AuthorConverter = std::function<std::optional<nlohmann::json>(
    const model_intake::AuthorSettings&, const std::vector<std::pair<std::string, std::string>>&)>;

struct IntakeContext {
  std::filesystem::path assistant_dir;
  // The agent's data folder: an attached file that is one of its files is not taken in.
  std::filesystem::path data_dir;
  std::shared_ptr<const download::DownloadClient> download_client;
  const download::DownloadLimits* download_limits = nullptr;
  boost::asio::thread_pool* blocking = nullptr;
  StepSink step;
  AuthorConverter convert_author;  // absent: author settings are not kept
};

void note_limit(IntakeState& state, std::string_view name, LimitKind kind);
bool parts_full(IntakeState& state, std::string_view name);
PartInput new_part(std::string name, std::filesystem::path path, std::string source,
                   std::optional<std::array<float, 3>> size_mm, PartKind kind);
std::optional<std::string> add_part(IntakeState& state, PartInput input);
void store_author_settings(IntakeState& state, nlohmann::json settings,
                           std::vector<PlateObjectIndex> plates);
IntakeResult finish_intake(IntakeState& state, bool saw_model_attachment);

std::uint64_t remaining_triangles(const IntakeState& state);
std::uint64_t remaining_parts(const IntakeState& state);
std::uint64_t remaining_bytes(const IntakeState& state);
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b);

// The last component of the path as text, or the whole path when it has none.
std::string display_name(const std::filesystem::path& path);
// "<count> <kind>" for each model kind that occurs, in the order STL, STEP, 3MF, ZIP.
std::vector<std::string> count_by_kind(const std::vector<std::filesystem::path>& files);
// "2 STL, 1 3MF"; "0" when no file has a model kind.
std::string kinds_summary(const std::vector<std::filesystem::path>& files);

// The longest prefix of `text` of at most `max_bytes` bytes that ends on a character boundary.
std::string cut_utf8(std::string text, std::size_t max_bytes);

// The compact note the model reads after the person's text: "Вложения:\n" and the parts,
// warnings, author settings and plates as one JSON object with sorted keys.
std::string attachments_note(const IntakeResult& result);

}  // namespace assistant::intake
