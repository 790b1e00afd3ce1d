#pragma once
// The context object every model request of a turn carries: the person's language, the window's
// scene (cut to its budget) and the selected objects.
#include <nlohmann/json.hpp>

#include "requests/assistant_params.hpp"

namespace assistant::turn {

inline constexpr std::size_t kContextChars = 19000;
inline constexpr std::size_t kMaxSelectedIds = 50;
// The comma, the quoted key and the colon that the selected ids cost besides their array.
inline constexpr std::size_t kSelectedKeyChars = 23;

nlohmann::json turn_context(const requests::SendParams& send, const nlohmann::json& scene);

}  // namespace assistant::turn
