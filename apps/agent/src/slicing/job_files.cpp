/*
 * Gives one slice run a private folder: make() places the already opened model there, publish()
 * copies the exported G-code from there to the caller's destination, and remove() or the
 * destructor takes the folder away. as_caller_named() turns the private model path in daemon texts
 * back into the caller's name. The two slice output functions deal with G-code lying directly in
 * the slice folder and leave other paths alone.
 */
#include "slicing/job_files.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "base/caller_files.hpp"
#include "base/error.hpp"
#include "base/slice_dir.hpp"

namespace slicing {
namespace {

namespace fs = std::filesystem;

void place(int fd, const std::string& input, const fs::path& dest) {
  if (const std::error_code error = base::place_open_file(fd, dest)) {
    throw base::Error(fmt::format("{}: cannot keep a copy: {}", input, error.message()));
  }
}

}  // namespace

// The folder's own path is read before the folder is moved into the object. For "/m/benchy.3mf"
// the model lands at <folder>/benchy.3mf; an input without a file name, such as "/", gives
// <folder>/model.
std::shared_ptr<JobFiles> JobFiles::make(const base::CallerFile& model, const std::string& input) {
  auto dir = base::ensure_slice_dir();
  if (!dir) throw base::Error("slice folder unusable: " + dir.error());
  auto folder = base::HeldFolder::make(*dir, "agent-");
  if (!folder) throw base::Error(folder.error());
  const fs::path name = fs::path(input).filename();
  const fs::path placed = folder->path() / (name.empty() ? fs::path("model") : name);
  // The object owns the folder before the model is placed, so if place() throws, the destructor
  // removes the half-filled folder.
  std::shared_ptr<JobFiles> files(new JobFiles(std::move(*folder), placed, input));
  place(model.fd(), input, files->model_);
  return files;
}

// Covers the ends that skip an explicit remove(), such as an exception. The folder work then runs
// on whichever thread lets go of the last reference.
JobFiles::~JobFiles() { remove(); }

void JobFiles::remove() { folder_.remove(); }

std::string JobFiles::as_caller_named(std::string text) const {
  const std::string from = model_.string();
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
    text.replace(at, from.size(), input_);
    // The search resumes behind the inserted name. Without this step an input that itself contains
    // the private path would be found and replaced for ever.
    at += input_.size();
  }
  return text;
}

std::optional<std::string> JobFiles::publish(const base::CallerDestination& destination,
                                             bool replace) const {
  const std::string output = destination.path().string();
  // Written into the held folder all the same, the G-code would not be where the path now leads.
  if (!destination.still_leads_here()) return "output folder changed during the slice: " + output;
  try {
    const auto gcode = base::CallerFile::open(export_path());
    std::uint64_t at = 0;
    // Outlives each call of the lambda below, because the view it returns points into this string.
    std::string piece;
    base::AtomicWriteOptions options;
    options.temp_extension = "gcode.tmp";
    options.mode = 0644;  // the user's own print file, as any program of theirs writes one
    options.create_parent = false;
    options.replace = replace;
    destination.write(
        [&]() -> std::string_view {
          piece = gcode.read_at(at, 1 << 20);
          // Advances by what was really read, not by the 1 MiB asked for, so a short read leaves
          // no gap.
          at += piece.size();
          return piece;
        },
        options);
  } catch (const std::exception& e) {
    const auto* cause = base::find_in_chain<std::system_error>(e);
    // With `replace` set, the same code falls through to the general text below, as it then does
    // not mean that the name was taken.
    if (!replace && cause && cause->code() == std::errc::file_exists) {
      return "output names an existing file: " + output;
    }
    return base::chain_text(e);
  }
  return std::nullopt;
}

void JobFiles::claim_slice_output(const fs::path& gcode_path) const {
  // A plain comparison of the path as spelled: another spelling of the same folder does not match,
  // and the file is then left alone.
  if (gcode_path.parent_path() != base::slice_dir_path()) return;
  const std::string name = gcode_path.filename().string();
  if (!base::is_slice_output_name(name)) return;
  std::error_code ignored;
  // A hard link is a second name for the same data, so it costs no copying. Its failure only loses
  // the clean-up help, never the run, hence the ignored code.
  fs::create_hard_link(gcode_path, folder_.path() / name, ignored);
}

void remove_slice_output(const fs::path& path) {
  if (path.parent_path() != base::slice_dir_path()) return;
  if (!base::is_slice_output_name(path.filename().string())) return;
  std::error_code ignored;
  fs::remove(path, ignored);
}

}  // namespace slicing
