/*
 * Takes one 3MF file into the turn's intake state. The coroutine turns what is left of the turn's
 * budgets into extraction limits, runs the extraction through intake_job, and then ends in one of
 * three ways: a recorded failure or limit note, a project that is kept whole and adds no parts, or
 * a part for each extracted object until one is refused. Only the last way raises the used
 * triangles and bytes here and can store the author's settings, which are matched to the ids the
 * new parts were given.
 */
#include <fmt/format.h>

#include "assistant/intake/file.hpp"
#include "assistant/intake/job.hpp"
#include "model_intake/three_mf.hpp"

namespace assistant::intake::threemf {

namespace {

namespace fs = std::filesystem;
using model_intake::three_mf::ThreeMfError;
using model_intake::three_mf::ThreeMfOutcome;
using Step = core::AssistantStepState;

using ThreeMfJob = std::expected<ThreeMfOutcome, ThreeMfError>;

// A limit of the extraction: the turn's limit note when the value was the turn's own remaining
// budget (it always is), else a failure naming the turn maximum.
void record_3mf_error(IntakeState& state, const std::string& own, const ThreeMfError& error) {
  // The error carries the limit that was hit. With a turn maximum of 5000 triangles and 2000 left,
  // the extraction runs with limit 2000; 2000 <= 5000, so the hit becomes a limit note.
  if (const auto* t = std::get_if<ThreeMfError::TooManyTriangles>(&error.value)) {
    if (t->limit <= state.max_triangles) {
      note_limit(state, own, LimitKind::Triangles);
    } else {
      state.failures.push_back(
          {failure::LimitExceeded{own, fmt::format("triangles (limit {})", state.max_triangles)}});
    }
  } else if (const auto* p = std::get_if<ThreeMfError::TooManyParts>(&error.value)) {
    if (p->limit <= 100000) {
      note_limit(state, own, LimitKind::Parts);
    } else {
      state.failures.push_back({failure::LimitExceeded{own, "objects (limit 100000)"}});
    }
  } else if (const auto* b = std::get_if<ThreeMfError::TooManyBytes>(&error.value)) {
    if (b->limit <= state.max_cache_bytes) {
      note_limit(state, own, LimitKind::CacheSize);
    } else {
      state.failures.push_back({failure::LimitExceeded{
          own, fmt::format("cache size (limit {} bytes)", state.max_cache_bytes)}});
    }
  } else {
    state.failures.push_back({failure::Unreadable{own, error.to_string()}});
  }
}

}  // namespace

// path and source are taken by value because the coroutine is suspended at its co_await and still
// needs them afterwards. context and state are references, so the caller must keep both alive
// until the coroutine finishes.
boost::asio::awaitable<void> take_in_3mf(fs::path path, std::string source,
                                         const IntakeContext& context, IntakeState& state,
                                         std::optional<JudgedFile> judged) {
  const std::string own = display_name(path);
  context.step("intake", Step::Running, own);
  model_intake::IntakeLimits limits;
  limits.max_triangles = remaining_triangles(state);
  limits.max_parts = remaining_parts(state);
  limits.max_bytes = remaining_bytes(state);
  limits.max_components = 100000;
  limits.max_mesh_elements = model_intake::kModelElementLimit;
  limits.max_entry_bytes = 4194304;
  const fs::path out = context.assistant_dir / "3mf";
  // The work captures copies, so it touches neither state nor the locals of the coroutine while it
  // runs.
  auto work = [path, out, limits, judged]() -> ThreeMfJob {
    if (judged) return model_intake::three_mf::extract_3mf(opened_file(*judged, path), out, limits);
    return model_intake::three_mf::extract_3mf(path, out, limits);
  };
  // Two layers can fail: an empty job means the work gave no result at all, an empty *job means
  // the extraction itself returned an error.
  auto job = co_await intake_job(context, work);
  if (!job) {
    context.step("intake", Step::Failed, own);
    state.failures.push_back({failure::Unreadable{own, job.error()}});
    co_return;
  }
  if (!*job) {
    context.step("intake", Step::Failed, own);
    record_3mf_error(state, own, job->error());
    co_return;
  }
  auto& outcome = **job;
  // The step ends as Done, not Failed, although the project is reported through the failures list.
  if (std::holds_alternative<ThreeMfOutcome::KeptWhole>(outcome.value)) {
    context.step("intake", Step::Done, own);
    state.failures.push_back({failure::VantrelProject{own}});
    co_return;
  }
  auto& extracted = std::get<ThreeMfOutcome::Extracted>(outcome.value);
  const auto& manifest = extracted.manifest;
  std::uint64_t triangles = 0;
  for (const auto& object : manifest.objects) triangles += object.triangle_count;
  // Charged for the whole archive before any part is added, so the loop below stopping early does
  // not lower the totals.
  state.triangles_used = saturating_add(state.triangles_used, triangles);
  state.bytes_used = saturating_add(state.bytes_used, extracted.bytes);

  std::vector<fs::path> added;
  std::vector<std::pair<std::string, std::string>> author_pairs;
  for (const auto& object : manifest.objects) {
    std::array<float, 3> extent{};
    for (int i = 0; i < 3; ++i) extent[i] = static_cast<float>(object.max[i] - object.min[i]);
    auto id = add_part(state, new_part(object.author_name.value_or(object.name), object.stl_path,
                                       source, extent, PartKind::Stl));
    // Later objects are not tried once one is refused; author_pairs then names only parts that
    // exist.
    if (!id) break;
    added.emplace_back(object.stl_path);
    if (object.author_name) author_pairs.emplace_back(*id, *object.author_name);
  }
  context.step("intake", Step::Done, fmt::format("{}: {}", own, kinds_summary(added)));
  if (manifest.author && context.convert_author) {
    if (auto converted = context.convert_author(*manifest.author, author_pairs)) {
      std::vector<PlateObjectIndex> plates;
      for (const auto& plate : manifest.author->plates) {
        plates.push_back(PlateObjectIndex{plate.index, plate.object_names});
      }
      store_author_settings(state, std::move(*converted), std::move(plates));
    }
  }
}

}  // namespace assistant::intake::threemf
