/*
 * Turns one local model file into parts of the turn's IntakeState, chosen by the kind that
 * ModelKind reads from the path. take_in_file unpacks a ZIP and hands each unpacked file to
 * take_in_model, which also gets everything that is not a ZIP; that one has an STL measured,
 * accepts a STEP unread, passes a 3MF on, or records a failure. Slow reads are lambdas given to
 * intake_job, which return plain results. The coroutines change the shared state only after the
 * job has been awaited, so the blocking code never touches it.
 */
#include "assistant/intake/file.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "assistant/download/names.hpp"
#include "assistant/intake/job.hpp"
#include "model_intake/archive.hpp"
#include "model_intake/intake.hpp"
#include "model_intake/stl_read.hpp"

namespace assistant::intake {

namespace {

namespace fs = std::filesystem;
using model_intake::IntakeError;
using model_intake::ModelKind;
using Step = core::AssistantStepState;

// "box/one.stl" gives "one". A path that ends in a slash has no stem and falls back to
// display_name.
std::string stem_of(const fs::path& path) {
  const auto stem = path.stem();
  if (stem.empty()) return display_name(path);
  return download::lossy_text(stem.native());
}

struct Unpacked {
  std::vector<fs::path> files;
  std::uint64_t bytes = 0;
};

// The STL job's answer: a read mesh (its count and extent), or an estimate from the file's size
// when the read stopped at the cap, or the reader's error.
struct StlOutcome {
  bool capped = false;
  std::uint64_t triangles = 0;
  std::optional<std::array<float, 3>> extent;
  std::optional<std::string> error;
};

// The size of the file the read went to: the judged descriptor's when there is one.
std::uintmax_t stl_size(const fs::path& path, const std::optional<JudgedFile>& judged,
                        std::error_code& ec) {
  if (!judged) return fs::file_size(path, ec);
  // The open failed at the judge: its stored error is passed on and the path is not tried again.
  if (!judged->file) {
    ec = judged->error;
    return 0;
  }
  struct stat st {};
  if (::fstat(judged->file->fd(), &st) != 0) {
    ec.assign(errno, std::generic_category());
    return 0;
  }
  return static_cast<std::uintmax_t>(st.st_size);
}

StlOutcome read_stl_outcome(const fs::path& path, const std::optional<JudgedFile>& judged,
                            std::uint64_t cap) {
  StlOutcome out;
  auto mesh = judged ? model_intake::stl_read::read_stl(opened_file(*judged, path), cap)
                     : model_intake::stl_read::read_stl(path, cap);
  if (!mesh) {
    // Reaching the cap is not yet a failure: take_in_stl decides whether the estimate still fits
    // the turn.
    if (mesh.error().as<IntakeError::Limit>()) {
      out.capped = true;
      std::error_code ec;
      const auto size = stl_size(path, judged, ec);
      // A binary STL is an 80-byte header, a 4-byte count and 50 bytes a triangle: 600,000,084
      // bytes give 12,000,000. The sizes are unsigned, so a file under 84 bytes must be caught
      // before the subtraction wraps.
      out.triangles = (ec || size < 84) ? 0 : (size - 84) / 50;
    } else {
      out.error = mesh.error().to_string();
    }
    return out;
  }
  out.triangles = mesh->size();
  if (!mesh->empty()) {
    // Both corners start at a real vertex; starting at zero would stretch the box to the origin
    // for a model that lies away from it.
    std::array<float, 3> lo = mesh->front().v[0], hi = lo;
    for (const auto& t : *mesh) {
      for (const auto& v : t.v) {
        for (int i = 0; i < 3; ++i) {
          lo[i] = std::min(lo[i], v[i]);
          hi[i] = std::max(hi[i], v[i]);
        }
      }
    }
    out.extent = std::array<float, 3>{hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]};
  }
  return out;
}

boost::asio::awaitable<void> take_in_stl(fs::path path, std::string source,
                                         const IntakeContext& context, IntakeState& state,
                                         std::optional<JudgedFile> judged) {
  const std::string own = display_name(path);
  const std::uint64_t remaining = remaining_triangles(state);
  const std::uint64_t cap = std::min(remaining, kStlTriangleCap);
  // Captured by copy, because the job can outlive this coroutine's frame when the turn is
  // cancelled.
  auto work = [path, judged, cap] { return read_stl_outcome(path, judged, cap); };
  auto job = co_await intake_job(context, work);
  if (!job) {
    state.failures.push_back({failure::Unreadable{own, job.error()}});
    co_return;
  }
  if (job->error) {
    state.failures.push_back({failure::Unreadable{own, *job->error}});
    co_return;
  }
  if (!job->capped) {
    state.triangles_used = saturating_add(state.triangles_used, job->triangles);
    add_part(state, new_part(stem_of(path), path, source, job->extent, PartKind::Stl));
    co_return;
  }
  // The per-file cap stopped the read, not the turn's budget. With 60,000,000 left, an estimate of
  // 12,000,000 is charged and the part goes in without a size. When the budget itself was the cap,
  // the file falls through to the limit note.
  if (remaining > kStlTriangleCap && job->triangles <= remaining) {
    state.triangles_used = saturating_add(state.triangles_used, job->triangles);
    add_part(state, new_part(stem_of(path), path, source, std::nullopt, PartKind::Stl));
    co_return;
  }
  note_limit(state, own, LimitKind::Triangles);
}

}  // namespace

