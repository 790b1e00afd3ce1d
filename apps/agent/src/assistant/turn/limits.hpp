#pragma once
// Size rules of a turn: shrinking a JSON value to a character budget, the size of a message, the
// fit of a request, and the message list of the next request (pictures pruned, old history
// dropped). Characters are Unicode scalar values of the compact JSON text.
#include <cstddef>
#include <vector>

#include <nlohmann/json.hpp>

#include "assistant/turn/conversation.hpp"

namespace assistant::turn {

inline constexpr std::size_t kMaxRequestMessages = 400;
inline constexpr std::size_t kMaxRequestChars = 1000000;
inline constexpr std::size_t kPictureBudget = 4;
inline constexpr std::string_view kPictureOmitted = "[image from an earlier message omitted]";

// Characters of the compact text of the value.
std::size_t json_size(const nlohmann::json& value);

// The value when it fits; else a copy with its largest arrays cut (and a "truncated" counter
// beside them), or an error object asking for less when cutting arrays cannot make it fit.
nlohmann::json limit_result(const nlohmann::json& value, std::size_t limit);

std::size_t message_size(const nlohmann::json& message);
bool request_fits(const std::vector<nlohmann::json>& messages);
bool request_fits(const std::vector<SharedMessage>& messages);
// Keeps the turn's own pictures and then the newest ones, four in all; older pictures become a
// text part.
std::vector<nlohmann::json> prune_pictures(std::vector<nlohmann::json> messages,
                                           std::size_t turn_start);
// Drops history from the front, only up to a message the person wrote, until the request fits.
std::vector<nlohmann::json> trim_history(std::vector<nlohmann::json> messages,
                                         std::size_t turn_start);
// The next request's messages, shared with the conversation. The conversation's own pictures are
// pruned in place first, which frees the data of those no request carries any more: a picture
// pruned once stays pruned as the conversation grows, so the list is the one prune_pictures and
// trim_history give on a copy.
std::vector<SharedMessage> request_messages(Conversation& conversation);

}  // namespace assistant::turn
