/*
 * Drives whole request frames through the session code and compares the exact reply text, the
 * connection's state and the captured log lines. The fixture holds an agent state, a token and one
 * connection; send() runs a single frame to its end and hello() builds the authenticating frame
 * for it. The connection lives as long as the test, so what one frame does to it is seen by the
 * next and the order of the sends matters. Tests without the fixture call the parser, the token
 * functions, the client classification and the error texts directly.
 */
#include "server/session.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/log_captures.hpp"
#include "base/log_lines_testing.hpp"
#include "base/runtime.hpp"
#include "base/spawn.hpp"
#include "base/utf8.hpp"
#include "core/db_testing.hpp"
#include "dispatch/method_table.hpp"
#include "dispatch/router.hpp"
#include "main/state_testing.hpp"
#include "record/json.hpp"
#include "server/session_testing.hpp"

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// Members are destroyed from the last to the first, so the state and the agent are released before
// the runtime they were built on and before the temporary directory. Keep dir_ and runtime_ above
// agent_ when adding fields.
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    agent_ = startup::testing::whole_state(dir_.path(), runtime_);
    // Hello's capability list depends on this flag, so it is pinned here to give a known list;
    // tests of the longer list switch it on themselves.
    agent_->idex_dual_extruder_enabled = false;
    // Both pointers name one agent, so a test that changes agent_ after this point changes what
    // the session sees at its next frame.
    state_.agent = agent_;
    state_.token = std::make_shared<const std::string>(token_);
    state_.methods = dispatch::method_directory();
    connection_.session_id = "01HZZZZZZZZZZZZZZZZZZZZZZZ";
    // The sink is handed a bare pointer to log_, so it has to be unhooked in TearDown, which runs
    // before the fixture's members are destroyed.
    base::log::set_sink_for_testing(&base::log::LogLines::sink, &log_);
  }
  void TearDown() override { base::log::set_sink_for_testing(nullptr, nullptr); }

  // The wire text of the reply to one frame.
  std::string send(std::string_view text, server::ConnectionState* conn = nullptr) {
    // Each frame gets its own io_context. run() returns once no work is left, so the future is
    // ready by then and get() does not block; an exception that left the handler would come out of
    // get() and fail the test.
    asio::io_context io;
    auto future =
        base::spawn(asio::make_strand(io),
                    server::handle_message(state_, conn ? *conn : connection_, std::string(text)),
                    asio::use_future);
    io.run();
    return server::to_wire(future.get());
  }
  // A null `conn` means the fixture's own connection. Calling this again on the same connection is
  // a second hello, which several tests rely on.
  std::string hello(std::string_view client_id, server::ConnectionState* conn = nullptr) {
    return send(json{{"id", 1},
                     {"jsonrpc", "2.0"},
                     {"method", "hello"},
                     {"params", {{"token", token_}, {"client_id", client_id}}}}
                    .dump(),
                conn);
  }

  // Sixty-four characters, the length of a generated token. The letters are there so that an
  // upper-case copy differs from it, while the zeros stay the same in both.
  const std::string token_ = std::string(32, 'a') + std::string(32, '0');
  db::testing::TempDir dir_;
  // Serves the state's services; its threads do not run.
  base::Runtime runtime_{1, 1, 1};
  std::shared_ptr<core::AgentState> agent_;
  server::ServerState state_;
  server::ConnectionState connection_;
  base::log::LogLines log_;
};

