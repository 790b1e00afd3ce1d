#pragma once
// agent.print_records.list / .get and agent.print_analyses.get: the maker's print records and
// analyses, read from the cloud by tasks of their own within 6 s, every failure a Russian message
// with a code the interface can tell apart.
#include <chrono>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "dispatch/method.hpp"
#include "nimbusway/error.hpp"
#include "server/server_state.hpp"

namespace core {
struct AgentState;
}
namespace nimbusway {
class NimbusWayClient;
}

namespace dispatch::cloud::print_records {

// The family's table: agent.print_records.* and agent.print_analyses.*; any other name of the two
// namespaces is MethodNotFound.
const MethodTable& table();

inline constexpr std::chrono::milliseconds kBudget{6000};
inline constexpr std::size_t kMaxHashes = 120;
inline constexpr std::size_t kChunk = 40;

// Lower-cased, sorted, de-duplicated digests, or InvalidParams.
std::expected<std::vector<std::string>, server::RpcError> gcode_sha256_param(
    const nlohmann::json& params);
std::expected<std::string, server::RpcError> record_id_param(const nlohmann::json& params);
server::RpcError cloud_error_to_rpc(const nimbusway::NimbusWayError& e, bool single);

struct Fetched {
  std::vector<nlohmann::json> records;
  bool truncated = false;
};
// The list in chunks of 40: the first alone, the rest together; records kept once per text id.
boost::asio::awaitable<std::expected<Fetched, nimbusway::NimbusWayError>> fetch_records(
    std::shared_ptr<nimbusway::NimbusWayClient> client, std::vector<std::string> hashes);

}  // namespace dispatch::cloud::print_records
