#pragma once
// Adaptive print rules: the in-memory registry and agent.adaptive.{list,set,remove,
// fire_manual_event}. Only manual events fire rules; an adjustment is audited, not sent to the
// printer, and a macro is only logged.
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/agent_state.hpp"
#include "dispatch/method.hpp"
#include "requests/adaptive_params.hpp"
#include "server/server_state.hpp"

namespace dispatch::printing {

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

namespace adaptive {

// The agent.adaptive.* rows of the method registry.
std::span<const MethodInfo> methods();

boost::asio::awaitable<server::DispatchResult> handle(std::shared_ptr<core::AgentState> state,
                                                      std::string method, nlohmann::json params);

}  // namespace adaptive
}  // namespace dispatch::printing
