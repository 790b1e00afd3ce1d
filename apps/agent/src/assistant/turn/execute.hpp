#pragma once
// Running one step tool of a model reply: the turn loop hands every parsed step-tool call to
// run_tool and turns its outcome into the call's tool message and the end of its step. Each
// tool is answered locally, by one window call, by the placement flow or by a settings edit;
// the part tools also keep the turn ledger up to date from the window's answers.
//
// Tools whose bodies live in modules of their own (placing, the local lookups, settings edits)
// plug in through the entry points at the end of this header, defined in tool_entries.cpp.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "assistant/ledger.hpp"
#include "assistant/signal.hpp"
#include "assistant/turn/parse.hpp"
#include "assistant/window.hpp"

namespace profile::settings {
struct SettingsSchema;
}  // namespace profile::settings

namespace assistant::turn {
struct TurnSettings;
namespace guard {
class StepReporter;
}
}  // namespace assistant::turn

namespace assistant::turn::execute {

// A picture a part view produced, with what it shows: the part and the build it was taken of,
// so the ledger counts it as seen only when it was sent while still of the part's current build.
struct ToolPicture {
  std::string png_base64;
  std::string caption;
  std::string part_ref;
  std::uint64_t build = 0;
};

struct ToolResult {
  nlohmann::json value;
  // True ends the step done, false failed.
  bool ok = false;
  std::optional<ToolPicture> picture;
};
// The turn was cancelled while the tool waited.
struct ToolCancelled {};

using ToolOutcome = std::variant<ToolResult, ToolCancelled>;

// {"error": text}, not ok.
ToolOutcome error_result(std::string text);
// The value as the result, ok.
ToolOutcome ok_result(nlohmann::json value);
bool is_cancelled(const ToolOutcome& outcome);

// A part taken in with the person's message.
struct MessagePart {
  std::string part_id;
  std::string name;
  std::filesystem::path path;
};

// What a tool reads besides its call, borrowed from the running turn.
struct ToolContext {
  const TurnSettings& settings;
  // The catalog as it was when the turn began.
  const profile::settings::SettingsSchema& schema;
  // The parts of the current message, in their order.
  const std::vector<MessagePart>& parts;
  const std::string& turn_id;
  CancelReceiver cancel;
  guard::StepReporter& reporter;
};

// Runs one step tool; every failure becomes an error result. A closing tool that gets here is
// answered with an error.
boost::asio::awaitable<ToolOutcome> run_tool(const ToolCall& call, const ToolContext& context,
                                             TurnLedger& ledger);

// One window call as a tool: the answer as an ok result, a failure as an error result.
boost::asio::awaitable<ToolOutcome> window_step(const ToolContext& context,
                                                window::WindowMethod method, nlohmann::json params);

// view_part and section_part: the window's picture split off the answer and the part marked
// looked at.
boost::asio::awaitable<ToolOutcome> view_part(const ToolContext& context,
                                              window::WindowMethod method,
                                              const nlohmann::json& args, std::string caption,
                                              TurnLedger& ledger);
// The outcome with its "png_base64" taken out as the picture, or an error result when the answer
// holds no usable picture.
ToolOutcome take_picture(ToolOutcome outcome, std::string caption);

inline constexpr std::size_t kMaxPictureBytes = 4194304;

// ---- Tool entries with bodies in their own modules (tool_entries.cpp) ----
boost::asio::awaitable<ToolOutcome> run_place_parts(const tool::PlaceParts& call,
                                                    const ToolContext& context, TurnLedger& ledger);
boost::asio::awaitable<ToolOutcome> run_list_presets(const tool::ListPresets& call,
                                                     const ToolContext& context);
boost::asio::awaitable<ToolOutcome> run_describe_settings(const tool::DescribeSettings& call,
                                                          const ToolContext& context);
boost::asio::awaitable<ToolOutcome> run_set_project_settings(const tool::SetProjectSettings& call,
                                                             const ToolContext& context);
boost::asio::awaitable<ToolOutcome> run_set_object_settings(const tool::SetObjectSettings& call,
                                                            const ToolContext& context);

}  // namespace assistant::turn::execute