TEST_F(SessionTest, EverythingButHelloIsRefusedBeforeAuthentication) {
  struct Case {
    std::string text;
    std::string reply;
  };
  // In order: a readable request gets its own id back; text that is not JSON has no id to give, so
  // null; a hello wrapped in an array does not count as a hello; and the method name is compared
  // with its case, so HELLO is refused like any other method.
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":7,"method":"agent.printer.list"})",
       R"({"error":{"code":-32001,"message":"not authenticated"},"id":7,"jsonrpc":"2.0"})"},
      {"not json",
       R"({"error":{"code":-32001,"message":"not authenticated"},"id":null,"jsonrpc":"2.0"})"},
      {R"([{"id":1,"method":"hello"}])",
       R"({"error":{"code":-32001,"message":"not authenticated"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"id":"x","method":"HELLO","params":{}})",
       R"({"error":{"code":-32001,"message":"not authenticated"},"id":"x","jsonrpc":"2.0"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(send(c.text), c.reply) << c.text;
  EXPECT_FALSE(connection_.authenticated);
  EXPECT_TRUE(log_.lines().empty());  // handshake refusals are not logged
}

TEST_F(SessionTest, WrongTokensAreRefusedAndChangeNothing) {
  // The refused forms are a token one character short, the right token in upper case, a number, no
  // token member, params as an array that holds the right token, and no params at all. One reply
  // text serves them all, so it does not tell the caller which mistake was made.
  const std::string bad[] = {
      R"({"id":1,"method":"hello","params":{"token":")" + token_.substr(1) + R"("}})",
      R"({"id":1,"method":"hello","params":{"token":")" + std::string(32, 'A') +
          std::string(32, '0') + R"("}})",
      R"({"id":1,"method":"hello","params":{"token":42}})",
      R"({"id":1,"method":"hello","params":{}})",
      R"({"id":1,"method":"hello","params":[")" + token_ + R"("]})",
      R"({"id":1,"method":"hello"})",
  };
  for (const auto& text : bad) {
    EXPECT_EQ(send(text),
              R"({"error":{"code":-32001,"message":"invalid token"},"id":1,"jsonrpc":"2.0"})")
        << text;
  }
  EXPECT_FALSE(connection_.authenticated);
  // The same connection can still authenticate after six refusals, so a refusal leaves nothing
  // behind that would block a good hello.
  hello("ui-test");
  EXPECT_TRUE(connection_.authenticated);
  send(bad[0]);
  EXPECT_TRUE(connection_.authenticated);  // a later wrong token never logs a connection out
  EXPECT_EQ(connection_.kind, server::ClientKind::Ui);
}

TEST_F(SessionTest, HelloResultHasSortedKeysAndTheCapabilities) {
  std::string wire = hello("ui-test");
  EXPECT_TRUE(wire.starts_with(
      R"({"id":1,"jsonrpc":"2.0","result":{"agent_version":"0.1.38","binary_info":)"))
      << wire;
  auto reply = json::parse(wire);
  const json& result = reply["result"];
  std::vector<std::string> keys;
  // The parsed object keeps its members sorted by key whatever the text had, so this loop shows
  // which keys exist. The order on the wire is seen only in the checks on the raw text.
  for (auto& [k, v] : result.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"agent_version", "binary_info", "build_info",
                                            "capabilities", "pid", "session_id"}));
  EXPECT_EQ(result["session_id"], connection_.session_id);
  // The handler runs inside the test process, so the two process ids are the same.
  EXPECT_EQ(result["pid"], ::getpid());
  EXPECT_EQ(result["capabilities"].size(), 20u);
  EXPECT_EQ(result["capabilities"].back(), "agent.print_analyses.get");
  EXPECT_NE(wire.find(R"("build_info":{"built_at_unix":)"), std::string::npos);

  // The flag is read again at each hello: the same connection greets a second time and gets 21
  // entries instead of 20, the new one at the end, so the positions of the others do not move.
  agent_->idex_dual_extruder_enabled = true;
  auto with_idex = json::parse(hello("ui-test"))["result"]["capabilities"];
  EXPECT_EQ(with_idex.size(), 21u);
  EXPECT_EQ(with_idex.back(), "idex_dual_extruder");
}

