#include "assistant/intake/intake.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "assistant/download/download.hpp"
#include "assistant/download/link.hpp"
#include "assistant/download/names.hpp"
#include "assistant/intake/file.hpp"
#include "assistant/intake/job.hpp"
#include "assistant/intake/picture.hpp"
#include "assistant/window.hpp"
#include "base/caller_files.hpp"
#include "base/utf8.hpp"
#include "http/link.hpp"
#include "model_intake/intake.hpp"

namespace assistant::intake {

namespace {

namespace fs = std::filesystem;
using Step = core::AssistantStepState;

constexpr std::string_view kAgentFileText = "lies in the agent's data folder";

boost::asio::awaitable<void> take_in_link(const std::string& raw, const IntakeContext& context,
                                          IntakeState& state) {
  const std::string text(base::trim_white_space(raw));
  if (state.cut || parts_full(state, text)) co_return;
  // Read as a browser reads a pasted link: letters outside ASCII and spaces are encoded.
  const auto url = http::parse_link(text);
  if (!url) {
    state.failures.push_back({failure::Unsupported{text}});
    co_return;
  }
  const auto link = download::classify_link(*url, context.download_limits->allow_http);
  if (std::holds_alternative<download::LinkClass::ModelLink>(link.value)) {
    co_await download::download_link(text, *url, context, state);
  } else if (std::holds_alternative<download::LinkClass::KnownSite>(link.value)) {
    state.failures.push_back({failure::NeedsManualDownload{text}});
  } else if (download::has_scheme(*url, "https")) {
    state.failures.push_back({failure::Unsupported{text}});
  } else {
    state.failures.push_back({failure::DownloadFailed{text, "only https links are accepted"}});
  }
}

enum class PathType { Folder, File, Other };

struct PathMeta {
  PathType type = PathType::Other;
  std::string error;  // the system's text when the metadata could not be read
};

PathMeta read_path_meta(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {PathType::Other, std::strerror(errno)};
  if (S_ISDIR(st.st_mode)) return {PathType::Folder, {}};
  if (S_ISREG(st.st_mode)) return {PathType::File, {}};
  return {PathType::Other, {}};
}

// The caller's file judged by its open descriptor: one of the agent's own files (its database,
// the endpoint file with the session token), reached by a hard link or a link, is never taken
// in. The descriptor stays open for the read, so a name switched after the judge changes
// nothing; a file that cannot be opened is left to the reader, which says why in its own words.
struct Judgement {
  std::optional<JudgedFile> judged;
  std::optional<std::string> refused;
};

Judgement judge_caller_file(const fs::path& path, const base::OwnFiles& own) {
  try {
    auto file = std::make_shared<const base::CallerFile>(base::CallerFile::open(path));
    if (own.holds(file->fd())) {
      return {std::nullopt, std::string(kAgentFileText)};
    }
    return {JudgedFile{std::move(file), {}}, std::nullopt};
  } catch (const base::CallerFileError& e) {
    return {JudgedFile{nullptr, e.code()}, std::nullopt};
  }
}

// take_in_file for a file the caller attached or that lies in a folder the caller attached.
boost::asio::awaitable<void> take_in_caller_file(const fs::path& path, std::string name,
                                                 const IntakeContext& context, IntakeState& state) {
  // The data folder is walked for the intake's first file only: a folder of many files costs
  // one walk, not one each.
  auto judge = [path, data = context.data_dir, own = state.own_files] {
    auto learned = own ? own : std::make_shared<const base::OwnFiles>(base::OwnFiles::learn(data));
    return std::pair{judge_caller_file(path, *learned), learned};
  };
  auto judged = co_await intake_job(context, judge);
  if (!judged) {
    state.failures.push_back({failure::Unreadable{name, "background task failed"}});
    co_return;
  }
  state.own_files = judged->second;
  Judgement* judgement = &judged->first;
  if (judgement->refused) {
    state.failures.push_back({failure::Unreadable{name, *judgement->refused}});
    co_return;
  }
  co_await take_in_file(path, std::move(name), context, state, std::move(judgement->judged));
}

using WalkJob = model_intake::IntakeResult<std::vector<fs::path>>;

boost::asio::awaitable<void> take_in_path(const fs::path& path, const IntakeContext& context,
                                          IntakeState& state) {
  const std::string name = display_name(path);
  if (state.cut || parts_full(state, name)) co_return;
  auto meta_work = [path] { return read_path_meta(path); };
  auto meta = co_await intake_job(context, meta_work);
  if (!meta) {
    state.failures.push_back({failure::Unreadable{name, "background task failed"}});
    co_return;
  }
  if (!meta->error.empty()) {
    state.failures.push_back({failure::Unreadable{name, meta->error}});
    co_return;
  }
  if (meta->type == PathType::Other) {
    // A FIFO or a device would block the reader that opens it.
    state.failures.push_back({failure::Unreadable{name, "not a regular file"}});
    co_return;
  }
  if (meta->type == PathType::File) {
    co_await take_in_caller_file(path, name, context, state);
    co_return;
  }
  context.step("intake", Step::Running, name);
  auto walk_work = [path]() -> WalkJob {
    return model_intake::collect_model_files(
        path, model_intake::WalkLimits{kFolderMaxDepth, kFolderMaxFiles});
  };
  auto walk = co_await intake_job(context, walk_work);
  if (!walk || !*walk) {
    if (!walk) {
      state.failures.push_back({failure::Unreadable{name, walk.error()}});
    } else if (const auto* limit = walk->error().as<model_intake::IntakeError::Limit>();
               limit && limit->what == "model files") {
      state.failures.push_back(
          {failure::LimitExceeded{name, fmt::format("model files (limit {})", limit->limit)}});
    } else {
      state.failures.push_back({failure::Unreadable{name, walk->error().to_string()}});
    }
    context.step("intake", Step::Failed, name);
    co_return;
  }
  const std::vector<fs::path>& files = **walk;
  context.step("intake", Step::Done, fmt::format("{}: {}", name, kinds_summary(files)));
  for (const auto& file : files) {
    if (state.cut || parts_full(state, display_name(file))) break;
    co_await take_in_caller_file(file, download::display_path(name, path, file), context, state);
  }
}

boost::asio::awaitable<IntakeResult> intake_body(
    const std::vector<requests::Attachment>& attachments, const IntakeContext& context,
    const CancelReceiver& cancel) {
  IntakeState state;
  bool saw_model_attachment = false;
  std::size_t index = 0;
  for (const auto& attachment : attachments) {
    ++index;
    if (cancel.cancelled()) break;  // the race ends the intake at the next wait
    if (const auto* image = std::get_if<requests::Attachment::Image>(&attachment.variant)) {
      auto checked = check_picture(image->data);
      if (checked) {
        state.pictures.push_back(std::move(*checked));
      } else {
        state.failures.push_back(
            {failure::Unreadable{fmt::format("image {}", index), checked.error()}});
      }
    } else if (const auto* link = std::get_if<requests::Attachment::Url>(&attachment.variant)) {
      saw_model_attachment = true;
      co_await take_in_link(link->url, context, state);
    } else {
      saw_model_attachment = true;
      co_await take_in_path(std::get<requests::Attachment::Path>(attachment.variant).path, context,
                            state);
    }
  }
  co_return finish_intake(state, saw_model_attachment);
}

}  // namespace

boost::asio::awaitable<IntakeOutcome> take_in_attachments(
    const std::vector<requests::Attachment>& attachments, const IntakeContext& context,
    CancelReceiver cancel) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (cancel.cancelled()) co_return Cancelled{};
  auto body = intake_body(attachments, context, cancel);
  auto cancelled = window::wait_cancel_signal(cancel);
  auto raced = co_await (std::move(body) || std::move(cancelled));
  if (raced.index() == 0 && !cancel.cancelled()) {
    co_return std::move(std::get<0>(raced));
  }
  co_return Cancelled{};
}

}  // namespace assistant::intake