std::string background_failure(const std::exception& e) {
  return fmt::format("background task failed: {}", e.what());
}

// Hands out the bare descriptor number that `judged` keeps open, so a copy of `judged` must live
// as long as the read. A failed open becomes -1 with its error.
model_intake::OpenedFile opened_file(const JudgedFile& judged, const fs::path& path) {
  if (!judged.file) return {-1, judged.error, path};
  return {judged.file->fd(), {}, path};
}

boost::asio::awaitable<void> take_in_file(fs::path path, std::string source,
                                          const IntakeContext& context, IntakeState& state,
                                          std::optional<JudgedFile> judged) {
  const auto kind = ModelKind::from_path(path);
  if (!kind || *kind != ModelKind::Zip) {
    co_await take_in_model(std::move(path), std::move(source), context, state, std::move(judged));
    co_return;
  }
  const std::string own = display_name(path);
  context.step("intake", Step::Running, own);
  const std::uint64_t remaining = remaining_bytes(state);
  const model_intake::ArchiveLimits limits{kArchiveMaxEntries,
                                           std::min(remaining, kArchiveMaxTotalBytes),
                                           kArchiveMaxEntryBytes, kArchiveMaxRatio};
  const fs::path dest = context.assistant_dir / "archives";
  auto work = [path, dest, limits, judged]() -> std::expected<Unpacked, IntakeError> {
    using model_intake::archive::extract_zip;
    auto files = judged ? extract_zip(opened_file(*judged, path), dest, limits)
                        : extract_zip(path, dest, limits);
    if (!files) return std::unexpected(files.error());
    Unpacked out{std::move(*files), 0};
    for (const auto& f : out.files) {
      std::error_code ec;
      const auto size = fs::file_size(f, ec);
      // A size that cannot be read is left out of the sum, but the file is still taken in.
      if (!ec) out.bytes += size;
    }
    return out;
  };
  auto job = co_await intake_job(context, work);
  // An empty `job` means the task itself failed, an empty `*job` that extract_zip refused the
  // archive.
  if (!job || !*job) {
    context.step("intake", Step::Failed, own);
    if (!job) {
      state.failures.push_back({failure::Unreadable{own, job.error()}});
      co_return;
    }
    const IntakeError& error = job->error();
    if (const auto* limit = error.as<IntakeError::Limit>()) {
      // The total limit was the smaller of the turn's remainder and the archive's own maximum. If
      // the remainder was smaller, the turn has run out and note_limit cuts it; otherwise only
      // this archive fails and the next attachments go on.
      if (error.limit_kind() == model_intake::LimitKind::TotalSize &&
          remaining < kArchiveMaxTotalBytes) {
        note_limit(state, own, LimitKind::CacheSize);
      } else {
        state.failures.push_back(
            {failure::LimitExceeded{own, fmt::format("{} (limit {})", limit->what, limit->limit)}});
      }
    } else {
      state.failures.push_back({failure::Unreadable{own, error.to_string()}});
    }
    co_return;
  }
  Unpacked unpacked = std::move(**job);
  state.bytes_used = saturating_add(state.bytes_used, unpacked.bytes);
  context.step("intake", Step::Done, fmt::format("{}: {}", own, kinds_summary(unpacked.files)));
  // The parts all carry the archive's `source`, not the names of the files inside it.
  for (auto& file : unpacked.files) {
    if (state.cut || parts_full(state, own)) break;
    co_await take_in_model(std::move(file), source, context, state);
  }
}

boost::asio::awaitable<void> take_in_model(fs::path path, std::string source,
                                           const IntakeContext& context, IntakeState& state,
                                           std::optional<JudgedFile> judged) {
  const auto kind = ModelKind::from_path(path);
  if (kind && *kind == ModelKind::Stl) {
    co_await take_in_stl(std::move(path), std::move(source), context, state, std::move(judged));
  } else if (kind && *kind == ModelKind::Step) {
    // The content is not read, so the part has no size and uses no triangles of the budget.
    add_part(state, new_part(stem_of(path), path, std::move(source), std::nullopt, PartKind::Step));
  } else if (kind && *kind == ModelKind::ThreeMf) {
    co_await threemf::take_in_3mf(std::move(path), std::move(source), context, state,
                                  std::move(judged));
  } else {
    state.failures.push_back({failure::Unsupported{display_name(path)}});
  }
}

}  // namespace assistant::intake