// The registry gives the hello its list: the methods a client may count on, in the order
// clients have always seen them.
TEST_F(SessionTest, HelloListsTheAdvertisedMethodsInTheirOrder) {
  // Arrays compare element by element, so a method that is moved fails this test just as one that
  // is missing does.
  const json expected = json::array(
      {"agent.printer.list",          "agent.printer.add",          "agent.printer.remove",
       "agent.printer.connect",       "agent.printer.disconnect",   "agent.printer.status",
       "agent.printer.passport",      "agent.print.submit",         "agent.print.list_jobs",
       "agent.print.request_confirm", "agent.window.new_project",   "agent.experience.list",
       "agent.experience.review",     "agent.slice.file",           "agent.slice.status",
       "agent.slice.cancel",          "profile.resolve_slice_once", "agent.print_records.list",
       "agent.print_records.get",     "agent.print_analyses.get"});
  EXPECT_EQ(json::parse(hello("ui-test"))["result"]["capabilities"], expected);
}

// The connection sends the text form, built partly from cached text for a good hello: it must be
// byte for byte the wire text of the value form, whatever the request id.
TEST_F(SessionTest, TextFormOfTheReplyIsTheWireTextOfTheValue) {
  // Runs a frame as send() does, but down the path that yields finished text. It uses the same
  // connection, so the session id in both hello replies is the same and the texts can be compared
  // whole.
  auto text_of = [&](const std::string& request) {
    asio::io_context io;
    auto future =
        base::spawn(asio::make_strand(io),
                    server::handle_message_text(state_, connection_, request), asio::use_future);
    io.run();
    return future.get();
  };
  // Both flag values are tried because the capability list is part of the hello text: text kept
  // from the first pass must not be served in the second.
  for (bool idex : {false, true}) {
    agent_->idex_dual_extruder_enabled = idex;
    // The ids cover a string with an escaped quote, null, a negative fraction, a nested value, an
    // exponent and 2^64, which is one more than an unsigned 64-bit integer holds.
    for (const char* id :
         {"1", "\"a\\\"b\"", "null", "-2.5", "[1,{\"x\":2}]", "1e3", "18446744073709551616"}) {
      const std::string hello_text = std::string(R"({"method":"hello","id":)") + id +
                                     R"(,"params":{"token":")" + token_ +
                                     R"(","client_id":"ui-x"}})";
      EXPECT_EQ(text_of(hello_text), send(hello_text)) << id;
      // The hello just before has authenticated the connection, so this reply is the "not
      // implemented" error and compares the two forms for a failure as well.
      const std::string other = std::string(R"({"method":"agent.nothing","id":)") + id + "}";
      EXPECT_EQ(text_of(other), send(other)) << id;
    }
  }
  EXPECT_EQ(text_of("not json"), send("not json"));
}

TEST_F(SessionTest, UiConnectionCounterFollowsTheKind) {
  hello("ui-a");
  hello("ui-b");
  // Two hellos on one connection count once: the counter follows connections and not hellos.
  EXPECT_EQ(agent_->window_requests->ui_connections(), 1);
  server::ConnectionState other;
  hello("ui-", &other);
  EXPECT_EQ(agent_->window_requests->ui_connections(), 2);
  // A later hello may change the kind. The connection leaves the count of two when it becomes an
  // Mcp client, so the counter has to go down here and not just when a connection ends.
  hello("mcp-claude", &other);
  EXPECT_EQ(agent_->window_requests->ui_connections(), 1);
  EXPECT_EQ(other.kind, server::ClientKind::Mcp);
}

// The prefix decides, with its dash and in lower case: "ui-" alone is enough, while "mcp" without
// the dash, "UI-test" and an absent id all fall to Other.
TEST(ClientKind, Classification) {
  using server::classify_client_id;
  using server::ClientKind;
  EXPECT_EQ(classify_client_id("ui-"), ClientKind::Ui);
  EXPECT_EQ(classify_client_id("ui-test"), ClientKind::Ui);
  EXPECT_EQ(classify_client_id("mcp-x"), ClientKind::Mcp);
  EXPECT_EQ(classify_client_id("mcp-"), ClientKind::Mcp);
  EXPECT_EQ(classify_client_id("mcp"), ClientKind::Other);
  EXPECT_EQ(classify_client_id("UI-test"), ClientKind::Other);
  EXPECT_EQ(classify_client_id("u"), ClientKind::Other);
  EXPECT_EQ(classify_client_id(std::nullopt), ClientKind::Other);
}

