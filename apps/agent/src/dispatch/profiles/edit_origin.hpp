#pragma once
// Where a profile change came from, as the text kept in its event's reason: "revert:<event>",
// "restore-slice:<ref>", "detached from deleted parent <id>" or "advice:<rule>". The reading is
// the history's own; rendering a parsed text gives that text back.
#include <optional>
#include <string>

#include "profile/history/revert_class.hpp"

namespace dispatch::profiles {

struct EditOrigin {
  profile::history::OriginKind kind = profile::history::OriginKind::Revert;
  std::string payload;

  static std::optional<EditOrigin> parse(const std::optional<std::string>& text);
  std::string render() const;
};

}  // namespace dispatch::profiles
