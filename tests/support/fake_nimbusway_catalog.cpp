// The profile catalog routes of the fake NimbusWay service.
#include <nlohmann/json.hpp>

#include "support/fake_nimbusway.hpp"

namespace support {

void FakeNimbusWay::set_catalog_snapshot(std::string body) {
  std::lock_guard lock(mutex_);
  catalog_snapshot_ = std::move(body);
}

void FakeNimbusWay::put_catalog_package(const std::string& uuid, std::string body) {
  std::lock_guard lock(mutex_);
  catalog_packages_[uuid] = std::move(body);
}

void FakeNimbusWay::put_catalog_asset(const std::string& package, const std::string& preset,
                                      const std::string& kind, std::string bytes) {
  std::lock_guard lock(mutex_);
  // The key is spelled like the request path after "/v1/profiles/": package "p1", preset "a" and
  // kind "k" give "p1/assets/a/k", which catalog looks up unchanged.
  catalog_assets_[package + "/assets/" + preset + "/" + kind] = std::move(bytes);
}

// Works out status, body and type first and replies at the end. The body stays empty until a
// branch finds something, so an unknown method, path, package or asset ends in the same 404.
void FakeNimbusWay::catalog(const TestHttpRequest& req, TestHttpResponder& res) {
  const std::string prefix = "/v1/profiles";
  // Relies on being routed by this prefix: "/v1/profiles/abc" leaves "/abc", and a shorter path
  // would make substr throw.
  std::string rest = req.path.substr(prefix.size());
  std::optional<std::string> body;
  int status = 200;
  std::string content_type = "application/json";
  {
    // Held only while the body is copied or built; the reply goes out after it is released.
    std::lock_guard lock(mutex_);
    if (req.method == "GET" && rest == "/snapshot") {
      body = catalog_snapshot_;
    } else if (req.method == "POST" && rest.empty()) {
      // Parsing without exceptions turns malformed input into a discarded value, which is no
      // object, so the name is empty and the key becomes "pub.".
      auto sent = nlohmann::json::parse(req.body, nullptr, false);
      std::string name = sent.is_object() ? sent.value("name", "") : "";
      body = nlohmann::json{
          {"uuid", "pub-1"},
          {"key", "pub." + name},
          {"scope", "filament"},
          {"name",
           name}}.dump();
    } else if (req.method == "POST" && rest.starts_with("/") && rest.ends_with("/rating")) {
      auto sent = nlohmann::json::parse(req.body, nullptr, false);
      // The default 0 makes this an int, so 4.5 stars come back as 4.
      auto stars = sent.is_object() ? sent.value("stars", 0) : 0;
      body =
          nlohmann::json{{"rating_avg", stars}, {"rating_count", 1}, {"my_rating", stars}}.dump();
    } else if (req.method == "GET" && rest.starts_with("/")) {
      std::string key = rest.substr(1);
      if (key.find("/assets/") != std::string::npos) {
        if (auto it = catalog_assets_.find(key); it != catalog_assets_.end()) {
          body = it->second;
          content_type = "application/octet-stream";
        }
      } else if (auto it = catalog_packages_.find(key); it != catalog_packages_.end()) {
        body = it->second;
      }
    }
  }
  if (!body) {
    status = 404;
    body = R"({"error":"not_found"})";
  }
  res.reply(status, std::move(*body), content_type);
}

}  // namespace support