TEST_F(SessionTest, AuthenticatedCallsWithoutARouterAreNotImplemented) {
  // The fixture sets no dispatch function, so after this hello even a method from the advertised
  // list is answered as not implemented.
  hello("ui-test");
  EXPECT_EQ(
      send(R"({"id":{"k":[1]},"jsonrpc":"1.0","method":"agent.printer.list"})"),
      R"({"error":{"code":-32601,"message":"not implemented: agent.printer.list"},"id":{"k":[1]},"jsonrpc":"2.0"})");
  // Unreadable text is treated as a request with an empty method and a null id, which is why
  // nothing follows the colon in the message.
  EXPECT_EQ(send("{oops"),
            R"({"error":{"code":-32601,"message":"not implemented: "},"id":null,"jsonrpc":"2.0"})");
  // Two failed calls give two lines; the successful hello adds none. The ASSERT stops the test
  // before lines()[0] could be read from an empty list.
  ASSERT_EQ(log_.lines().size(), 2u);
  auto line = json::parse(log_.lines()[0]);
  EXPECT_EQ(line["fields"]["message"], "rpc failed");
  EXPECT_EQ(line["fields"]["method"], "agent.printer.list");
  EXPECT_EQ(line["fields"]["error"], "not implemented: agent.printer.list");
}

TEST_F(SessionTest, DispatchSeamGetsTheCallAndItsFailuresBecomeRpcErrors) {
  // Carries its own RPC code, which the session must use in place of the general -32603.
  struct Locked : base::CodedError {
    int rpc_code() const noexcept override { return -32017; }
    const char* what() const noexcept override { return "key `x` is locked"; }
  };
  std::vector<std::pair<std::string, server::ClientKind>> calls;
  // Stands in for the router and ends in four ways: a value, a returned error, a coded exception
  // and a plain one. The coroutine reaches its captures through the closure kept in
  // state_.dispatch, so that closure must not be replaced while a call is running.
  state_.dispatch = [&](std::shared_ptr<core::AgentState>, server::CallContext ctx,
                        std::string method,
                        json params) -> asio::awaitable<server::DispatchResult> {
    calls.emplace_back(method, ctx.client_kind);
    if (method == "ok") co_return json{{"z", 1}, {"a", params}};
    if (method == "refused") co_return std::unexpected(server::RpcError::invalid_params("no"));
    // The coded error is wrapped in a context before it leaves. The reply must still carry -32017
    // and the text of the inner error, without "saving preset", so the session has to look beneath
    // the outer exception.
    if (method == "locked") {
      try {
        throw Locked();
      } catch (...) {
        base::throw_with_context("saving preset");
      }
    }
    throw base::Error("database is locked");
  };
  hello("mcp-agent");
  // The result was built with "z" first and is sent with "a" first, because objects are written in
  // key order. The array params reach the method unchanged.
  EXPECT_EQ(send(R"({"id":2,"method":"ok","params":[true]})"),
            R"({"id":2,"jsonrpc":"2.0","result":{"a":[true],"z":1}})");
  EXPECT_EQ(send(R"({"id":3,"method":"refused"})"),
            R"({"error":{"code":-32602,"message":"invalid params: no"},"id":3,"jsonrpc":"2.0"})");
  EXPECT_EQ(send(R"({"id":4,"method":"locked"})"),
            R"({"error":{"code":-32017,"message":"key `x` is locked"},"id":4,"jsonrpc":"2.0"})");
  EXPECT_EQ(
      send(R"({"id":5,"method":"boom"})"),
      R"({"error":{"code":-32603,"message":"internal: database is locked"},"id":5,"jsonrpc":"2.0"})");
  // Five frames were sent but four calls arrived: hello is answered by the session and never
  // reaches dispatch. The kind in the call context comes from the client id given in that hello.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].second, server::ClientKind::Mcp);
}

