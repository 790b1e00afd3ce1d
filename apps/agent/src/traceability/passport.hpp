#pragma once
// The print passport of a G-code file: the run marker the slicer writes into the header
// ("; VANTREL_PRINT_RUN:" and the run's UUID), the recording identity the agent stamps as the
// file's first line ("; VANTREL_PRINT_INFO:" and compact JSON), and the private snapshot of a
// serial print's file whose digest is reported to the production journal. All synchronous file
// work, run on the blocking pool by the callers.
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "record/uuid.hpp"
#include "record/value.hpp"
#include "traceability/error.hpp"

namespace base {
class CallerFile;
}

namespace traceability {

class TempFile;

inline constexpr std::string_view kRunMarkerPrefix = "; VANTREL_PRINT_RUN:";
inline constexpr std::string_view kIdentityPrefix = "; VANTREL_PRINT_INFO:";
inline constexpr std::size_t kMaxIdentityBytes = 16'384;
inline constexpr std::size_t kMaxIdentitySerials = 500;

struct PassportMarkers {
  bool found = false;
  record::Uuid run_id{};
};

// Only the header is read (the leading comment and blank lines, within the first 8 MiB).
// Throws base::Error: the I/O error, "Invalid print passport marker" or "Duplicate print
// passport marker".
PassportMarkers read_passport_markers(const std::filesystem::path& path);
PassportMarkers read_passport_markers(const base::CallerFile& file);

// A string; an array's first element; an object's "value"; applied again to what it reaches.
std::optional<std::string> setting_text_value(const record::Value& value);

// {"materials", "parts", "run_id", "serials", "version": 1}, every list sorted and unique.
// Invalid input "Too many serials for recording identity" beyond 500 distinct serials.
std::expected<record::Value, TraceabilityError> build_recording_identity(
    const record::Uuid& run_id, const record::Value& preparation);

// Stamps the identity as the first line, or accepts the same identity already there. Throws
// base::Error: the I/O error, "Recording identity too large", "Duplicate recording identity",
// "Recording identity is immutable". The file is replaced in one rename or left as it was.
void write_recording_identity(const std::filesystem::path& path, const record::Value& identity);
// The same for the caller's file already open: its content is read from `file` and the stamped
// file published at `path`, in `path`'s folder as it is opened then, which must not lie in
// `data_dir`. The G-code as it stands after, open: `file` itself when it already carried the
// identity, else the stamped file.
std::shared_ptr<const base::CallerFile> write_recording_identity(
    std::shared_ptr<const base::CallerFile> file, const std::filesystem::path& path,
    const record::Value& identity, const std::filesystem::path& data_dir);

// A serial print's private copy in a submission folder of the per-user temporary folder; the
// copy and its folder go with the value.
struct PassportSnapshot {
  std::string sha256;
  std::shared_ptr<TempFile> copy;
  record::Uuid run_id{};
  // The copy, open: what is sent is read from here.
  std::shared_ptr<const base::CallerFile> file;
  std::filesystem::path path() const;
};

// Nothing for a file without a marker when no run is expected. Errors are answered as they are.
std::expected<std::optional<PassportSnapshot>, TraceabilityError> snapshot_passport_gcode(
    const std::filesystem::path& path, const std::optional<record::Uuid>& expected_run);
// The same from the caller's file already open and judged: it is read from that descriptor.
std::expected<std::optional<PassportSnapshot>, TraceabilityError> snapshot_passport_gcode(
    const base::CallerFile& file, const std::optional<record::Uuid>& expected_run);

}  // namespace traceability
