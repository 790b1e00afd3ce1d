#pragma once
// The HTTPS recording storage (storage_fake.py on Python's aiohttp) run on 127.0.0.1 for a test
// or a benchmark, with a CA of its own made by the openssl command. Clients trust it through
// SSL_CERT_FILE = ca_file().
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/agent_process.hpp"

namespace support {

class StorageFake {
 public:
  // `script` is storage_fake.py (tests name it through agent_path_definitions).
  explicit StorageFake(const std::filesystem::path& script);
  ~StorageFake();

  const std::string& ca_file() const { return ca_file_; }
  // "https://127.0.0.1:<port>"
  std::string base_url() const;
  // Serves `bytes` as /files/<name>; the file's path.
  std::filesystem::path put(const std::string& name, std::string_view bytes);
  // The folder the files are served from (for writing large files directly).
  const std::filesystem::path& root() const { return root_; }
  // Every request so far: {"method", "path", "query", "authorization" (null when none)}.
  std::vector<nlohmann::json> requests() const;

 private:
  TempDir dir_;
  std::filesystem::path root_;
  std::filesystem::path log_;
  std::string ca_file_;
  std::unique_ptr<AgentProcess> server_;
  int port_ = 0;
};

}  // namespace support