TEST(RequestParsing, NestingDepthLimit) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // The bound itself is allowed: 128 levels pass and 129 fail. White space around the value is
  // accepted, other text after it is not.
  EXPECT_TRUE(server::parse_request(nested(128)));
  EXPECT_FALSE(server::parse_request(nested(129)));
  EXPECT_TRUE(server::parse_request("  {\"a\":1}\n"));
  EXPECT_FALSE(server::parse_request("{\"a\":1} x"));

  // Brackets inside strings, escaped quotes among them, are text and not nesting.
  const std::string brackets(300, '[');
  EXPECT_TRUE(server::parse_request("{\"t\":\"" + brackets + "\"}"));
  // The string here is an escaped quote, 300 brackets and an escaped backslash, then the closing
  // quote. A scan that took that last quote for an escaped one would miss the end of the string.
  // The outer array is one level, so 127 more make the allowed 128, and 128 more make 129.
  EXPECT_TRUE(server::parse_request("[\"\\\"" + brackets + "\\\\\"," + nested(127) + "]"));
  EXPECT_FALSE(server::parse_request("[\"\\\"" + brackets + "\\\\\"," + nested(128) + "]"));
  // Mixed objects and arrays count alike.
  std::string mixed;
  // Each round opens an object and an array, so 64 rounds make exactly 128 levels, and the array
  // put around them below makes 129.
  for (int i = 0; i < 64; ++i) mixed += "{\"k\":[";
  mixed += "1";
  for (int i = 0; i < 64; ++i) mixed += "]}";
  EXPECT_TRUE(server::parse_request(mixed));
  EXPECT_FALSE(server::parse_request("[" + mixed + "]"));
}

// Numbers keep their kind as the request gives it: -0 is the float negative zero. The id alone
// keeps its text too, as it goes back to the caller unchanged.
TEST(RequestParsing, NumbersKeepTheirKind) {
  // The same number, 2^64, stands in both places to show the difference: as the id it keeps its
  // digits, and inside params it becomes a float and is written as 1.8446744073709552e+19.
  auto value = server::parse_request(
      R"({"id":18446744073709551616,"params":[-0,0,-1,1.0,-0.0,18446744073709551616]})");
  ASSERT_TRUE(value);
  EXPECT_EQ(record::to_compact(*value),
            R"({"id":18446744073709551616,"params":[-0.0,0,-1,1.0,-0.0,1.8446744073709552e+19]})");
}

