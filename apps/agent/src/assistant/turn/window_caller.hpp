#pragma once
// One window call of a running tool, bound to its turn: the placing and settings flows ask the
// window through it, and tests answer in its place.
#include <functional>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "assistant/window.hpp"

namespace assistant::turn::execute {
struct ToolContext;
}

namespace assistant::turn {

using WindowCaller = std::function<boost::asio::awaitable<window::WindowCallResult>(
    window::WindowMethod, nlohmann::json)>;

// call_window with the turn's hub, time-outs, cancel signal and turn id.
WindowCaller window_caller(const execute::ToolContext& context);

}  // namespace assistant::turn
