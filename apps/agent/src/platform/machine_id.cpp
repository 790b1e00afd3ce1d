/*
 * Reads the machine's identifiers from the system, giving nothing rather than an empty string.
 */
#include "platform/machine_id.hpp"

#include <unistd.h>

#include <climits>
#include <fstream>

namespace platform {
namespace {

std::optional<std::string> read_trimmed(const char* path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::string text;
  std::getline(in, text);
  auto b = text.find_first_not_of(" \t\r\n");
  // A blank first line counts as no id, so machine_id goes on to its second path.
  if (b == std::string::npos) return std::nullopt;
  auto e = text.find_last_not_of(" \t\r\n");
  return text.substr(b, e - b + 1);
}

}  // namespace

std::optional<std::string> machine_id() {
  if (auto id = read_trimmed("/etc/machine-id")) return id;
  return read_trimmed("/var/lib/dbus/machine-id");
}

std::optional<std::string> host_name() {
  char buf[HOST_NAME_MAX + 1] = {};
  // The last byte stays zero, which ends the string even if the name was cut.
  if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return std::nullopt;
  return std::string(buf);
}

}  // namespace platform
