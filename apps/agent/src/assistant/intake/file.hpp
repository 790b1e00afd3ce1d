#pragma once
// One local model file into the turn's intake: a ZIP is unpacked (under limits drawn from the
// turn's budget) and each model in it taken in; an STL is read to count and measure it; a STEP is
// accepted as it is; a 3MF is split into its objects. Reading runs on the blocking pool.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include <boost/asio/awaitable.hpp>

#include "assistant/intake/state.hpp"
#include "base/caller_files.hpp"
#include "model_intake/intake.hpp"

namespace assistant::intake {

inline constexpr std::uint64_t kArchiveMaxEntries = 500;
inline constexpr std::uint64_t kArchiveMaxTotalBytes = 1073741824;
inline constexpr std::uint64_t kArchiveMaxEntryBytes = 536870912;
inline constexpr std::uint64_t kArchiveMaxRatio = 200;
inline constexpr std::uint64_t kStlTriangleCap = 10000000;

// A caller's file as its judge left it: opened once, and then read from that descriptor only,
// so that what is read is the file that was judged. Shared, so a job that outlives a cancelled
// turn still holds the descriptor it reads.
struct JudgedFile {
  std::shared_ptr<const base::CallerFile> file;  // null when the open failed
  std::error_code error;                         // why it did
};

// The reader's view of a judged file that `path` names.
model_intake::OpenedFile opened_file(const JudgedFile& judged, const std::filesystem::path& path);

// `source` is the caller's display name of the file: the source of every part it gives. A
// `judged` file is read from its descriptor; without one (the agent's own downloads and
// unpacked files) the path is opened.
boost::asio::awaitable<void> take_in_file(std::filesystem::path path, std::string source,
                                          const IntakeContext& context, IntakeState& state,
                                          std::optional<JudgedFile> judged = std::nullopt);
boost::asio::awaitable<void> take_in_model(std::filesystem::path path, std::string source,
                                           const IntakeContext& context, IntakeState& state,
                                           std::optional<JudgedFile> judged = std::nullopt);

// The text of a blocking job that failed: "background task failed: <what>".
std::string background_failure(const std::exception& e);

}  // namespace assistant::intake

namespace assistant::intake::threemf {

boost::asio::awaitable<void> take_in_3mf(std::filesystem::path path, std::string source,
                                         const IntakeContext& context, IntakeState& state,
                                         std::optional<JudgedFile> judged = std::nullopt);

}  // namespace assistant::intake::threemf
