#pragma once
// A fake Lumen service on 127.0.0.1 (over HttpTestServer): the keys document and the bundle
// index signed with the test keys of tests/support/lumen/keys, the bundle archives and their
// signature files. Tests publish bundles, script any path's response (a status, a wrong or
// missing Content-Length, a chunked body) and read the requests it received.
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/http_test_server.hpp"

namespace support {

struct LumenBundle {
  std::string vendor_id;
  std::string version;
  std::string archive;                          // the bytes served as the bundle
  std::string content_hash;                     // what the index and the signed message state
  std::optional<std::string> sig_content_hash;  // the signed message's, when it should differ
  std::string min_client_version = "0.0.1";
  std::string signing_key = "vendor";  // key file (without ".pem") that signs the .sig
  std::string signing_key_id = "vantrel-vendor-key-1";
  std::string published_at = "2026-05-01T00:00:00Z";
};

class FakeLumen {
 public:
  explicit FakeLumen(std::filesystem::path keys_dir);
  ~FakeLumen();

  // "http://127.0.0.1:<port>/": the agent's --lumen-url.
  std::string base_url() const;
  std::string url(std::string_view path) const;

  void publish(LumenBundle bundle);
  void set_revoked(std::vector<std::string> key_ids);
  void set_keys_issued_at(std::string at);
  void set_index_valid_until(std::string at);
  // Answers `path` (as requested, query included or not) with `response` until cleared.
  void script(const std::string& path, TestHttpResponse response);
  void clear_script(const std::string& path);

  std::vector<TestHttpRequest> requests() const;
  std::size_t count(std::string_view path_prefix) const;

  // Ed25519 signature (standard base64) by the key file "<keys_dir>/<key>.pem".
  std::string sign(const std::string& key, std::string_view message) const;
  // The .sig document of a bundle as this fake serves it.
  std::string sig_file(const LumenBundle& bundle) const;

 private:
  TestHttpResponse answer(const TestHttpRequest& request);
  std::string envelope(const std::string& key, const std::string& key_id,
                       const std::string& payload_json) const;

  std::filesystem::path keys_dir_;
  mutable std::mutex mutex_;
  std::vector<LumenBundle> bundles_;
  std::vector<std::string> revoked_;
  std::string keys_issued_at_ = "2026-01-01T00:00:00Z";
  std::string index_valid_until_ = "2029-01-01T00:00:00Z";
  std::map<std::string, TestHttpResponse> scripted_;
  std::unique_ptr<HttpTestServer> server_;
};

}  // namespace support
