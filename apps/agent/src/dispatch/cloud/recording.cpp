#include "dispatch/cloud/recording.hpp"

#include <exception>
#include <optional>

#include "base/blocking.hpp"
#include "base/caller_destination.hpp"
#include "base/log.hpp"
#include "dispatch/caller_files.hpp"
#include "dispatch/method.hpp"
#include "dispatch/result_mapping.hpp"
#include "dispatch/traceability_rpc.hpp"
#include "platform/temp_dir.hpp"
#include "requests/print_params.hpp"
#include "state/agent_state.hpp"
#include "traceability/journal.hpp"
#include "traceability/recording.hpp"
#include "traceability/recording_fetch.hpp"

namespace dispatch::cloud::recording {
namespace {

namespace tr_recording = traceability::recording;

const base::log::Logger kRecordingLog{"vantrel_revazi_agent::dispatch::recording"};

constexpr const char* kRecordingChooseMp4 = "Выберите полный путь к файлу .mp4";
constexpr const char* kRecordingDownloadFailed =
    "Не удалось скачать и проверить таймлапс. Повторите запрос";

// Every failure once the grant has arrived: one message; the reason is a fixed text of ours
// (never the address or the key), logged for the agent's own diagnosis.
DispatchResult recording_download_failed(std::string_view stage, std::string_view reason) {
  kRecordingLog.warn("recording download failed", {{"stage", stage}, {"reason", reason}});
  return std::unexpected(RpcError::internal(kRecordingDownloadFailed));
}

}  // namespace

boost::asio::awaitable<DispatchResult> download_recording(const Call& call) {
  const std::shared_ptr<core::AgentState>& state = call.state;
  nlohmann::json params = call.params;
  auto p = read_params<requests::RecordingDownloadParams>(std::move(params));
  if (!p) co_return std::unexpected(p.error());
  if (auto refused = refuse_unusable_path("dest_path", p->dest_path.native())) {
    co_return std::unexpected(std::move(*refused));
  }
  if (!tr_recording::destination_allowed(p->dest_path, state->paths.data_dir)) {
    co_return std::unexpected(RpcError::invalid_params(kRecordingChooseMp4));
  }
  // The destination's folder is held from the call on and judged by what it is: a second mount
  // point of the data folder, or a link swapped during the download, cannot lead the recording
  // over the agent's own files. A destination no file can be written to (a pseudo file system's
  // folder, a name its file system cannot hold) is refused with the other params, before the
  // sign-in is looked at; a folder that does not open fails as the download's own failure.
  using Held = std::expected<std::shared_ptr<const base::CallerDestination>, std::string>;
  struct Judged {
    Held held;
    std::optional<RpcError> refused;
  };
  auto hold = [dest = p->dest_path, data = state->paths.data_dir]() -> Judged {
    try {
      auto held =
          std::make_shared<const base::CallerDestination>(base::CallerDestination::open(dest));
      if (held->lies_within(data)) return {nullptr, RpcError::invalid_params(kRecordingChooseMp4)};
      return {std::move(held), std::nullopt};
    } catch (const base::DestinationRefused& e) {
      return {nullptr, RpcError::invalid_params("dest_path: " + std::string(e.what()))};
    } catch (const std::exception& e) {
      return {std::unexpected(std::string(e.what())), std::nullopt};
    }
  };
  Judged judged;
  try {
    judged = co_await base::run_blocking(*state->runtime, hold);
  } catch (const std::exception&) {
    judged.held = std::unexpected(std::string("the blocking task was lost"));
  }
  if (judged.refused) co_return std::unexpected(std::move(*judged.refused));
  Held destination = std::move(judged.held);
  const std::string path = "/api/v1/production/runs/" + p->run_id.to_string() + "/recording";
  auto answer =
      co_await traceability::journal_request(state->nimbusway.get(), "GET", path, std::nullopt);
  if (!answer) co_return std::unexpected(from_traceability_error(answer.error()));
  auto grant = tr_recording::read_grant(*answer);
  if (!grant) co_return recording_download_failed("grant", grant.error());
  if (!destination) co_return recording_download_failed("destination", destination.error());

  const std::uint64_t length = tr_recording::expected_stream_length(grant->plain_size);
  // The stream lives in a submission folder of its own, held while it is in use: where the file
  // system makes no file without a name, what a killed run left there goes at the next start.
  struct HeldStream {
    platform::TempFolder folder;
    tr_recording::TempFile file;
  };
  std::shared_ptr<HeldStream> held;
  std::string unmade;
  try {
    auto folder = platform::TempFolder::create();
    auto created = tr_recording::TempFile::create(folder.path());
    if (created) {
      held = std::make_shared<HeldStream>(HeldStream{std::move(folder), std::move(*created)});
    } else {
      unmade = created.error();
    }
  } catch (const std::exception& e) {
    unmade = e.what();
  }
  if (!held) co_return recording_download_failed("stream file", unmade);
  tr_recording::TempFile* stream = &held->file;

  auto fetched = co_await tr_recording::fetch_stream(state->runtime->io(), std::move(grant->url),
                                                     length, stream->fd());
  if (!fetched) {
    stream->remove();
    held->folder.remove();
    co_return recording_download_failed("storage", fetched.error());
  }

  // The work shares the stream file and its folder, so a caller that goes away leaves it reading
  // a file that still exists; the work removes both when it ends, before the caller answers (the
  // pool may drop its copy of the work later).
  auto work = [held, key = grant->key, size = grant->plain_size,
               digest = std::move(grant->plain_sha256), dest = *destination] {
    struct RemoveStreamAtEnd {
      HeldStream& stream;
      ~RemoveStreamAtEnd() {
        stream.file.remove();
        stream.folder.remove();
      }
    } remove_at_end{*held};
    return tr_recording::download_recording(held->file.fd(), key, size, digest, *dest);
  };
  std::expected<nlohmann::json, std::string> saved;
  try {
    saved = co_await base::run_blocking(*state->runtime, work);
  } catch (const std::exception&) {
    co_return recording_download_failed("verify", "the blocking task was lost");
  }
  if (!saved) co_return recording_download_failed("verify", saved.error());
  co_return std::move(*saved);
}

namespace {

constexpr auto kMethods = std::to_array<Method>({
    {{"agent.traceability.download_recording"}, download_recording},
});

}  // namespace

const MethodTable& table() {
  static constexpr MethodTable kTable{.methods = kMethods};
  return kTable;
}

}  // namespace dispatch::cloud::recording
