/*
 * Talks to one printer over HTTP through a `MoonrakerAdapter`: reads its tool heads and motion
 * limits, writes a hotend, and puts both reads together into a cached passport. `read_passport`
 * runs the two reads side by side; failed limits fail the passport, while failed heads merely
 * lower its `hotend_fields`. The cache mutex is held for the lookup and again for the store, never
 * across a `co_await`. The two read functions throw on failure, while `write_hotend` hands back a
 * `HotendWriteError` whose kind tells the cases apart.
 */
#include "printer/toolheads.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/error.hpp"
#include "base/log.hpp"
#include "http/error_body.hpp"
#include "printer/filament_systems/filament_systems.hpp"
#include "printer/http_send.hpp"
#include "record/datetime.hpp"
#include "record/json.hpp"
#include "record/record.hpp"

namespace printer {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using filament_systems::detail::member;
using nlohmann::json;
// Hands the wait's error code back as a value, so a cancelled timer does not throw inside the `||`
// below.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

const base::log::Logger kLog{"vantrel_revazi_agent::printer::controller"};

// Whole seconds: two passports read within the same second carry the same `read_at`.
std::string utc_now_rfc3339() {
  return record::DateTime::now().to_rfc3339(record::DateTime::Fraction::None);
}

// The outcomes are kept apart because `read_passport` treats them differently: None is a service
// without a usable report, Skipped was not asked, Failed leaves the question open. `toolheads` is
// set just with Toolheads, `error` just with Failed.
struct ToolheadsRead {
  enum Kind { Toolheads, None, Skipped, Failed } kind = None;
  std::optional<PrinterToolheads> toolheads;
  std::string error;
};

// Failures come back as a value, not a throw, because the heads are optional and a throw would
// make `&&` in `read_passport` cancel the motion read. The adapter is taken by value so that the
// suspended coroutine owns its copy.
asio::awaitable<ToolheadsRead> passport_toolheads(moonraker::MoonrakerAdapter adapter,
                                                  bool own_printer) {
  ToolheadsRead out;
  if (!own_printer) {
    out.kind = ToolheadsRead::Skipped;
    co_return out;
  }
  // Nominally 8 seconds, shorter than the 10 that `read_toolheads` passes to its request, so a
  // silent service holds up the passport no longer than this.
  asio::steady_timer limit(co_await asio::this_coro::executor,
                           adapter.env().clock->real(std::chrono::seconds(8)));
  // The captured adapter lives in the lambda object, not in the coroutine, so `read` must stay a
  // named local until the `co_await` is over. Errors are caught inside because `||` waits for a
  // success: a throw after a refused connection would leave it waiting for the timer's full 8
  // seconds.
  auto read = [adapter]() -> asio::awaitable<ToolheadsRead> {
    ToolheadsRead r;
    try {
      r.toolheads = co_await read_toolheads(adapter);
      r.kind = r.toolheads ? ToolheadsRead::Toolheads : ToolheadsRead::None;
    } catch (const std::exception& e) {
      r.kind = ToolheadsRead::Failed;
      r.error = base::chain_text(e);
    }
    co_return r;
  };
  // Whichever side finishes first cancels the other; index 1 means the timer did.
  auto got = co_await (read() || limit.async_wait(kTuple));
  if (got.index() == 1) {
    out.kind = ToolheadsRead::Failed;
    out.error = "Quillfen не ответил о головах";
    co_return out;
  }
  co_return std::get<0>(std::move(got));
}

// Exactly one of the two is set once `motion` returns, so testing `failure` is enough before using
// `status`.
struct MotionRead {
  std::optional<json> status;
  std::exception_ptr failure;
};

// Keeps the original exception for `read_passport` to rethrow after both reads have ended. A
// failed motion read therefore does not cut the heads read short.
asio::awaitable<MotionRead> motion(moonraker::MoonrakerAdapter adapter) {
  MotionRead out;
  try {
    out.status = co_await read_motion_limits(adapter);
  } catch (...) {
    out.failure = std::current_exception();
  }
  co_return out;
}

}  // namespace

