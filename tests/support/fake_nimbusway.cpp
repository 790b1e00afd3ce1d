/*
 * Each request is matched against the scripted path prefixes, and the handler found writes the
 * reply; with no match the answer is a 404. The map sorts in descending order, so "/v1/profiles/x"
 * comes before "/v1/profiles" and the first match is the longest. Routes can be replaced while the
 * server runs, with mutex_ guarding the map.
 */
#include "support/fake_nimbusway.hpp"

namespace support {

FakeNimbusWay::FakeNimbusWay()
    : server_([this](const TestHttpRequest& req, TestHttpResponder& res) {
        TestHttpScript h;
        {
          // The handler is copied out and run after the lock is released: catalog takes the same
          // mutex, and a pausing script would otherwise block route.
          std::lock_guard lock(mutex_);
          for (auto& [prefix, handler] : routes_) {
            if (req.path.starts_with(prefix)) {
              h = handler;
              break;
            }
          }
        }
        if (h) {
          h(req, res);
        } else {
          res.reply(404, R"({"error":"not_found"})");
        }
      }) {
  // Error reports are taken, feedback acknowledged, unless a test scripts otherwise.
  route("/v1/client-errors", json_reply(202, "{}"));
  route("/v1/feedback", json_reply(200, R"({"id":1,"status":"received"})"));
  route("/v1/profiles",
        [this](const TestHttpRequest& req, TestHttpResponder& res) { catalog(req, res); });
}

// server_ is declared last and so destroyed first, while the mutex and routes its handler uses
// still exist.
FakeNimbusWay::~FakeNimbusWay() = default;

std::vector<TestHttpRequest> FakeNimbusWay::requests_to(std::string_view prefix) const {
  std::vector<TestHttpRequest> out;
  for (auto& r : server_.received()) {
    if (r.path.starts_with(prefix)) out.push_back(r);
  }
  return out;
}

void FakeNimbusWay::route(std::string prefix, TestHttpScript handler) {
  std::lock_guard lock(mutex_);
  routes_[std::move(prefix)] = std::move(handler);
}

TestHttpScript FakeNimbusWay::sse(std::vector<std::string> chunks, std::chrono::milliseconds gap) {
  // The chunks are owned by the script, so it can replay the same stream for every request.
  return [chunks = std::move(chunks), gap](const TestHttpRequest&, TestHttpResponder& res) {
    res.start_stream(200, "text/event-stream");
    for (auto& c : chunks) {
      res.chunk(c);
      if (gap.count() > 0) res.pause(gap);
    }
    res.end_stream();
  };
}

TestHttpScript FakeNimbusWay::json_reply(int status, std::string body,
                                         std::chrono::milliseconds delay) {
  return [status, body = std::move(body), delay](const TestHttpRequest&, TestHttpResponder& res) {
    if (delay.count() > 0) res.pause(delay);
    res.reply(status, body);
  };
}

}  // namespace support
