#pragma once
// The adaptive print rules, held in memory only: what agent.adaptive.* sets, lists and fires.
#include <map>
#include <shared_mutex>
#include <string>
#include <vector>

#include "requests/adaptive_params.hpp"

namespace core {

class AdaptiveRuleRegistry {
 public:
  // Every rule, highest priority first (equal priorities in no set order).
  std::vector<requests::AdaptiveRule> list() const;
  void upsert(requests::AdaptiveRule rule);
  bool remove(const std::string& rule_id);
  // The enabled rules whose manual trigger has exactly this label, in list order.
  std::vector<requests::AdaptiveRule> fire_event(const std::string& event_label) const;

 private:
  mutable std::shared_mutex mutex_;
  std::map<std::string, requests::AdaptiveRule> rules_;
};

}  // namespace core
