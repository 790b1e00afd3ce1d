// The session over a plain WebSocket; its opening is in moonraker_session_plain_open.cpp.
#include "printer/moonraker_session_ws.hpp"

namespace printer::moonraker::session {

asio::awaitable<bool> run_plain_session(std::shared_ptr<Task> task, WsTarget target,
                                        AuthHeader header, std::optional<std::string> api_key) {
  auto session = std::make_shared<Session<PlainWs>>(task, nullptr, task->strand);
  bool again = co_await run_with(session, target, std::move(header), std::move(api_key));
  co_return again;
}

}  // namespace printer::moonraker::session
