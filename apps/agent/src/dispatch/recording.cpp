#include "dispatch/recording.hpp"

#include <exception>

#include "base/blocking.hpp"
#include "base/log.hpp"
#include "base/slice_dir.hpp"
#include "core/agent_state.hpp"
#include "dispatch/result_mapping.hpp"
#include "nimbusway/client.hpp"
#include "requests/print_params.hpp"
#include "traceability/recording.hpp"
#include "traceability/recording_fetch.hpp"

namespace dispatch::recording {
namespace {

namespace tr_recording = traceability::recording;

const base::log::Logger kRecordingLog{"vantrel_revazi_agent::dispatch::recording"};

constexpr const char* kRecordingChooseMp4 = "Выберите полный путь к файлу .mp4";
constexpr const char* kRecordingSignIn = "Войдите в аккаунт компании";
constexpr const char* kRecordingDownloadFailed = "Не удалось скачать и проверить таймлапс. Повторите запрос";

// The production journal's answer to a failed grant request, worded for the user; the service's
// body never reaches the user.
RpcError recording_journal_error(const nimbusway::NimbusWayError& e) {
  if (e.kind() == nimbusway::NimbusWayError::Kind::NotSignedIn) return RpcError::not_signed_in(kRecordingSignIn);
  if (e.kind() == nimbusway::NimbusWayError::Kind::Server) {
    switch (e.status()) {
      case 400:
      case 422: return RpcError::invalid_params("Проверьте данные серийной маркировки");
      case 401: return RpcError::not_signed_in(kRecordingSignIn);
      case 402: return RpcError::custom(-32060, "Производственный журнал недоступен в тарифе компании");
      case 403: return RpcError::custom(-32061, "Недостаточно прав на производственный журнал");
      case 404: return RpcError::not_found("Паспорт или API серийной маркировки не найден");
      case 409:
        return RpcError::custom(
            -32062, "Паспорт уже зафиксирован с другими данными. Для новой печати нужны новые номера");
      default: break;
    }
  }
  return RpcError::internal("Не удалось связаться с производственным журналом. Повторите запрос");
}

// Every failure once the grant has arrived: one message; the reason is a fixed text of ours
// (never the address or the key), logged for the agent's own diagnosis.
DispatchResult recording_download_failed(std::string_view stage, std::string_view reason) {
  kRecordingLog.warn("recording download failed", {{"stage", stage}, {"reason", reason}});
  return std::unexpected(RpcError::internal(kRecordingDownloadFailed));
}

}  // namespace

boost::asio::awaitable<DispatchResult> download_recording(std::shared_ptr<core::AgentState> state,
                                                          nlohmann::json params) {
  auto p = read_params<requests::RecordingDownloadParams>(std::move(params));
  if (!p) co_return std::unexpected(p.error());
  if (!tr_recording::destination_allowed(p->dest_path, state->paths.data_dir)) {
    co_return std::unexpected(RpcError::invalid_params(kRecordingChooseMp4));
  }
  if (!state->nimbusway) co_return std::unexpected(RpcError::not_signed_in(kRecordingSignIn));

  const std::string path = "/api/v1/production/runs/" + p->run_id.to_string() + "/recording";
  auto answer = co_await state->nimbusway->post_json("GET", path, std::nullopt);
  if (!answer) {
    kRecordingLog.warn("recording grant request failed", {{"kind", answer.error().kind_name()}});
    co_return std::unexpected(recording_journal_error(answer.error()));
  }
  auto grant = tr_recording::read_grant(*answer);
  if (!grant) co_return recording_download_failed("grant", grant.error());

  const std::uint64_t length = tr_recording::expected_stream_length(grant->plain_size);
  auto created = tr_recording::TempFile::create(base::system_temp_dir());
  if (!created) co_return recording_download_failed("stream file", created.error());
  auto stream = std::make_shared<tr_recording::TempFile>(std::move(*created));

  auto fetched = co_await tr_recording::fetch_stream(state->runtime->io(), std::move(grant->url),
                                                     length, stream->fd());
  if (!fetched) {
    stream->remove();
    co_return recording_download_failed("storage", fetched.error());
  }

  // The work shares the stream file, so a caller that goes away leaves it reading a file that
  // still exists; the work removes it when it ends, before the caller answers.
  auto work = [stream, key = grant->key, size = grant->plain_size,
               digest = std::move(grant->plain_sha256), dest = p->dest_path] {
    struct RemoveStreamAtEnd {
      tr_recording::TempFile& file;
      ~RemoveStreamAtEnd() { file.remove(); }
    } remove_at_end{*stream};
    return tr_recording::download_recording(stream->fd(), key, size, digest, dest);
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

}  // namespace dispatch::recording
