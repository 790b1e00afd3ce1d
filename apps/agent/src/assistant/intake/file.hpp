#pragma once
// One local model file into the turn's intake: a ZIP is unpacked (under limits drawn from the
// turn's budget) and each model in it taken in; an STL is read to count and measure it; a STEP is
// accepted as it is; a 3MF is split into its objects. Reading runs on the blocking pool.
#include <filesystem>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "assistant/intake/state.hpp"

namespace assistant::intake {

inline constexpr std::uint64_t kArchiveMaxEntries = 500;
inline constexpr std::uint64_t kArchiveMaxTotalBytes = 1073741824;
inline constexpr std::uint64_t kArchiveMaxEntryBytes = 536870912;
inline constexpr std::uint64_t kArchiveMaxRatio = 200;
inline constexpr std::uint64_t kStlTriangleCap = 10000000;

// `source` is the caller's display name of the file: the source of every part it gives.
boost::asio::awaitable<void> take_in_file(std::filesystem::path path, std::string source,
                                          const IntakeContext& context, IntakeState& state);
boost::asio::awaitable<void> take_in_model(std::filesystem::path path, std::string source,
                                           const IntakeContext& context, IntakeState& state);

// The text of a blocking job that failed: "background task failed: <what>".
std::string background_failure(const std::exception& e);

}  // namespace assistant::intake

namespace assistant::intake::threemf {

boost::asio::awaitable<void> take_in_3mf(std::filesystem::path path, std::string source,
                                         const IntakeContext& context, IntakeState& state);

}  // namespace assistant::intake::threemf
