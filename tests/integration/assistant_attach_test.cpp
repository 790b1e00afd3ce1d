// The release agent, signed in, taking in attachments of one assistant turn: links that lead to
// this machine are refused before any connection, and the model reads what happened in the
// note after the person's text. Every target here is a loopback address.
#include <gtest/gtest.h>

#include "cloud_fixture.hpp"
#include "support/http_test_server.hpp"

namespace cloud_test {
namespace {

class AssistantAttach : public IdentityCloud {
 protected:
  // Sends one turn and plays the window until the turn ends; returns the final event.
  json run_turn(const json& attachments) {
    Session& ui = session();
    ui.result("agent.assistant.send",
              json{{"turn_id", "t1"}, {"text", "собери"}, {"attachments", attachments}});
    for (;;) {
      json event = ui.next("agent.assistant.event");
      if (event.is_null()) return event;
      const std::string kind = event.value("kind", "");
      if (kind == "tool_request") {
        ui.result("agent.assistant.tool_result",
                  json{{"turn_id", "t1"},
                       {"call_id", event["call_id"]},
                       {"ok", true},
                       {"result", {{"objects", json::array()}}}});
      } else if (kind != "text" && kind != "step") {
        return event;
      }
    }
  }
};

TEST_F(AssistantAttach, LinksToThisMachineAreRefusedBeforeAnyConnection) {
  support::HttpTestServer target([](const support::TestHttpRequest&) {
    support::TestHttpResponse r;
    r.body = "solid x\nendsolid x\n";
    return r;
  });
  cloud_.route("/v1/ai/assistant-turn",
               support::FakeNimbusWay::sse({"event: delta\ndata: {\"text\":\"ok\"}\n\n",
                                            "event: done\ndata: {\"finish_reason\":\"stop\"}\n\n"}));
  sign_in();
  const std::string port = std::to_string(target.port());
  const std::vector<std::string> links{
      "https://127.0.0.1:" + port + "/a.stl", "https://localhost:" + port + "/b.stl",
      "https://[::ffff:127.0.0.1]:" + port + "/c.stl", "https://[::1]:" + port + "/d.stl"};
  json attachments = json::array();
  for (const auto& link : links) attachments.push_back({{"kind", "url"}, {"url", link}});
  json final_event = run_turn(attachments);
  ASSERT_EQ(final_event.value("kind", ""), "finished") << final_event;
  EXPECT_EQ(target.connections(), 0u);

  auto sent = cloud_.requests_to("/v1/ai/assistant-turn");
  ASSERT_EQ(sent.size(), 1u);
  const json body = json::parse(sent[0].body);
  const std::string content = body["messages"][0]["content"];
  const std::string prefix = "собери\n\nВложения:\n";
  ASSERT_TRUE(content.starts_with(prefix)) << content;
  const json note = json::parse(content.substr(prefix.size()));
  EXPECT_EQ(note["parts"], json::array());
  ASSERT_EQ(note["warnings"].size(), links.size()) << note;
  for (std::size_t i = 0; i < links.size(); ++i) {
    EXPECT_EQ(note["warnings"][i],
              (json{{"kind", "download_failed"},
                    {"message", "the link leads to a local or private network address"},
                    {"url", links[i]}}));
  }
  // Nothing was stored: no download folder beyond the empty one a refusal may leave.
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(data() / "assistant" / "downloads", ec);
       it != fs::recursive_directory_iterator(); ++it) {
    ADD_FAILURE() << "stored: " << it->path();
  }
}

}  // namespace
}  // namespace cloud_test
