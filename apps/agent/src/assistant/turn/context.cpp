/*
 * Builds the context object by giving the selected ids their room first and the scene what is
 * left. Ids beyond kMaxSelectedIds are dropped from the end.
 */
#include "assistant/turn/context.hpp"

#include "assistant/turn/limits.hpp"

namespace assistant::turn {

nlohmann::json turn_context(const requests::SendParams& send, const nlohmann::json& scene) {
  auto ids = nlohmann::json::array();
  if (send.context) {
    const auto& all = send.context->selected_object_ids;
    for (std::size_t i = 0; i < all.size() && i < kMaxSelectedIds; ++i) ids.push_back(all[i]);
  }
  std::size_t budget = kContextChars;
  if (!ids.empty()) {
    const std::size_t d = json_size(ids);
    // The sum is compared before subtracting because size_t would wrap. Ids of 9 characters leave
    // 19000 - 23 - 9 = 18968.
    budget = d + kSelectedKeyChars <= kContextChars ? kContextChars - kSelectedKeyChars - d : 0;
  }
  nlohmann::json context{
      {"locale", send.locale ? nlohmann::json(*send.locale) : nlohmann::json(nullptr)},
      {"scene", limit_result(scene, budget)}};
  if (!ids.empty()) context["selected_object_ids"] = std::move(ids);
  return context;
}

}  // namespace assistant::turn
