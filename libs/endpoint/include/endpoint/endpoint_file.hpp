#pragma once
// The endpoint discovery file (agent.endpoint in the data folder): how the slicer interface
// finds the agent's /rpc listener and the session token it must present.
#include <cstdint>
#include <filesystem>
#include <string>

namespace endpoint {

struct EndpointFile {
  std::uint16_t port = 0;
  std::string token;
  std::string version;
  std::uint32_t pid = 0;
  std::int64_t started_at = 0;  // Unix seconds
};

// Pretty JSON: the five keys in declaration order, two-space indent, no final newline.
std::string serialize(const EndpointFile& file);

// Writes the file through a unique temporary name (extension "endpoint.tmp") and a rename, mode
// 0600: it holds the session token. Throws base::Error: "failed to write " + temporary path, or
// "failed to publish " + path, around the OS error.
void write_endpoint_file(const std::filesystem::path& path, const EndpointFile& file);

// Removes the file at `path` when it still holds `published` (serialize's text of what this
// process wrote); a file another process wrote, or none, stays as it is. Never fails.
void remove_endpoint_file_if(const std::filesystem::path& path, const std::string& published);

}  // namespace endpoint
