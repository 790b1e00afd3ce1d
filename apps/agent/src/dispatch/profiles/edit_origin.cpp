/*
 * Turns the origin text of a profile change into a kind and a payload, and back into the same
 * text.
 */
#include "dispatch/profiles/edit_origin.hpp"

namespace dispatch::profiles {

using profile::history::OriginKind;

std::optional<EditOrigin> EditOrigin::parse(const std::optional<std::string>& text) {
  auto origin = profile::history::parse_origin(text);
  if (!origin) return std::nullopt;
  return EditOrigin{origin->kind, std::move(origin->ref)};
}

// Each prefix has to stay the one the history's parser reads, or a rendered origin would not parse
// again.
std::string EditOrigin::render() const {
  switch (kind) {
    case OriginKind::Revert: return "revert:" + payload;
    case OriginKind::Restore: return "restore-slice:" + payload;
    case OriginKind::Detach: return "detached from deleted parent " + payload;
    case OriginKind::Advice: return "advice:" + payload;
  }
  return payload;
}

}  // namespace dispatch::profiles
