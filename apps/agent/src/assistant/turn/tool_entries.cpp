// The step tools whose bodies live in modules of their own. Each entry hands its call to that
// module; a tool whose module is not in the agent yet fails its step plainly.
#include <fmt/format.h>

#include "assistant/turn/execute.hpp"

namespace assistant::turn::execute {

namespace {

ToolOutcome entry_not_available(std::string_view tool) {
  return error_result(fmt::format("tool {} is not available yet", tool));
}

}  // namespace

boost::asio::awaitable<ToolOutcome> run_place_parts(const tool::PlaceParts& call,
                                                    const ToolContext& context,
                                                    TurnLedger& ledger) {
  (void)call, (void)context, (void)ledger;
  co_return entry_not_available("place_parts");
}

boost::asio::awaitable<ToolOutcome> run_list_presets(const tool::ListPresets& call,
                                                     const ToolContext& context) {
  (void)call, (void)context;
  co_return entry_not_available("list_presets");
}

boost::asio::awaitable<ToolOutcome> run_describe_settings(const tool::DescribeSettings& call,
                                                          const ToolContext& context) {
  (void)call, (void)context;
  co_return entry_not_available("describe_settings");
}

boost::asio::awaitable<ToolOutcome> run_set_project_settings(const tool::SetProjectSettings& call,
                                                             const ToolContext& context) {
  (void)call, (void)context;
  co_return entry_not_available("set_project_settings");
}

boost::asio::awaitable<ToolOutcome> run_set_object_settings(const tool::SetObjectSettings& call,
                                                            const ToolContext& context) {
  (void)call, (void)context;
  co_return entry_not_available("set_object_settings");
}

}  // namespace assistant::turn::execute
