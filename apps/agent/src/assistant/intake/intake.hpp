#pragma once
// The attachments of a turn's message taken in before its first model call: local files and
// folders and model links become parts, pictures are checked, and everything that fails becomes
// a failure of the result. The whole intake races the turn's cancellation.
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "assistant/intake/state.hpp"
#include "assistant/signal.hpp"
#include "requests/assistant_params.hpp"

namespace assistant::intake {

inline constexpr std::uint64_t kFolderMaxDepth = 4;
inline constexpr std::uint64_t kFolderMaxFiles = 200;

struct Cancelled {};
using IntakeOutcome = std::variant<Cancelled, IntakeResult>;

boost::asio::awaitable<IntakeOutcome> take_in_attachments(
    const std::vector<requests::Attachment>& attachments, const IntakeContext& context,
    CancelReceiver cancel);

}  // namespace assistant::intake
