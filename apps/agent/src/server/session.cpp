#include "server/session.hpp"

#include <map>
#include <mutex>
#include <tuple>

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/log.hpp"
#include "base/panic.hpp"
#include "base/random.hpp"
#include "base/utf8.hpp"
#include "endpoint/build_info.hpp"
#include "platform/process.hpp"
#include "record/json.hpp"

namespace server {
namespace {

using nlohmann::json;

const base::log::Logger kSessionLog{"vantrel_revazi_agent::server"};

constexpr int kMaxDepth = 128;

json error_reply(const json& id, std::int32_t code, std::string message) {
  return json{{"error", json{{"code", code}, {"message", std::move(message)}}},
              {"id", id},
              {"jsonrpc", "2.0"}};
}

// Built member by member: a braced list would copy the result, which may be megabytes.
json result_reply(json id, json result) {
  json reply(json::value_t::object);
  auto& members = reply.get_ref<json::object_t&>();
  members.emplace("id", std::move(id));
  members.emplace("jsonrpc", "2.0");
  members.emplace("result", std::move(result));
  return reply;
}

json hello_result_base(const MethodDirectory& methods, bool idex) {
  return json{{"agent_version", endpoint::kAgentVersion},
              {"binary_info", endpoint::to_value(endpoint::binary_info())},
              {"build_info", endpoint::to_value(endpoint::build_info())},
              {"capabilities", capabilities(methods, idex)},
              {"pid", platform::current_pid()}};
}

// A good hello's result but for the session id, as a value and as wire text up to where the
// session id follows. The same for the life of the process for one list of capabilities: made
// once for each.
struct HelloBase {
  json value;
  std::string text;
};

const HelloBase& hello_base(const MethodDirectory& methods, bool idex) {
  static std::mutex mutex;
  static std::map<std::tuple<const void*, std::size_t, bool>, HelloBase> made;
  std::lock_guard lock(mutex);
  HelloBase& base = made[{methods.capabilities.data(), methods.capabilities.size(), idex}];
  if (base.text.empty()) {
    base.value = hello_result_base(methods, idex);
    base.text = to_wire(base.value);
    base.text.back() = ',';
  }
  return base;
}

// A reply as a value, or already as wire text where that saves building and writing a value.
struct Reply {
  json value;
  std::string text;  // the wire text when not empty; `value` is unused then
};

// The wire text of a good hello's reply. The result is the same for the life of the process but
// for the session id, and it sorts last: the text of everything before it is made once.
std::string hello_reply_text(const MethodDirectory& methods, bool idex, const json& id,
                             const std::string& session_id) {
  const std::string& base = hello_base(methods, idex).text;
  std::string text;
  text.reserve(base.size() + 96);
  text += "{\"id\":";
  text += to_wire(id);
  text += ",\"jsonrpc\":\"2.0\",\"result\":";
  text += base;
  text += "\"session_id\":";
  text += to_wire(json(session_id));
  text += "}}";
  return text;
}

Reply hello(const ServerState& state, ConnectionState& connection, const json& id,
            const json& params, bool as_text) {
  const json* token = nullptr;
  if (params.is_object()) {
    auto it = params.find("token");
    if (it != params.end() && it->is_string()) token = &*it;
  }
  if (token == nullptr || !state.token ||
      !token_matches(*state.token, token->get_ref<const std::string&>())) {
    return {error_reply(id, kHandshakeCode, "invalid token"), {}};
  }
  connection.authenticated.store(true, std::memory_order_release);

  std::optional<std::string_view> client_id;
  if (auto it = params.find("client_id"); it != params.end() && it->is_string()) {
    client_id = it->get_ref<const std::string&>();
  }
  ClientKind kind = classify_client_id(client_id);
  std::optional<ClientKind> old;
  {
    std::lock_guard lock(connection.kind_mutex);
    old = connection.kind;
    connection.kind = kind;
  }
  if (state.agent && state.agent->window_requests) {
    bool was_ui = old == ClientKind::Ui;
    bool is_ui = kind == ClientKind::Ui;
    if (is_ui && !was_ui) state.agent->window_requests->count_in();
    if (was_ui && !is_ui) state.agent->window_requests->count_out();
  }

  bool idex = state.agent ? state.agent->idex_dual_extruder_enabled : false;
  if (as_text) return {json(), hello_reply_text(state.methods, idex, id, connection.session_id)};
  // Everything but the session id is the same for the life of the process.
  json result = hello_base(state.methods, idex).value;
  result["session_id"] = connection.session_id;
  return {result_reply(id, std::move(result)), {}};
}

}  // namespace

bool token_matches(std::string_view token, std::string_view presented) {
  if (token.size() != presented.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < token.size(); ++i) {
    diff |= static_cast<unsigned char>(token[i] ^ presented[i]);
  }
  // Keep the compiler from turning the loop into an early exit.
  volatile unsigned char result = diff;
  return result == 0;
}

json capabilities(const MethodDirectory& methods, bool idex_dual_extruder_enabled) {
  json list = json::array();
  for (std::string_view method : methods.capabilities) list.push_back(method);
  if (idex_dual_extruder_enabled) list.push_back("idex_dual_extruder");
  return list;
}

std::optional<json> parse_request(std::string_view text) {
  // The agent's own reader: it keeps -0 a float, as every number it reads keeps its kind. The id
  // goes back as the caller wrote it: an integer within 64 bits as it was read, any other number
  // (a fraction, an exponent, -0, more digits, one past a double) as its text.
  auto value = record::parse_request(text, kMaxDepth);
  if (!value) return std::nullopt;
  return std::move(*value);
}

std::string generate_session_token() {
  std::array<std::uint8_t, 32> bytes{};
  base::random_bytes(bytes);
  return base::to_hex(bytes);
}

namespace {

boost::asio::awaitable<Reply> serve(const ServerState& state, ConnectionState& connection,
                                    json request, bool as_text) {
  json id;
  std::string method(request_method(request));
  json params;
  if (request.is_object()) {
    if (auto it = request.find("id"); it != request.end()) id = std::move(*it);
    if (auto it = request.find("params"); it != request.end()) params = std::move(*it);
  }
  request = json();

  if (method == "hello") co_return hello(state, connection, id, params, as_text);

  if (!connection.authenticated.load(std::memory_order_acquire)) {
    co_return Reply{error_reply(id, kHandshakeCode, "not authenticated"), {}};
  }

  CallContext context;
  {
    std::lock_guard lock(connection.kind_mutex);
    context.client_kind = connection.kind.value_or(ClientKind::Other);
  }

  DispatchResult outcome = std::unexpected(RpcError::method_not_found(method));
  if (state.dispatch) {
    // A call dropped by its caller (the connection ended) gets no reply and is no failure.
    const auto cancellation = co_await boost::asio::this_coro::cancellation_state;
    try {
      outcome = co_await state.dispatch(state.agent, context, method, std::move(params));
    } catch (const std::exception& e) {
      if (cancellation.cancelled() != boost::asio::cancellation_type::none) throw;
      // Anything but the agent's own error types is a fault of the agent: report it.
      if (!base::panic::is_agent_error(std::current_exception())) {
        base::panic::report(std::current_exception());
      }
      outcome = std::unexpected(rpc_error_from_failure(e));
    } catch (...) {
      if (cancellation.cancelled() != boost::asio::cancellation_type::none) throw;
      base::panic::report(std::current_exception());
      outcome = std::unexpected(RpcError::internal("unknown failure"));
    }
  }
  if (outcome) co_return Reply{result_reply(std::move(id), std::move(*outcome)), {}};
  std::string message = rpc_error_text(outcome.error());
  // Why, where the answer gives only the outer text (a full disk under "writing <file>").
  const std::string cause = outcome.error().cause();
  // The method as the caller sent it: a name of megabytes is no name worth a log line.
  const std::string logged_method = base::excerpt(method);
  if (!cause.empty()) {
    kSessionLog.warn("rpc failed", {{"method", logged_method},
                                    {"error", message},
                                    {"cause", cause},
                                    {"session_id", connection.session_id}});
    co_return Reply{error_reply(id, outcome.error().code(), std::move(message)), {}};
  }
  kSessionLog.warn(
      "rpc failed",
      {{"method", logged_method}, {"error", message}, {"session_id", connection.session_id}});
  co_return Reply{error_reply(id, outcome.error().code(), std::move(message)), {}};
}

// The message's value; a large message's text is not kept while it is served.
json read_message(std::string text) { return parse_request(text).value_or(json()); }

}  // namespace

std::string_view request_method(const json& request) {
  if (!request.is_object()) return {};
  auto it = request.find("method");
  if (it == request.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

boost::asio::awaitable<WireReply> handle_request_wire(const ServerState& state,
                                                      ConnectionState& connection, json request) {
  Reply reply = co_await serve(state, connection, std::move(request), /*as_text=*/true);
  WireReply wire;
  if (!reply.text.empty()) {
    wire.text = std::move(reply.text);
  } else {
    wire.text = to_wire(reply.value);
    wire.value = std::move(reply.value);
  }
  co_return wire;
}

// Declared in session_testing.hpp: the reply as a value, made without the text made once, is
// what the tests hold the connection's text against.
boost::asio::awaitable<json> handle_message(const ServerState& state, ConnectionState& connection,
                                            std::string text) {
  Reply reply = co_await serve(state, connection, read_message(std::move(text)), /*as_text=*/false);
  co_return std::move(reply.value);
}

}  // namespace server
