#pragma once
// The settings edit tools: the requested changes are screened against the catalog and the
// rules of what the assistant may change, the accepted ones go to the window in one call
// (retried once when the project changed under it), and the window's answer and the refusals
// become the tool's result.
#include <span>
#include <string>
#include <vector>

#include "assistant/records.hpp"
#include "assistant/turn/execute.hpp"
#include "assistant/turn/window_caller.hpp"
#include "profile/settings/settings_schema.hpp"
#include "record/value.hpp"
#include "requests/assistant_params.hpp"

namespace assistant::turn::settings {

inline constexpr std::size_t kMaxChangesPerCall = 40;
// The window's text when the project's settings changed while it applied an edit.
inline constexpr std::string_view kSettingsChangedText =
    "project settings changed during the edit, try again";

struct Screened {
  std::vector<records::SettingChange> accepted;
  std::vector<records::WindowRejected> rejected;  // the key as written, the reason
};

// A text value of an int or float setting becomes the number it spells ("15%" -> 15.0);
// anything else stays as it is.
void coerce_numeric_texts(std::vector<requests::ProposedChange>& changes,
                          std::span<const profile::settings::SettingDef> defs);

// Every change is accepted (in the window's form) or rejected with its reason, in input order.
Screened screen_changes(const std::vector<requests::ProposedChange>& changes,
                        std::span<const profile::settings::SettingDef> defs, bool targets_object);

// {"applied": [...], "rejected": [{"key","why"}...]}; ok when something was applied.
struct EditResult {
  record::Value value;
  bool ok = false;
};
EditResult edit_result(const std::vector<std::string>& applied,
                       const std::vector<records::WindowRejected>& rejected);

// The window call's parameters: {"changes": [...]} and, for an object, its "object_id".
record::Value edit_params(const std::vector<records::SettingChange>& accepted,
                          const std::string* object_id);

// The window call of an edit, asked again once when the project changed under it. Without an
// accepted change nothing is sent and the result lists only the refusals.
boost::asio::awaitable<execute::ToolOutcome> edit_settings(
    const WindowCaller& call, window::WindowMethod method, record::Value params,
    std::size_t accepted, std::vector<records::WindowRejected> rejected);

// A settings tool from its call: coercion, screening, then the edit.
boost::asio::awaitable<execute::ToolOutcome> run_settings_tool(
    const WindowCaller& call, std::span<const profile::settings::SettingDef> defs,
    std::vector<requests::ProposedChange> changes, const std::string* object_id);

}  // namespace assistant::turn::settings