// None and a throw are not interchangeable: `read_passport` turns none into CoreOutdated and
// caches it, a throw into Unreadable, which is asked again next time. The adapter is a reference
// and must outlive the coroutine.
asio::awaitable<std::optional<PrinterToolheads>> read_toolheads(
    const moonraker::MoonrakerAdapter& adapter) {
  auto [url, request] =
      co_await adapter.http_request(std::chrono::seconds(10), "GET", "/quillfen/toolheads");
  auto response = co_await send_http(adapter.env(), std::move(request));
  if (!response) {
    throw base::Error("toolheads from " + url,
                      std::make_exception_ptr(base::Error(response.error().message)));
  }
  if (response->status == 404) co_return std::nullopt;
  if (response->status >= 200 && response->status <= 299) {
    // A missing or unreadable type is let through and the body decides. A readable one without
    // "json", such as text/html from a web page answering 200, means no service.
    if (auto type = response->header("Content-Type");
        type && readable_header(*type) && type->find("json") == std::string_view::npos) {
      co_return std::nullopt;
    }
    auto parsed = record::parse(response->body);
    if (!parsed) co_return std::nullopt;
    // JSON of the wrong shape throws here, unlike a body that is not JSON at all.
    co_return toolheads_from_value(*parsed);
  }
  throw base::Error("toolheads: " + std::to_string(response->status) + " " +
                    first_chars(response->body, 200));
}

// One request brings both the live toolhead values and the configured settings, which
// `passport_from` weighs against each other.
asio::awaitable<json> read_motion_limits(const moonraker::MoonrakerAdapter& adapter) {
  auto [url, request] = co_await adapter.http_request(
      std::chrono::seconds(8), "GET",
      "/printer/objects/query?toolhead=max_velocity,max_accel,square_corner_velocity&configfile="
      "settings");
  auto response = co_await send_http(adapter.env(), std::move(request));
  if (!response) {
    throw base::Error("нет связи с " + url,
                      std::make_exception_ptr(base::Error(response.error().message)));
  }
  const int status = response->status;
  if (status >= 200 && status <= 299) {
    auto parsed = record::parse(response->body);
    if (!parsed) {
      throw base::Error("ответ " + url + " — не JSON",
                        std::make_exception_ptr(base::Error(parsed.error().text())));
    }
    const json* s = member(member(&*parsed, "result"), "status");
    // When no `status` is found the result is a null value, not an error, and the passport is
    // built with its limits missing.
    co_return s ? *s : json();
  }
  if (status == 401 || status == 403) {
    throw base::Error("принтер не пустил (" + http::status_text(status) +
                      ") — нужен вход с правами на чтение");
  }
  throw base::Error("принтер ответил " + http::status_text(status));
}

asio::awaitable<PrinterPassport> read_passport(controller::Controller& controller,
                                               std::string printer_id, std::string base_url,
                                               PrinterAuth auth, bool own_printer, bool refresh) {
  auto& cache = controller.passports();
  std::uint64_t generation = 0;
  {
    // The block ends the lock before the first `co_await`: a coroutine may resume on another
    // thread, and a `std::mutex` must be unlocked by the thread that locked it. A hit is copied
    // out while the lock is still held.
    std::lock_guard lock(cache.mutex);
    if (!refresh) {
      if (auto it = cache.entries.find(printer_id); it != cache.entries.end()) co_return it->second;
    }
    // Taken before the printer is asked, even on a refresh, and given to `store_if_current` below,
    // so the result is tied to the state in which the read began.
    generation = cache.generation(printer_id);
  }
  auto adapter = moonraker::MoonrakerAdapter::create_with_auth(printer_id, base_url,
                                                               std::move(auth), controller.env());
  // Both reads start together, so the wait is that of the slower one, not the sum.
  auto [motion_read, heads] =
      co_await (motion(adapter) && passport_toolheads(adapter, own_printer));
  // Must come before `*motion_read.status`, which is empty when the read failed.
  if (motion_read.failure) std::rethrow_exception(motion_read.failure);

  // The starting value is what the Failed case ends with; that case just logs.
  HotendFields fields = HotendFields::Unreadable;
  switch (heads.kind) {
    case ToolheadsRead::Toolheads:
      fields = heads.toolheads->hotend_names_reported ? HotendFields::Editable
                                                      : HotendFields::CoreOutdated;
      break;
    case ToolheadsRead::None: fields = HotendFields::CoreOutdated; break;
    case ToolheadsRead::Skipped: fields = HotendFields::NotQuillfen; break;
    case ToolheadsRead::Failed:
      kLog.warn("passport: Quillfen не ответил о головах",
                {{"printer", printer_id}, {"error", heads.error}});
      break;
  }
  auto passport =
      passport_from(printer_id, utc_now_rfc3339(), *motion_read.status, heads.toolheads, fields);
  // An unreadable answer is not remembered: the next call asks the printer again.
  if (fields != HotendFields::Unreadable) {
    std::lock_guard lock(cache.mutex);
    cache.store_if_current(printer_id, generation, passport);
  }
  co_return passport;
}

