/*
 * Each connection is one coroutine that loops over keep-alive requests. A header is read first; an
 * upgrade then leaves the loop for good through run_ws, while other requests have their body
 * drained through one reused buffer into a record. That record goes to answer_http, whose route
 * shapes the reply. The flat_buffer outlives each parser because Beast may read past the end of a
 * message, and the next parse has to start with those bytes.
 */
#pragma once
// The fake Moonraker's connection handler over one stream type: HTTP requests (bodies read in
// pieces, optionally throttled), handing upgrades to the WebSocket endpoint. Beast lives here, in
// fake_moonraker_ws.hpp and in the translation units that instantiate them.
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "support/fake_moonraker_impl.hpp"

namespace support::fake_moonraker {

namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
using Impl = FakeMoonraker::Impl;

// The WebSocket endpoint after the upgrade request was read (fake_moonraker_ws.hpp), instantiated
// in a translation unit of its own (fake_moonraker_ws.cpp).
template <class WS>
asio::awaitable<void> run_ws(std::shared_ptr<Impl> self, WS& ws,
                             bhttp::request<bhttp::empty_body> request);

template <class Stream>
asio::awaitable<void> serve_stream(std::shared_ptr<Impl> self, Stream& stream) {
  beast::flat_buffer buffer;
  std::vector<char> piece(64 * 1024);
  for (;;) {
    bhttp::request_parser<bhttp::buffer_body> parser;
    // Beast caps request bodies at 1 MB by default; without this a larger upload would fail with a
    // body_limit error.
    parser.body_limit(boost::none);
    auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, parser, kTuple);
    if (ec) co_return;
    std::map<std::string, std::string> headers;
    for (const auto& field : parser.get()) {
      // Names are lowercased for lookup; when a field is repeated, the last value stays.
      headers[lower(std::string(field.name_string()))] = std::string(field.value());
    }
    if (websocket::is_upgrade(parser.get())) {
      // Zero lets the upgrade go ahead; a nonzero value is the HTTP status to refuse it with.
      int refuse = self->note_upgrade(headers);
      if (refuse != 0) {
        bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(refuse), 11};
        res.set(bhttp::field::content_type, "text/plain");
        res.body() = "refused";
        res.keep_alive(false);
        res.prepare_payload();
        co_await bhttp::async_write(stream, res, kTuple);
        co_return;
      }
      // The upgrade request is already off the wire, so it is handed on for the WebSocket accept
      // instead of being read again.
      bhttp::request<bhttp::empty_body> upgrade{std::move(parser.get().base())};
      websocket::stream<Stream&> ws(stream);
      co_await run_ws(self, ws, std::move(upgrade));
      co_return;
    }
    FakeHttpRequest record;
    record.method = std::string(parser.get().method_string());
    record.target = std::string(parser.get().target());
    record.headers = std::move(headers);
    const bool keep = self->options.keep_bodies;
    const std::uint64_t rate = self->body_rate();
    const auto started = std::chrono::steady_clock::now();
    while (!parser.is_done()) {
      // buffer_body has no storage of its own, so data and size must be set again before each
      // read.
      parser.get().body().data = piece.data();
      parser.get().body().size = piece.size();
      auto [rec, rn] = co_await bhttp::async_read(stream, buffer, parser, kTuple);
      // need_buffer only says that the piece is full with more body to come, so it is not a
      // failure.
      if (rec == bhttp::error::need_buffer) rec = {};
      // After the read, size holds the unused room: 64536 left of 65536 means 1000 bytes arrived.
      const std::size_t got = piece.size() - parser.get().body().size;
      record.body_size += got;
      if (keep) record.body.append(piece.data(), got);
      if (rec) {
        // The peer went away mid-body: keep what came, marked cut.
        record.complete = false;
        self->answer_http(std::move(record));
        co_return;
      }
      // The total equals this piece only at the first bytes of a body, so the hold is asked for at
      // most once per request.
      if (got > 0 && record.body_size == got && self->hold_this_upload()) {
        asio::steady_timer never(self->io, asio::steady_timer::time_point::max());
        co_await never.async_wait(kTuple);
        co_return;
      }
      if (rate > 0) {
        // Pacing counts from the start of the body, so time spent reading is not added on top: at
        // a rate of 65536, 131072 bytes are due 2 seconds after the start.
        auto due = started + std::chrono::microseconds(record.body_size * 1000000 / rate);
        asio::steady_timer t(self->io, due);
        co_await t.async_wait(kTuple);
      }
    }
    const auto method = parser.get().method();
    const auto version = parser.get().version();
    const bool keep_alive = parser.get().keep_alive();
    FakeRoute route = self->answer_http(std::move(record));
    if (route.delay.count() > 0) {
      asio::steady_timer t(self->io, route.delay);
      co_await t.async_wait(kTuple);
    }
    bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(route.status), version};
    if (!route.content_type.empty()) res.set(bhttp::field::content_type, route.content_type);
    res.keep_alive(keep_alive);
    if (method != bhttp::verb::head) res.body() = route.body;
    res.prepare_payload();
    if (method == bhttp::verb::head) {
      // A HEAD reply has no body, so prepare_payload saw zero bytes; the length a GET would report
      // is put in here, and only the header is written.
      res.content_length(route.body.size());
      bhttp::response_serializer<bhttp::string_body> sr(res);
      sr.split(true);
      auto [wec, wn] = co_await bhttp::async_write_header(stream, sr, kTuple);
      if (wec) co_return;
    } else {
      auto [wec, wn] = co_await bhttp::async_write(stream, res, kTuple);
      if (wec) co_return;
    }
    if (!keep_alive) co_return;
  }
}

}  // namespace support::fake_moonraker