// Whatever number a request's id is, the reply carries it as the request wrote it, in the value
// form and the wire text alike, before and after hello.
TEST_F(SessionTest, ANumberIdComesBackAsItWasWritten) {
  const std::string forty_digits = "1234567890123456789012345678901234567890";
  // Besides plain integers these are the largest unsigned 64-bit value and the one above it, the
  // value just below the smallest signed one, and spellings such as 1E+3 and 1.50 that parsing to
  // a number and writing it back would change.
  const std::string ids[] = {"7", "-1", "18446744073709551615", "18446744073709551616",
                             "-9223372036854775809", forty_digits, "1e3", "1E+3", "-0", "1.50",
                             "0.1e-2", "-0.0",
                             // Past what a double holds: still a number, and still the caller's id.
                             "1e400", "-1e400", "123456789012345678901234567890e999", "1e-400"};
  // The pass without authentication has to come first, since one connection serves both and stays
  // authenticated after its hello.
  for (bool authenticated : {false, true}) {
    if (authenticated) hello("ui-test");
    for (const std::string& id : ids) {
      const std::string request = R"({"id":)" + id + R"(,"method":"agent.nothing"})";
      const std::string reply = send(request);
      const std::string expected =
          authenticated
              ? R"({"error":{"code":-32601,"message":"not implemented: agent.nothing"},"id":)" +
                    id + R"(,"jsonrpc":"2.0"})"
              : R"({"error":{"code":-32001,"message":"not authenticated"},"id":)" + id +
                    R"(,"jsonrpc":"2.0"})";
      EXPECT_EQ(reply, expected);
    }
  }
  // A repeated id is read as its last, as every member is.
  EXPECT_EQ(send(R"({"id":1e3, "method":"agent.nothing", "id" : 2.50 })"),
            R"({"error":{"code":-32601,"message":"not implemented: agent.nothing"},"id":2.50,)"
            R"("jsonrpc":"2.0"})");
  // This hello names no client id and is sent on a connection that is already authenticated; it
  // still gets a full result.
  const std::string hello_text =
      R"({"method":"hello","id":1e3,"params":{"token":")" + token_ + R"("}})";
  // The hello's reply is written in one piece: the id as sent, then the rest as any reply.
  const std::string welcomed = send(hello_text);
  json parsed = json::parse(welcomed);
  ASSERT_TRUE(parsed.contains("result")) << welcomed;
  // Parsing turns 1e3 into a float whose text would differ, so the id is set to 1, the object is
  // dumped, and the known opening is then swapped for one with the id as sent. That works because
  // "id" sorts before "jsonrpc" and "result" and so opens the text.
  parsed["id"] = 1;
  std::string as_one = parsed.dump();
  as_one.replace(0, std::string_view(R"({"id":1,)").size(), R"({"id":1e3,)");
  EXPECT_EQ(welcomed, as_one);
}

// Only the id is read past what a double holds; a request nested past the bound, or with such a
// number anywhere else, is unreadable and answered as every unreadable text is.
TEST_F(SessionTest, UnreadableRequestsAreAnsweredAsTheEmptyMethod) {
  // Without this hello each of the requests would be answered "not authenticated" and the test
  // would not reach the answer it is about.
  hello("ui-test");
  const std::string unreadable =
      R"({"error":{"code":-32601,"message":"not implemented: "},"id":null,"jsonrpc":"2.0"})";
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  // The third case holds 128 arrays inside the request's object, which makes 129 levels. In the
  // last three the oversized number is in or at the id but does not excuse the rest: it sits
  // inside an object, the request ends in a stray comma, or a letter follows the digits.
  const std::string cases[] = {
      R"({"id":1,"method":"agent.nothing","params":{"x":1e400}})",
      R"({"id":1,"method":"agent.nothing","params":)" + deep + "}",
      R"({"id":1,"method":"agent.nothing","params":)" + std::string(128, '[') +
          std::string(128, ']') + "}",
      R"({"id":{"n":1e400},"method":"agent.nothing"})",
      R"({"id":1e400,"method":"agent.nothing",})",
      R"({"id":1e400x,"method":"agent.nothing"})",
  };
  for (const std::string& request : cases) {
    // A failure prints just the first 80 characters, as one of these requests is over ten thousand
    // long.
    EXPECT_EQ(send(request), unreadable) << request.substr(0, 80);
  }
  // 127 levels inside the request's own object are the most it may hold.
  EXPECT_EQ(send(R"({"id":1,"method":"agent.nothing","params":)" + std::string(127, '[') +
                 std::string(127, ']') + "}"),
            R"({"error":{"code":-32601,"message":"not implemented: agent.nothing"},"id":1,)"
            R"("jsonrpc":"2.0"})");
}

TEST(Token, ComparisonAndGeneration) {
  std::string token = server::generate_session_token();
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(token, server::generate_session_token());
  EXPECT_TRUE(server::token_matches(token, token));
  std::string upper = token;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  // A token made of digits alone has no letters to change and equals its upper-case copy, so the
  // check is made only when the two differ.
  if (upper != token) {
    EXPECT_FALSE(server::token_matches(token, upper));
  }
  // A token that is a prefix of the other must not match, whichever of the two is the longer.
  EXPECT_FALSE(server::token_matches(token, token.substr(0, 63)));
  EXPECT_FALSE(server::token_matches(token, token + "0"));
}

