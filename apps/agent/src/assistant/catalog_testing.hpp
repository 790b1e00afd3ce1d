#pragma once
// For the assistant's tests: the catalog compiled into the agent, read once, and a setting change
// as the model proposes it.
#include <cstdint>
#include <optional>
#include <string>

#include "profile/settings/settings_schema.hpp"
#include "requests/assistant_params.hpp"

namespace assistant::testing {

inline const profile::settings::SettingsSchema& embedded_catalog() {
  static const auto schema =
      *profile::settings::catalog::parse(profile::settings::catalog::embedded_text());
  return schema;
}

inline requests::ProposedChange proposed_change(std::string key, record::SettingValue value,
                                                std::string reason,
                                                std::optional<std::uint32_t> head = std::nullopt) {
  requests::ProposedChange c;
  c.key = std::move(key);
  c.value = std::move(value);
  c.reason = std::move(reason);
  c.head = head;
  return c;
}

}  // namespace assistant::testing
