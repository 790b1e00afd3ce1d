#include "endpoint/endpoint_file.hpp"

#include "base/atomic_file.hpp"
#include "base/read_file.hpp"
#include "base/utf8.hpp"

namespace endpoint {

std::string serialize(const EndpointFile& file) {
  std::string out;
  out.reserve(128);
  out += "{\n  \"port\": ";
  out += std::to_string(file.port);
  out += ",\n  \"token\": ";
  base::append_json_string(out, file.token);
  out += ",\n  \"version\": ";
  base::append_json_string(out, file.version);
  out += ",\n  \"pid\": ";
  out += std::to_string(file.pid);
  out += ",\n  \"started_at\": ";
  out += std::to_string(file.started_at);
  out += "\n}";
  return out;
}

void write_endpoint_file(const std::filesystem::path& path, const EndpointFile& file) {
  base::write_file_atomic(path, serialize(file),
                          {.temp_extension = "endpoint.tmp",
                           .mode = 0600,
                           .create_parent = false,
                           // It names a running process: after a crash of the machine it is stale
                           // whether it reached the disk or not, and its flush sat between the
                           // listener and "agent ready".
                           .durable = false,
                           .write_context = "failed to write ",
                           .rename_context = "failed to publish "});
}

void remove_endpoint_file_if(const std::filesystem::path& path, const std::string& published) {
  try {
    if (base::read_regular_file(path, published.size() + 1) != published) return;
  } catch (const std::system_error&) {
    return;
  }
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

}  // namespace endpoint
