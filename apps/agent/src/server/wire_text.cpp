#include "record/json.hpp"
#include "server/session.hpp"

namespace server {

// The wire is the record codec's compact text: one writer for every JSON text the agent sends.
void append_wire(std::string& out, const nlohmann::json& value) {
  record::append_compact(out, value);
}

std::string to_wire(const nlohmann::json& value) {
  std::string out;
  out.reserve(256);
  record::append_compact(out, value);
  return out;
}

}  // namespace server
