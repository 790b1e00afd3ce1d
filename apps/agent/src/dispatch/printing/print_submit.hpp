#pragma once
// agent.print.submit: checks a print before anything is recorded (caller, printer, Vexmoor
// bindings, placeholder slices), records the job `queued` and starts its task; the answer is the
// job record, the rest travels as job events.
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/caller_files.hpp"
#include "dispatch/method.hpp"
#include "server/call_context.hpp"
#include "server/server_state.hpp"
#include "state/agent_state.hpp"

namespace dispatch::printing::print_submit {

// The family's table: its one row, submit.
const MethodTable& table();

// A caller's G-code opened once: every check before the submission and the upload read this
// descriptor, so the file that was judged is the file that is sent.
struct OpenedGcode {
  std::shared_ptr<const base::CallerFile> file;  // none when it could not be opened
  std::optional<server::RpcError> open_error;    // why: answered where the file is first read
};

// Opens a caller's `gcode_path` on the blocking pool and judges the open file: a path holding a
// NUL, or one of the agent's own files (by whatever name or link it was reached), is refused.
boost::asio::awaitable<std::expected<OpenedGcode, server::RpcError>> open_gcode(
    core::AgentState& state, std::string path);

// `context` is none for a submission the agent makes itself (a confirmed print). `gcode` is the
// file `gcode_path` names, already opened by open_gcode (the file the person confirmed); without
// it the file is opened here.
boost::asio::awaitable<server::DispatchResult> submit(
    std::shared_ptr<core::AgentState> state, std::optional<server::CallContext> context,
    nlohmann::json params, std::optional<OpenedGcode> gcode = std::nullopt);

// True when one of the first 8 lines, trimmed, is a placeholder-slice marker.
bool has_stub_marker(std::string_view head);
// The name an inline G-code file gets: unsafe characters replaced, full stops trimmed; empty
// when nothing is left.
std::string sanitize_remote_name(std::string_view name);

// The longest name a file gets on the printer: a name of its file system.
inline constexpr std::size_t kMaxRemoteNameBytes = 255;
// Why a `remote_name` cannot be the name of a file on the printer; none when it can.
std::optional<std::string> remote_name_refusal(std::string_view name);
// Why `preset_ids` cannot be stored with a job; none when they can.
std::optional<std::string> preset_ids_refusal(const std::vector<std::string>& ids);

}  // namespace dispatch::printing::print_submit
