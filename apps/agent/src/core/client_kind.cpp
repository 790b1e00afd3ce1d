/*
 * Maps client kinds to fixed texts; a value outside the enumerators also gives "other".
 */
#include "core/client_kind.hpp"

namespace core {

std::string_view to_text(ClientKind kind) {
  switch (kind) {
    case ClientKind::Ui: return "ui";
    case ClientKind::Mcp: return "mcp";
    case ClientKind::Other: return "other";
  }
  return "other";
}

}  // namespace core