TEST(RpcErrorCodes, CodesAndTexts) {
  using server::RpcError;
  struct Case {
    RpcError error;
    int code;
    const char* message;
  };
  // The named kinds put their own words before the text. custom() adds nothing, even when it uses
  // the code of a named kind, as -32602 does in the last case.
  const Case cases[] = {
      {RpcError::method_not_found("a.b"), -32601, "not implemented: a.b"},
      {RpcError::invalid_params("bad"), -32602, "invalid params: bad"},
      {RpcError::not_found("rule-1"), -33001, "not found: rule-1"},
      {RpcError::internal("disk"), -32603, "internal: disk"},
      {RpcError::not_signed_in("sign in first"), -33002, "not signed in: sign in first"},
      {RpcError::custom(-32602, "origin refused"), -32602, "origin refused"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.code(), c.code);
    EXPECT_EQ(server::rpc_error_text(c.error), c.message);
  }
  // Whatever a text holds, the answer carries at most the bound of it, marked where it is cut.
  const std::string long_text(1 << 20, 'm');
  const std::size_t bound = server::kMaxErrorMessageBytes;
  // The three bytes of the ellipsis come on top of the bound, so a cut text is bound + 3 bytes
  // long.
  EXPECT_EQ(server::rpc_error_text(RpcError::custom(-32000, long_text)),
            long_text.substr(0, bound) + "\xe2\x80\xa6");
  // The prefix counts towards the bound: "internal: " takes 10 bytes, which leaves bound - 10 for
  // the text itself.
  EXPECT_EQ(server::rpc_error_text(RpcError::internal(long_text)),
            "internal: " + long_text.substr(0, bound - 10) + "\xe2\x80\xa6");
  // Together with its prefix this text is exactly as long as the bound, so it is not cut and gets
  // no ellipsis.
  EXPECT_EQ(server::rpc_error_text(RpcError::internal(long_text.substr(0, bound - 10))),
            "internal: " + long_text.substr(0, bound - 10));
  // The single leading byte makes each two-byte letter start at an odd offset, so a cut at an even
  // bound would split a letter. The text is cut one byte earlier instead, at bound - 1.
  std::string cyrillic = "a";
  for (int i = 0; i < 2000; ++i) cyrillic += "\xD0\xB6";
  EXPECT_EQ(server::rpc_error_text(RpcError::custom(-32000, cyrillic)),
            cyrillic.substr(0, bound - 1) + "\xe2\x80\xa6");  // never half a character
}

}  // namespace

