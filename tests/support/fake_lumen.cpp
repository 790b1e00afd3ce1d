#include "support/fake_lumen.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>

namespace support {

using nlohmann::json;

namespace {

std::string base64(const unsigned char* data, std::size_t size) {
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

TestHttpResponse ok(std::string body, std::string type = "application/json") {
  TestHttpResponse r;
  r.status = 200;
  r.reason = "OK";
  r.headers = {{"Content-Type", std::move(type)}};
  r.body = std::move(body);
  return r;
}

}  // namespace

FakeLumen::FakeLumen(std::filesystem::path keys_dir) : keys_dir_(std::move(keys_dir)) {
  server_ = std::make_unique<HttpTestServer>(
      [this](const TestHttpRequest& request) { return answer(request); });
}

FakeLumen::~FakeLumen() {
  // Stopped before it goes: a request still being answered reads server_ for its URLs.
  server_->stop();
  server_.reset();
}

std::string FakeLumen::base_url() const { return server_->url("/"); }
std::string FakeLumen::url(std::string_view path) const { return server_->url(path); }

void FakeLumen::publish(LumenBundle bundle) {
  std::lock_guard lock(mutex_);
  std::erase_if(bundles_, [&](const LumenBundle& b) { return b.vendor_id == bundle.vendor_id; });
  bundles_.push_back(std::move(bundle));
}
void FakeLumen::set_revoked(std::vector<std::string> key_ids) {
  std::lock_guard lock(mutex_);
  revoked_ = std::move(key_ids);
}
void FakeLumen::set_keys_issued_at(std::string at) {
  std::lock_guard lock(mutex_);
  keys_issued_at_ = std::move(at);
}
void FakeLumen::set_index_valid_until(std::string at) {
  std::lock_guard lock(mutex_);
  index_valid_until_ = std::move(at);
}
void FakeLumen::script(const std::string& path, TestHttpResponse response) {
  std::lock_guard lock(mutex_);
  scripted_[path] = std::move(response);
}
void FakeLumen::clear_script(const std::string& path) {
  std::lock_guard lock(mutex_);
  scripted_.erase(path);
}

std::vector<TestHttpRequest> FakeLumen::requests() const { return server_->received(); }

std::size_t FakeLumen::count(std::string_view path_prefix) const {
  std::size_t n = 0;
  for (const auto& r : requests()) {
    if (r.target.rfind(path_prefix, 0) == 0) ++n;
  }
  return n;
}

std::string FakeLumen::sign(const std::string& key, std::string_view message) const {
  std::ifstream in(keys_dir_ / (key + ".pem"));
  std::stringstream pem;
  pem << in.rdbuf();
  std::string text = pem.str();
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  EVP_PKEY* pkey = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!pkey) throw std::runtime_error("fake lumen: cannot read key " + key);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  unsigned char sig[64];
  std::size_t sig_len = sizeof sig;
  bool signed_ok =
      EVP_DigestSignInit(md, nullptr, nullptr, nullptr, pkey) == 1 &&
      EVP_DigestSign(md, sig, &sig_len, reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) == 1;
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(pkey);
  if (!signed_ok) throw std::runtime_error("fake lumen: signing failed");
  return base64(sig, sig_len);
}

// The payloads hold ASCII texts and integers only, so the sorted compact dump is their
// canonical text.
std::string FakeLumen::envelope(const std::string& key, const std::string& key_id,
                                const std::string& payload_json) const {
  json payload = json::parse(payload_json);
  return json{{"signing_key_id", key_id},
              {"ed25519_sig_b64", sign(key, payload.dump())},
              {"payload", payload}}
      .dump();
}

std::string FakeLumen::sig_file(const LumenBundle& b) const {
  json message = {{"bundle_version", b.version},
                  {"content_hash", b.sig_content_hash.value_or(b.content_hash)},
                  {"schema_version", 1},
                  {"vendor_id", b.vendor_id}};
  return json{{"signing_key_id", b.signing_key_id},
              {"ed25519_sig", sign(b.signing_key, message.dump())},
              {"signed_message", message}}
      .dump();
}

TestHttpResponse FakeLumen::answer(const TestHttpRequest& request) {
  std::unique_lock lock(mutex_);
  std::string path = request.target.substr(0, request.target.find('?'));
  for (const auto& key : {request.target, path}) {
    if (auto it = scripted_.find(key); it != scripted_.end()) return it->second;
  }
  if (path == "/profiles/v1/keys") {
    json payload = {{"issued_at", keys_issued_at_},
                    {"valid_until", "2029-01-01T00:00:00Z"},
                    {"keys", json::array()},
                    {"revoked_key_ids", revoked_}};
    lock.unlock();
    return ok(envelope("root", "vantrel-root-key-1", payload.dump()));
  }
  if (path == "/profiles/v1/index") {
    json vendors = json::array();
    for (const auto& b : bundles_) {
      std::string stem = "/bundles/" + b.vendor_id + "/" + b.version;
      vendors.push_back({{"vendor_id", b.vendor_id},
                         {"latest_bundle_version", b.version},
                         {"bundle_url", server_->url(stem + ".tar.zst")},
                         {"signature_url", server_->url(stem + ".sig")},
                         {"min_client_version", b.min_client_version},
                         {"max_client_version", "99.0.0"},
                         {"signing_key_id", b.signing_key_id},
                         {"content_hash", b.content_hash},
                         {"bundle_published_at", b.published_at},
                         {"changelog_url", nullptr}});
    }
    json payload = {{"schema_version", 1},
                    {"issued_at", "2026-01-01T00:00:00Z"},
                    {"valid_until", index_valid_until_},
                    {"signing_key_id", "vantrel-meta-key-1"},
                    {"vendors", vendors}};
    lock.unlock();
    return ok(envelope("meta", "vantrel-meta-key-1", payload.dump()));
  }
  for (const auto& b : bundles_) {
    std::string stem = "/bundles/" + b.vendor_id + "/" + b.version;
    if (path == stem + ".tar.zst") return ok(b.archive, "application/zstd");
    if (path == stem + ".sig") {
      LumenBundle copy = b;
      lock.unlock();
      return ok(sig_file(copy));
    }
  }
  TestHttpResponse missing;
  missing.status = 404;
  missing.reason = "Not Found";
  return missing;
}

}  // namespace support
