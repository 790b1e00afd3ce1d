#include "support/fake_journal.hpp"

namespace support {

FakeJournal::FakeJournal(FakeNimbusWay& cloud) : cloud_(cloud) {
  auto handler = [this](const TestHttpRequest& req, TestHttpResponder& res) { answer(req, res); };
  cloud_.route("/api/v1/production/", handler);
  cloud_.route("/api/v1/gcode/parts", handler);
  cloud_.route("/v1/ai/serial-placements", handler);
}

void FakeJournal::set_parts(std::vector<std::string> names) {
  std::lock_guard lock(mutex_);
  parts_ = std::move(names);
}

void FakeJournal::fail(std::string method, std::string suffix, int status, int times) {
  std::lock_guard lock(mutex_);
  failures_.push_back({std::move(method), std::move(suffix), status, times});
}

void FakeJournal::clear_failures() {
  std::lock_guard lock(mutex_);
  failures_.clear();
}

std::vector<TestHttpRequest> FakeJournal::requests(const std::string& method,
                                                   const std::string& suffix) const {
  std::vector<TestHttpRequest> out;
  for (auto& r : cloud_.requests()) {
    if (r.method == method && r.path.ends_with(suffix)) out.push_back(r);
  }
  return out;
}

bool FakeJournal::scripted_failure(const TestHttpRequest& req, TestHttpResponder& res) {
  int status = 0;
  {
    std::lock_guard lock(mutex_);
    for (auto& f : failures_) {
      if (f.method != req.method || !req.path.ends_with(f.suffix) || f.times == 0) continue;
      if (f.times > 0) --f.times;
      status = f.status;
      break;
    }
  }
  if (status == 0) return false;
  res.reply(status, R"({"error":"scripted","detail":"journal body never shown"})");
  return true;
}

void FakeJournal::answer(const TestHttpRequest& req, TestHttpResponder& res) {
  using nlohmann::json;
  if (scripted_failure(req, res)) return;
  const std::string& path = req.path;
  if (path == "/api/v1/gcode/parts") {
    std::lock_guard lock(mutex_);
    if (req.method == "POST") {
      const std::string name = json::parse(req.body).value("name", "");
      parts_.push_back(name);
      res.reply(201, json{{"part", {{"id", parts_.size()}, {"name", name}}}}.dump());
      return;
    }
    json list = json::array();
    for (std::size_t i = 0; i < parts_.size(); ++i) {
      list.push_back({{"part", {{"id", i + 1}, {"name", parts_[i]}}}});
    }
    res.reply(200, json{{"parts", list}}.dump());
    return;
  }
  constexpr std::string_view kInstances = "/api/v1/production/instances/";
  constexpr std::string_view kRuns = "/api/v1/production/runs/";
  if (path.starts_with(kInstances)) {
    res.reply(200,
              json{{"serial", path.substr(kInstances.size())}, {"run_id", "run-of-serial"}}.dump());
    return;
  }
  if (req.method == "POST" &&
      (path.ends_with("/prepare") || path.ends_with("/submit") || path.ends_with("/report"))) {
    res.reply(200, json{{"accepted", true}, {"path", path}}.dump());
    return;
  }
  if (path == "/api/v1/production/runs" && req.method == "POST") {
    res.reply(201, json{{"reserved", json::parse(req.body.empty() ? "null" : req.body)}}.dump());
    return;
  }
  if (path.starts_with(kRuns) && req.method == "GET") {
    res.reply(200, json{{"run", path.substr(kRuns.size())}, {"state", "reserved"}}.dump());
    return;
  }
  if (path == "/v1/ai/serial-placements") {
    res.reply(200, json{{"placements", json::array()}}.dump());
    return;
  }
  res.reply(404, R"({"error":"no such route"})");
}

}  // namespace support
