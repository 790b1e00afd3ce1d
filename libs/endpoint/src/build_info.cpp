#include "endpoint/build_info.hpp"

#include <openssl/evp.h>

#include <fstream>
#include <mutex>

#include "base/random.hpp"
#include "base/utf8.hpp"

#ifndef AGENT_BUILD_REVISION
#define AGENT_BUILD_REVISION "0000000000000000000000000000000000000000"
#endif
#ifndef AGENT_BUILD_DIRTY
#define AGENT_BUILD_DIRTY 1
#endif
#ifndef AGENT_BUILD_TIME
#define AGENT_BUILD_TIME 0
#endif
#ifndef AGENT_BUILD_TARGET
#define AGENT_BUILD_TARGET "x86_64-linux-gnu"
#endif

namespace endpoint {

BuildInfo build_info() {
  return BuildInfo{kAgentVersion, AGENT_BUILD_REVISION, AGENT_BUILD_DIRTY != 0,
                   static_cast<std::uint64_t>(AGENT_BUILD_TIME), AGENT_BUILD_TARGET};
}

std::optional<std::string> sha256_file_hex(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
  std::vector<char> buffer(64 * 1024);
  while (true) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    std::streamsize n = in.gcount();
    if (n > 0) EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n));
    if (in.eof()) break;
    if (!in) return std::nullopt;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1) return std::nullopt;
  return base::to_hex(std::span<const std::uint8_t>(digest, len));
}

BinaryInfo compute_binary_info(const std::filesystem::path& executable) {
  return BinaryInfo{base::utf8_lossy(executable.native()), sha256_file_hex(executable)};
}

const std::optional<BinaryInfo>& binary_info() {
  static const std::optional<BinaryInfo> info = []() -> std::optional<BinaryInfo> {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty()) return std::nullopt;
    return compute_binary_info(exe);
  }();
  return info;
}

std::string user_agent(std::string_view product) {
  BuildInfo b = build_info();
  const auto& bin = binary_info();
  std::string sha = bin && bin->sha256 ? *bin->sha256 : std::string("unknown");
  return fmt::format("{}/{} ({}; {}; dirty={}; sha256={})", product, b.version, b.revision,
                     b.target, b.dirty ? "true" : "false", sha);
}

nlohmann::ordered_json to_ordered_json(const BuildInfo& info) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["version"] = info.version;
  j["revision"] = info.revision;
  j["dirty"] = info.dirty;
  j["built_at_unix"] = info.built_at_unix;
  j["target"] = info.target;
  return j;
}

nlohmann::ordered_json to_ordered_json(const std::optional<BinaryInfo>& info) {
  if (!info) return nullptr;
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["path"] = info->path;
  j["sha256"] = info->sha256 ? nlohmann::ordered_json(*info->sha256) : nlohmann::ordered_json();
  return j;
}

nlohmann::json to_value(const BuildInfo& info) {
  return nlohmann::json::parse(to_ordered_json(info).dump());
}

nlohmann::json to_value(const std::optional<BinaryInfo>& info) {
  if (!info) return nullptr;
  return nlohmann::json{{"path", info->path},
                        {"sha256", info->sha256 ? nlohmann::json(*info->sha256) : nlohmann::json()}};
}

}  // namespace endpoint
