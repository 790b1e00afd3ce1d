#include "core/adaptive_rules.hpp"

#include <algorithm>
#include <mutex>
#include <variant>

namespace core {

std::vector<requests::AdaptiveRule> AdaptiveRuleRegistry::list() const {
  std::vector<requests::AdaptiveRule> out;
  {
    std::shared_lock lock(mutex_);
    for (const auto& [id, rule] : rules_) out.push_back(rule);
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.priority > b.priority; });
  return out;
}

void AdaptiveRuleRegistry::upsert(requests::AdaptiveRule rule) {
  std::unique_lock lock(mutex_);
  std::string id = rule.id;
  rules_.insert_or_assign(std::move(id), std::move(rule));
}

bool AdaptiveRuleRegistry::remove(const std::string& rule_id) {
  std::unique_lock lock(mutex_);
  return rules_.erase(rule_id) > 0;
}

std::vector<requests::AdaptiveRule> AdaptiveRuleRegistry::fire_event(
    const std::string& event_label) const {
  std::vector<requests::AdaptiveRule> out;
  for (auto& rule : list()) {
    auto* manual = std::get_if<requests::AdaptiveTrigger::ManualEvent>(&rule.trigger.variant);
    if (rule.enabled && manual && manual->event_label == event_label)
      out.push_back(std::move(rule));
  }
  return out;
}

}  // namespace core
