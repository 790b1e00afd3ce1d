#pragma once
// The fake Moonraker's WebSocket JSON-RPC endpoint: scripted answers, pushes and closes through
// one write queue. Included only by fake_moonraker_ws.cpp.
#include <deque>

#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/spawn.hpp"
#include "support/fake_moonraker_stream.hpp"

namespace support::fake_moonraker {

// Sends a script's messages, each at its time after `start`, in their order.
inline asio::awaitable<void> play_script(std::shared_ptr<WsHandle> handle,
                                         std::vector<FakeScriptStep> steps, json id,
                                         std::shared_ptr<const json> subscribe_id,
                                         std::chrono::steady_clock::time_point start) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (auto& step : steps) {
    timer.expires_at(start + step.at);
    co_await timer.async_wait(kTuple);
    if (step.reply) step.message["id"] = id;
    if (step.subscribe_reply) step.message["id"] = *subscribe_id;
    handle->send(step.message.dump());
  }
}

template <class WS>
asio::awaitable<void> run_ws(std::shared_ptr<Impl> self, WS& ws,
                             bhttp::request<bhttp::empty_body> request) {
  auto [aec] = co_await ws.async_accept(request, kTuple);
  if (aec) co_return;
  // Writes are queued so that pushes, replies and closes never overlap.
  struct Out {
    std::deque<std::optional<std::string>> queue;  // nullopt: close
    bool writing = false;
    bool dead = false;
  };
  auto out = std::make_shared<Out>();
  auto executor = ws.get_executor();
  auto writer = std::make_shared<std::function<void()>>();
  std::weak_ptr<std::function<void()>> weak_writer = writer;
  *writer = [&ws, out, weak_writer]() {
    if (out->writing || out->queue.empty() || out->dead) return;
    out->writing = true;
    auto item = std::move(out->queue.front());
    out->queue.pop_front();
    if (!item) {
      out->dead = true;
      ws.async_close(websocket::close_code::normal,
                     [out](beast::error_code) { out->writing = false; });
      return;
    }
    auto text = std::make_shared<std::string>(std::move(*item));
    ws.text(true);
    ws.async_write(asio::buffer(*text),
                   [out, text, weak_writer](beast::error_code ec, std::size_t) {
                     out->writing = false;
                     if (ec) {
                       out->dead = true;
                       return;
                     }
                     if (auto w = weak_writer.lock()) (*w)();
                   });
  };
  auto handle = std::make_shared<WsHandle>();
  handle->send = [executor, out, weak_writer](std::string text) {
    asio::post(executor, [out, weak_writer, text = std::move(text)]() mutable {
      out->queue.push_back(std::move(text));
      if (auto w = weak_writer.lock()) (*w)();
    });
  };
  handle->close = [executor, out, weak_writer]() {
    asio::post(executor, [out, weak_writer]() {
      out->queue.push_back(std::nullopt);
      if (auto w = weak_writer.lock()) (*w)();
    });
  };
  self->add_socket(handle);
  const bool withhold = self->withhold_pongs();
  beast::flat_buffer buffer;
  bool subscribed = false;
  auto subscribe_id = std::make_shared<json>();
  for (;;) {
    if (withhold && subscribed) {
      // No more reads: pings pile up unanswered. Stay until the peer goes away or a close.
      asio::steady_timer t(executor, std::chrono::milliseconds(20));
      co_await t.async_wait(kTuple);
      if (out->dead) break;
      beast::error_code ec;
      if (!beast::get_lowest_layer(ws).socket().is_open()) break;
      auto avail = beast::get_lowest_layer(ws).socket().available(ec);
      (void)avail;
      if (ec) break;
      continue;
    }
    auto [ec, n] = co_await ws.async_read(buffer, kTuple);
    if (ec) break;
    std::string text = beast::buffers_to_string(buffer.data());
    buffer.consume(buffer.size());
    const auto arrived = std::chrono::steady_clock::now();
    WsAnswer answer = self->answer_ws(text, subscribed);
    if (!answer.subscribe_id.is_null()) *subscribe_id = answer.subscribe_id;
    if (!answer.script.empty()) {
      base::spawn(co_await base::this_task_executor(),
                  play_script(handle, std::move(answer.script), std::move(answer.id), subscribe_id,
                              arrived),
                  asio::detached);
    } else if (answer.reply && answer.delay.count() == 0) {
      handle->send(answer.reply->dump());
    } else if (answer.reply) {
      auto timer = std::make_shared<asio::steady_timer>(executor, answer.delay);
      timer->async_wait([timer, handle, reply = answer.reply->dump()](beast::error_code) {
        handle->send(reply);
      });
    }
    // Seen by a waiting test only once its answer is queued: what the test pushes when it has
    // seen the message goes out after the answer, as a printer's own next message would.
    self->note_answered(std::move(answer.message));
  }
  self->remove_socket(handle);
  out->dead = true;
  // Let a pending write finish before the stream goes away.
  while (out->writing) {
    asio::steady_timer t(executor, std::chrono::milliseconds(5));
    co_await t.async_wait(kTuple);
  }
}

}  // namespace support::fake_moonraker
