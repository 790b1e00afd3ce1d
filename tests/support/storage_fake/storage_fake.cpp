/*
 * Runs a script as a child process that serves a temporary folder over HTTPS and logs its
 * requests. The constructor makes the folder and certificates, starts the process and waits for
 * its port, which base_url needs. After that, put writes into the served folder and requests
 * parses the log afresh on each call.
 */
#include "support/storage_fake/storage_fake.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/http_test_server.hpp"

namespace support {

StorageFake::StorageFake(const std::filesystem::path& script)
    : root_(dir_.path() / "files"), log_(dir_.path() / "requests.jsonl") {
  std::filesystem::create_directories(root_);
  const TestPki pki = make_test_pki(dir_.path() / "pki");
  ca_file_ = pki.ca_file;
  server_ = std::make_unique<AgentProcess>(
      script, std::vector<std::string>{root_.string(), pki.cert_file, pki.key_file, log_.string()},
      std::map<std::string, std::string>{});
  for (int i = 0; i < 1000 && port_ == 0; ++i) {
    const std::string out = server_->stdout_text();
    // Parsing waits for the newline, since the process may have written half of its JSON line;
    // 1000 tries of 10 ms give it about ten seconds.
    if (auto end = out.find('\n'); end != std::string::npos) {
      port_ = nlohmann::json::parse(out.substr(0, end)).at("port").get<int>();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (port_ == 0) throw std::runtime_error("storage fake did not start: " + server_->stderr_text());
}

// Members go in reverse order of declaration, so server_ is destroyed before dir_, whose folder
// the process uses.
StorageFake::~StorageFake() = default;

std::string StorageFake::base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }

std::filesystem::path StorageFake::put(const std::string& name, std::string_view bytes) {
  const auto path = root_ / name;
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return path;
}

std::vector<nlohmann::json> StorageFake::requests() const {
  std::vector<nlohmann::json> all;
  std::istringstream in(read_text(log_));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) all.push_back(nlohmann::json::parse(line));
  }
  return all;
}

}  // namespace support
