/*
 * Validates the caller's params, runs a cloud read under one time budget and turns the outcome
 * into JSON or an RpcError. Params are checked before a cloud read is built, so a bad digest or id
 * costs no request. The list goes through fetch_records, which splits the hashes into chunks and
 * merges the pages, while both single reads share read_one and differ by a flag. All outcomes pass
 * through finish, which hands cloud errors to cloud_error_to_rpc. Nothing is remembered between
 * calls.
 */
#include "dispatch/cloud/print_records.hpp"

#include <algorithm>
#include <set>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

#include "base/log.hpp"
#include "base/spawn.hpp"
#include "dispatch/cloud/cloud_task.hpp"
#include "dispatch/method.hpp"
#include "dispatch/result_mapping.hpp"
#include "nimbusway/client.hpp"
#include "profile/unique_by_id.hpp"
#include "requests/member_params.hpp"
#include "state/agent_state.hpp"

namespace dispatch::cloud::print_records {
namespace {

using nimbusway::NimbusWayError;
using server::RpcError;

const base::log::Logger kLog{"vantrel_revazi_agent::dispatch::print_records"};

constexpr const char* kSignIn = "Войдите в аккаунт компании";
constexpr const char* kReadFailed = "Не удалось получить записи печати из облака. Повторите запрос";

bool is_hex_digest(const std::string& s) {
  if (s.size() != 64) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

using PageResult = std::expected<nimbusway::PrintRecordsPage, NimbusWayError>;
using FetchResult = std::expected<Fetched, NimbusWayError>;
using ValueResult = std::expected<nlohmann::json, NimbusWayError>;

// Both parameters are taken by value, so the coroutine frame keeps the client and the hashes alive
// until the request ends.
boost::asio::awaitable<PageResult> list_chunk(std::shared_ptr<nimbusway::NimbusWayClient> client,
                                              std::vector<std::string> chunk) {
  {
    auto result = co_await client->list_print_records(std::move(chunk));
    co_return result;
  }
}

boost::asio::awaitable<ValueResult> read_one(std::shared_ptr<nimbusway::NimbusWayClient> c,
                                             std::string id, bool analysis) {
  // Plain statements only: GCC 12 mishandles co_await inside a conditional expression.
  ValueResult r;
  if (analysis) {
    r = co_await c->get_print_analysis(std::move(id));
  } else {
    r = co_await c->get_print_record(std::move(id));
  }
  co_return r;
}

nlohmann::json fetched_json(Fetched f) {
  return nlohmann::json{{"records", std::move(f.records)}, {"truncated", f.truncated}};
}
// finish takes a plain function pointer as its converter, so a value that is already JSON needs
// this pass-through.
nlohmann::json same_json(nlohmann::json v) { return v; }

// The value is read only after TimedOut and Failed are ruled out. Those two states give the caller
// the same text, and only the log line tells them apart.
template <class T>
server::DispatchResult finish(TaskOutcome<std::expected<T, NimbusWayError>>& outcome, bool single,
                              nlohmann::json (*to_json)(T)) {
  using S = typename TaskOutcome<std::expected<T, NimbusWayError>>::State;
  if (outcome.state == S::TimedOut) {
    kLog.warn("print records: cloud timed out", {{"budget_ms", kBudget.count()}});
    return std::unexpected(RpcError::internal(kReadFailed));
  }
  if (outcome.state == S::Failed) {
    kLog.warn("print records: cloud call task failed", {{"panicked", outcome.panicked}});
    return std::unexpected(RpcError::internal(kReadFailed));
  }
  // The first dereference reaches the expected, the second the T inside it.
  if (!*outcome.value) return std::unexpected(cloud_error_to_rpc(outcome.value->error(), single));
  return to_json(std::move(**outcome.value));
}

}  // namespace

std::expected<std::vector<std::string>, RpcError> gcode_sha256_param(const nlohmann::json& params) {
  const auto bad = RpcError::invalid_params("gcode_sha256 must be a list of SHA-256 hex digests");
  auto listed = read_members<requests::PrintRecordHashesParams>(params).gcode_sha256.read;
  // The reader's length refusal is recognised by the start of its message. If that wording
  // changes, the caller gets the general text of `bad` instead.
  if (!listed && listed.error().message.starts_with("invalid length, expected at most ")) {
    return std::unexpected(RpcError::invalid_params("gcode_sha256: " + listed.error().message));
  }
  if (!listed) return std::unexpected(bad);
  std::set<std::string> digests;
  for (std::string& s : *listed) {
    if (!is_hex_digest(s)) return std::unexpected(bad);
    // Case is folded before the insert, so one digest written in both cases counts once; 'B'
    // becomes 'B' - 'A' + 'a' = 'b'.
    for (auto& c : s) {
      if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    }
    digests.insert(std::move(s));
  }
  // Counted after duplicates collapse: 125 entries with 10 repeats, if the reader lets them
  // through, leave 115 and pass.
  if (digests.size() > kMaxHashes) {
    return std::unexpected(
        RpcError::invalid_params("at most " + std::to_string(kMaxHashes) + " hashes per call"));
  }
  return std::vector<std::string>(digests.begin(), digests.end());
}

// Accepts 1 to 64 ASCII letters, digits and hyphens. A slash, a dot, a space or a non-ASCII byte
// is refused before the id reaches the client.
std::expected<std::string, RpcError> record_id_param(const nlohmann::json& params) {
  const auto bad = RpcError::invalid_params("id must be a print record id");
  const auto read = read_members<requests::PrintRecordIdParams>(params).id.read;
  if (!read) return std::unexpected(bad);
  const std::string& id = *read;
  if (id.empty() || id.size() > 64) return std::unexpected(bad);
  for (char c : id) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return std::unexpected(bad);
  }
  return id;
}

// The status is read only for the Server kind. A server status without a case of its own, such as
// 500, falls through to the same general text as the remaining error kinds.
RpcError cloud_error_to_rpc(const NimbusWayError& e, bool single) {
  if (e.kind() == NimbusWayError::Kind::Server) {
    kLog.warn("print records: cloud read failed",
              {{"kind", e.kind_name()}, {"status", e.status()}});
  } else {
    kLog.warn("print records: cloud read failed", {{"kind", e.kind_name()}});
  }
  if (e.kind() == NimbusWayError::Kind::NotSignedIn) return RpcError::not_signed_in(kSignIn);
  if (e.kind() == NimbusWayError::Kind::Server) {
    switch (e.status()) {
      case 401: return RpcError::not_signed_in(kSignIn);
      case 402: return RpcError::custom(-32070, "Записи печати недоступны в тарифе компании");
      case 403: return RpcError::custom(-32071, "Облако отказало в доступе к записям печати");
      // With `single` a 404 means that the id asked for is missing. A list names no single record,
      // so there it is reported under a separate code.
      case 404:
        return single ? RpcError::not_found("Запись печати не найдена")
                      : RpcError::custom(-32072, "Облако пока не хранит записи печати");
      default: break;
    }
  }
  return RpcError::internal(kReadFailed);
}

boost::asio::awaitable<FetchResult> fetch_records(
    std::shared_ptr<nimbusway::NimbusWayClient> client, std::vector<std::string> hashes) {
  Fetched out;
  // Without this return `chunks` would stay empty and chunks[0] below would be out of range.
  if (hashes.empty()) co_return out;
  std::vector<std::vector<std::string>> chunks;
  // 100 hashes give chunks of 40, 40 and 20, with i at 0, 40 and 80; std::min stops the last one
  // at the end of the vector.
  for (std::size_t i = 0; i < hashes.size(); i += kChunk) {
    chunks.emplace_back(
        hashes.begin() + static_cast<std::ptrdiff_t>(i),
        hashes.begin() + static_cast<std::ptrdiff_t>(std::min(i + kChunk, hashes.size())));
  }
  std::vector<nimbusway::PrintRecordsPage> pages;
  // Sent alone, so a failure that would hit every chunk, such as a missing sign-in, ends the fetch
  // after one request.
  auto first = co_await client->list_print_records(chunks[0]);
  if (!first) co_return std::unexpected(first.error());
  pages.push_back(std::move(*first));
  if (chunks.size() > 1) {
    // The remaining chunks go out together. The first one to fail ends the operation at once
    // and the others are cancelled; pages are still taken in chunk order.
    base::TaskExecutor ex = co_await base::this_task_executor();
    using Op = decltype(base::spawn(ex, list_chunk(client, {}), boost::asio::deferred));
    // The spawn inside the decltype above is not evaluated and only names the element type. With
    // the deferred token the operations begin when the group is awaited, not in this loop.
    std::vector<Op> ops;
    for (std::size_t i = 1; i < chunks.size(); ++i) {
      ops.push_back(
          base::spawn(ex, list_chunk(client, std::move(chunks[i])), boost::asio::deferred));
    }
    auto stop_on_failure = [](const std::exception_ptr& e, const PageResult& page) {
      return e || !page ? boost::asio::cancellation_type::terminal
                        : boost::asio::cancellation_type::none;
    };
    auto [order, thrown, results] =
        co_await boost::asio::experimental::make_parallel_group(std::move(ops))
            .async_wait(stop_on_failure, boost::asio::deferred);
    // `order` lists indices by completion, so the failure that triggered the cancellation is met
    // before those it caused. If operation 1 fails and 0 is then cancelled, `order` is {1, 0} and
    // the error of 1 is returned. `thrown` is checked first because a slot whose operation threw
    // has no real result.
    for (std::size_t i : order) {
      if (thrown[i]) {
        co_return std::unexpected(NimbusWayError::http("print records request failed"));
      }
      if (!results[i]) co_return std::unexpected(results[i].error());
    }
    // The loop above has shown that every slot holds a page, so the dereference is valid here.
    for (auto& page : results) pages.push_back(std::move(*page));
  }
  // Shared by all pages, so a record returned for two chunks is kept only where it first appears.
  std::set<std::string> seen;
  for (auto& page : pages) {
    // One truncated page marks the whole answer as truncated.
    out.truncated = out.truncated || page.truncated.value;
    for (auto& record : page.records) {
      if (!profile::unique_by_id(seen, record)) continue;
      out.records.push_back(std::move(record));
    }
  }
  co_return out;
}

namespace {

boost::asio::awaitable<server::DispatchResult> list(const Call& call) {
  core::AgentState& state = *call.state;
  const nlohmann::json& params = call.params;
  auto hashes = gcode_sha256_param(params);
  if (!hashes) co_return std::unexpected(hashes.error());
  // An empty list is valid and is answered here without the cloud, in the same shape as
  // fetched_json gives.
  if (hashes->empty()) {
    co_return nlohmann::json{{"records", nlohmann::json::array()}, {"truncated", false}};
  }
  // The awaitable does not run until it is awaited, so the budget covers the whole fetch: 120
  // hashes make three requests that share kBudget.
  auto fetch = fetch_records(state.nimbusway, std::move(*hashes));
  auto outcome = co_await run_with_budget(std::move(fetch), kBudget);
  server::DispatchResult result = finish<Fetched>(outcome, false, &fetched_json);
  co_return result;
}

// One print record, or (`analysis`) the analysis of one.
template <bool analysis>
boost::asio::awaitable<server::DispatchResult> get_one(const Call& call) {
  core::AgentState& state = *call.state;
  const nlohmann::json& params = call.params;
  auto id = record_id_param(params);
  if (!id) co_return std::unexpected(id.error());
  auto read = read_one(state.nimbusway, std::move(*id), analysis);
  auto outcome = co_await run_with_budget(std::move(read), kBudget);
  // `true` makes a 404 the not-found answer, for a record and for an analysis alike.
  server::DispatchResult result = finish<nlohmann::json>(outcome, true, &same_json);
  co_return result;
}

constexpr auto kMethods = std::to_array<Method>({
    {{"agent.print_records.list"}, list},
    {{"agent.print_records.get"}, get_one<false>},
    {{"agent.print_analyses.get"}, get_one<true>},
});

constexpr std::array kNamespaces =
    std::to_array<Namespace>({{"agent.print_records.", ""}, {"agent.print_analyses.", ""}});

}  // namespace

// The table is static, so the returned reference stays valid for the rest of the run.
const MethodTable& table() {
  static constexpr MethodTable kTable{
      .methods = kMethods, .namespaces = kNamespaces, .fallback = method_not_found};
  return kTable;
}

}  // namespace dispatch::cloud::print_records