namespace {

// Both keys are always sent, with null for an absent value: "HF" without a flow gives a null
// `max_flow_mm3_s`, not a missing key.
json hotend_body(const std::optional<std::string>& name, const std::optional<double>& flow) {
  return json{{"name", name ? json(*name) : json()},
              {"max_flow_mm3_s", flow ? json(*flow) : json()}};
}

}  // namespace

asio::awaitable<std::expected<PrinterToolheads, HotendWriteError>> write_hotend(
    const moonraker::MoonrakerAdapter& adapter, std::string key, std::optional<std::string> name,
    std::optional<double> max_flow_mm3_s) {
  std::string url;
  http::Request request;
  // Preparing the request can throw; the catch turns that into kind Other, so callers meet it as a
  // returned error. `url` and `request` are declared outside because the later steps need them.
  try {
    auto prepared = co_await adapter.http_request(std::chrono::seconds(8), "PUT",
                                                  "/quillfen/toolheads/tools/" + key + "/hotend");
    url = std::move(prepared.first);
    request = std::move(prepared.second);
  } catch (const std::exception& e) {
    co_return std::unexpected(HotendWriteError{HotendWriteKind::Other, base::chain_text(e)});
  }
  request.headers.push_back(http::Header{"Content-Type", "application/json"});
  request.body = record::to_compact(hotend_body(name, max_flow_mm3_s));
  auto response = co_await send_http(adapter.env(), std::move(request));
  if (!response) {
    co_return std::unexpected(HotendWriteError{
        HotendWriteKind::Other, "tool hotend to " + url + ": " + response.error().message});
  }
  const int status = response->status;
  if (status >= 200 && status <= 299) {
    auto parsed = record::parse(response->body);
    if (!parsed) {
      co_return std::unexpected(
          HotendWriteError{HotendWriteKind::Other,
                           "tool hotend from " + url + ": not JSON: " + parsed.error().text()});
    }
    // An error from here does not mean the write was refused: the status was already 2xx, and just
    // the answer could not be read.
    try {
      co_return toolheads_from_value(*parsed);
    } catch (const std::exception& e) {
      co_return std::unexpected(HotendWriteError{HotendWriteKind::Other, base::chain_text(e)});
    }
  }
  if (status == 403) {
    co_return std::unexpected(HotendWriteError{
        HotendWriteKind::Forbidden, "вписать хотэнд может только администратор принтера"});
  }
  if (status == 401) {
    co_return std::unexpected(
        HotendWriteError{HotendWriteKind::LoginRejected,
                         "принтер не принял вход — войдите в учётную запись заново"});
  }
  // The error field separates two kinds of 404. Without it the route itself is taken as unknown
  // and the user is told to update; with {"error":"no such head"} the service has spoken, and the
  // result is Refused with its text.
  auto error_text = http::json_error_field(response->body);
  if ((status == 404 || status == 405) && !error_text) {
    co_return std::unexpected(
        HotendWriteError{HotendWriteKind::HotendUnknown,
                         "Quillfen на принтере ещё не знает хотэнд головы — обновите Quillfen"});
  }
  co_return std::unexpected(HotendWriteError{
      HotendWriteKind::Refused,
      "Quillfen отказал: " + (error_text ? *error_text : first_chars(response->body, 200))});
}

}  // namespace printer
