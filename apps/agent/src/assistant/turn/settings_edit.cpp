// The settings edit's window call and the settings tools built on it.
#include <fmt/format.h>

#include "assistant/turn/settings.hpp"
#include "record/record.hpp"

namespace assistant::turn::settings {

namespace asio = boost::asio;
using window::WindowCallResult;

asio::awaitable<execute::ToolOutcome> edit_settings(const WindowCaller& call,
                                                    window::WindowMethod method,
                                                    record::Value params, std::size_t accepted,
                                                    std::vector<records::WindowRejected> rejected) {
  // The refusals alone make up the result here, and it is not ok because nothing was applied.
  if (accepted == 0) {
    auto nothing = edit_result({}, rejected);
    co_return execute::ToolResult{std::move(nothing.value), nothing.ok, std::nullopt};
  }
  // The first call moves `params` away, so the copy for a second attempt has to be made before it.
  record::Value again = params;
  WindowCallResult result = co_await call(method, std::move(params));
  // The texts are compared exactly, and there is no loop: if the second attempt fails with the
  // same text, it ends as an ordinary error below.
  if (result.kind == WindowCallResult::Kind::Failed && result.error == kSettingsChangedText) {
    result = co_await call(method, std::move(again));
  }
  if (result.kind == WindowCallResult::Kind::Cancelled) co_return execute::ToolCancelled{};
  if (result.kind == WindowCallResult::Kind::Failed) {
    co_return execute::error_result(std::move(result.error));
  }
  // An answer of the wrong shape, such as one without "applied", becomes an error result; the
  // screening's refusals are not reported in that case.
  auto answer = record::from_value<requests::WindowAnswer>(std::move(result.value));
  if (!answer) {
    co_return execute::error_result(
        fmt::format("unexpected answer from the window: {}", answer.error().text()));
  }
  // The window's refusals go after those of the screening.
  rejected.insert(rejected.end(), std::make_move_iterator(answer->rejected.begin()),
                  std::make_move_iterator(answer->rejected.end()));
  auto done = edit_result(answer->applied, rejected);
  co_return execute::ToolResult{std::move(done.value), done.ok, std::nullopt};
}

// The caller, the settings behind `defs` and the object id are borrowed, so they must live until
// the coroutine has finished. The changes are its own copy and can be edited in place.
asio::awaitable<execute::ToolOutcome> run_settings_tool(
    const WindowCaller& call, std::span<const profile::settings::SettingDef> defs,
    std::vector<requests::ProposedChange> changes, const std::string* object_id) {
  coerce_numeric_texts(changes, defs);
  // An object id both picks the window method and tightens the screening, so the two cannot
  // disagree about the target.
  Screened screened = screen_changes(changes, defs, object_id != nullptr);
  const auto method = object_id != nullptr ? window::WindowMethod::ApplyObjectSettings
                                           : window::WindowMethod::ApplyProjectSettings;
  record::Value params = edit_params(screened.accepted, object_id);
  // Building the parameters left the accepted list intact, so its size is still right here. Moving
  // the rejected list in the same call does not touch it.
  execute::ToolOutcome outcome = co_await edit_settings(
      call, method, std::move(params), screened.accepted.size(), std::move(screened.rejected));
  co_return outcome;
}

}  // namespace assistant::turn::settings