namespace {

// A failed write answers with its outer text; the log line says why, thrown or returned.
TEST_F(SessionTest, AFullDiskIsNamedInTheLogLineOfTheFailedCall) {
  const auto full = [] {
    return base::system_error("writing /data/prefs.1-2-ab.json.tmp", ENOSPC);
  };
  state_.dispatch = [&](std::shared_ptr<core::AgentState>, server::CallContext, std::string method,
                        json) -> asio::awaitable<server::DispatchResult> {
    // The returned path has to turn the failure into an RpcError itself, and must keep the
    // system's reason with it, or the log line of this call would have no cause.
    if (method == "returned") co_return std::unexpected(server::rpc_error_from_failure(full()));
    throw full();
  };
  hello("ui-test");
  const std::string answer =
      R"({"error":{"code":-32603,"message":"internal: writing /data/prefs.1-2-ab.json.tmp"},"id":1,"jsonrpc":"2.0"})";
  // The caller sees the same text on both paths and is not told the system's reason, which stands
  // only in the log line's "cause".
  EXPECT_EQ(send(R"({"id":1,"method":"thrown"})"), answer);
  EXPECT_EQ(send(R"({"id":1,"method":"returned"})"), answer);
  ASSERT_EQ(log_.lines().size(), 2u);
  for (const auto& text : log_.lines()) {
    auto line = json::parse(text);
    EXPECT_EQ(line["fields"]["message"], "rpc failed");
    EXPECT_EQ(line["fields"]["error"], "internal: writing /data/prefs.1-2-ab.json.tmp");
    EXPECT_EQ(line["fields"]["cause"],
              "writing /data/prefs.1-2-ab.json.tmp: No space left on device");
  }
}

// A value of megabytes that a caller sends comes back quoted as its first few hundred bytes and
// an ellipsis, whichever method quotes it and however: the answer stays short, and so does the
// "rpc failed" line, on standard error and in the log ring.
TEST_F(SessionTest, ACallersHugeValueIsQuotedShortInTheAnswerAndTheLog) {
  // The ring is installed beside the fixture's sink, so that each line can be read from both
  // places and compared.
  auto ring = std::make_shared<base::LogCaptures>(200);
  base::log::install(ring, "info");
  // The real dispatcher is used here, so each message below comes from the method that quotes the
  // value.
  state_.dispatch = dispatch::dispatch;
  hello("ui-test");
  const std::string huge(4 << 20, 'x');
  const std::string cut = std::string(base::kExcerptBytes, 'x') + "\xe2\x80\xa6";
  struct Case {
    std::string method;
    json params;
    std::string message;
  };
  const Case cases[] = {
      {"agent.prefs.set_language",
       {{"language", huge}},
       "invalid params: unknown language: " + cut + " (expected en/ru/pl/ar)"},
      {"agent.lumen.telemetry.opt_in",
       {{"level", huge}},
       "invalid params: unknown opt-in level: " + cut +
           " (expected off/anonymous/frames/geometry)"},
      {"agent." + huge, json::object(), "not implemented: agent." + cut.substr(6)},
      {"preset." + huge, json::object(), "internal: unknown method: preset." + cut.substr(7)},
      {"agent.printer.scan_status", {{"scan_id", huge}}, "invalid params: unknown scan_id: " + cut},
      {"setting.set",
       {{"scope", "Process"}, {"key", huge}, {"value", 1}},
       "invalid setting key: " + cut},
      {"preset.list",
       {{"scope", huge}},
       "invalid params: unknown variant `" + cut +
           "`, expected one of `Process`, `Filament`, `Machine`, `Extruder`"},
      {"agent.printer.remove", {{"printer_id", huge}}, "not found: " + cut},
      {"agent.print.submit",
       {{"printer_id", huge}, {"gcode_contents", "G28"}},
       "internal: printer " + cut + " is not connected; connect it first"},
  };
  // The calls run one after another, which is what makes the last captured line the one for the
  // current case.
  for (const auto& c : cases) {
    // Only the start of the name labels a failure, since two of the names are megabytes long.
    const std::string method = c.method.substr(0, 40);
    const std::string reply =
        send(json{{"id", 9}, {"method", c.method}, {"params", c.params}}.dump());
    EXPECT_LT(reply.size(), 1024u) << method;
    auto answer = json::parse(reply);
    EXPECT_EQ(answer["error"]["message"], c.message) << method;
    // The line is the one that names this call; the ring keeps it as written.
    const std::string line = log_.lines().back();
    EXPECT_LT(line.size(), 2048u) << method;
    auto fields = json::parse(line)["fields"];
    EXPECT_EQ(fields["message"], "rpc failed");
    // The method name is caller's text too, so the line holds an excerpt of it; a short name is
    // expected to equal its excerpt.
    EXPECT_EQ(fields["method"], base::excerpt(c.method)) << method;
    EXPECT_EQ(fields["error"], c.message) << method;
    // The captured line has one trailing character that the ring's copy lacks, so it is taken off
    // before the two are compared.
    EXPECT_EQ(ring->tail(1), line.substr(0, line.size() - 1)) << method;
  }
  // TearDown resets the sink but not the ring, so the test removes the ring itself and later tests
  // do not go on writing to it.
  base::log::install(nullptr, "info");
}

}  // namespace
