#include "identity/loopback.hpp"

#include <array>
#include <map>
#include <mutex>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/encoding_opts.hpp>
#include <boost/url/pct_string_view.hpp>

#include "base/async.hpp"
#include "base/log.hpp"
#include "base/panic.hpp"
#include "base/spawn.hpp"
#include "platform/child_process.hpp"

namespace identity::loopback {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

const base::log::Logger kLog{"vantrel_revazi_agent::identity::loopback"};

struct PageText {
  std::string_view title;
  std::string_view message;
};

// [language][page]
constexpr std::array<std::array<PageText, 4>, 4> kTexts = {{
    {{
        {"Signed in to Vantrel Ruridu", "You can close this tab and return to the app."},
        {"Sign-in cancelled", "Nothing changed. Return to Vantrel Ruridu to try again."},
        {"Sign-in didn\u2019t finish",
         "Return to Vantrel Ruridu: it shows what went wrong and lets you try again."},
        {"Finishing sign-in", "Return to Vantrel Ruridu \u2014 sign-in finishes there."},
    }},
    {{
        {"Вы вошли в Vantrel Ruridu", "Вкладку можно закрыть и вернуться в приложение."},
        {"Вход отменён",
         "Ничего не изменилось. Вернитесь в Vantrel Ruridu, чтобы попробовать снова."},
        {"Вход не завершён",
         "Вернитесь в Vantrel Ruridu: там видно, что пошло не так, и можно попробовать снова."},
        {"Завершаем вход", "Вернитесь в Vantrel Ruridu \u2014 вход завершится там."},
    }},
    {{
        {"Zalogowano do Vantrel Ruridu", "Możesz zamknąć tę kartę i wrócić do aplikacji."},
        {"Logowanie anulowane",
         "Nic się nie zmieniło. Wróć do Vantrel Ruridu, aby spróbować ponownie."},
        {"Logowanie nie zostało dokończone",
         "Wróć do Vantrel Ruridu: zobaczysz tam, co poszło nie tak, i spróbujesz ponownie."},
        {"Kończymy logowanie", "Wróć do Vantrel Ruridu \u2014 logowanie zakończy się tam."},
    }},
    {{
        {"تم تسجيل الدخول إلى Vantrel Ruridu", "يمكنك إغلاق هذه العلامة والعودة إلى التطبيق."},
        {"أُلغي تسجيل الدخول", "لم يتغير شيء. عد إلى Vantrel Ruridu للمحاولة مجددًا."},
        {"لم يكتمل تسجيل الدخول", "عد إلى Vantrel Ruridu لترى ما الذي حدث وتحاول مجددًا."},
        {"جارٍ إكمال تسجيل الدخول", "عد إلى Vantrel Ruridu، فسيكتمل تسجيل الدخول هناك."},
    }},
}};

// The order must match both the first index of kTexts and the Language values, because
// page_language casts a position in this array straight to a Language.
constexpr std::array<std::string_view, 4> kCodes = {"en", "ru", "pl", "ar"};

// A key or value of the query, '+' as a space; nothing for a bad percent escape.
std::optional<std::string> form_decode(std::string_view s) {
  // Making the view checks the escapes, so text such as "%zz" or a trailing "%4" is refused here,
  // before anything is decoded.
  auto escaped = boost::urls::make_pct_string_view(s);
  if (!escaped) return std::nullopt;
  boost::urls::encoding_opts plus_as_space;
  plus_as_space.space_as_plus = true;
  return escaped->decode(plus_as_space);
}

// Each field tells absent from empty: "code=" stores an empty string, so a second "code" is still
// seen as a repeat.
struct CallbackQuery {
  std::optional<std::string> code, state, error, error_description;
};

// The four known parameters; a repeated one or a bad escape is refused with a reason.
std::expected<CallbackQuery, std::string> read_query(std::string_view query) {
  CallbackQuery q;
  while (!query.empty()) {
    const auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    // The npos case needs its own branch: npos + 1 wraps to 0, and the loop would read the same
    // text for ever.
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    // With no "=", eq is npos and the whole pair becomes the key, so a bare "code" is a key with
    // an empty value.
    auto key = form_decode(pair.substr(0, eq));
    auto value =
        form_decode(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    // Checked before the key is looked up, so a bad escape in an unknown parameter refuses the
    // query too.
    if (!key || !value) return std::unexpected("invalid percent-encoding in query");
    std::optional<std::string>* slot = nullptr;
    if (*key == "code")
      slot = &q.code;
    else if (*key == "state")
      slot = &q.state;
    else if (*key == "error")
      slot = &q.error;
    else if (*key == "error_description")
      slot = &q.error_description;
    // Unknown parameters are skipped and may repeat; only the four known ones must be single.
    if (slot == nullptr) continue;
    if (*slot) return std::unexpected("duplicate field `" + *key + "`");
    *slot = std::move(*value);
  }
  return q;
}

// Gathers the differing bits of every byte pair with no early exit, so the time taken does not
// tell how many leading bytes matched. Only a difference in length ends it early.
bool equal_constant_time(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char acc = 0;
  for (std::size_t i = 0; i < a.size(); ++i) acc |= static_cast<unsigned char>(a[i] ^ b[i]);
  return acc == 0;
}

}  // namespace

// Takes the first entry whose primary tag is supported; quality values are cut off, not weighed.
// For "de, pl-PL;q=0.5, ru", "de" matches nothing, "pl-PL" is cut to "pl" and gives Polish, and
// "ru" is not looked at.
Language page_language(std::optional<std::string_view> header) {
  if (!header) return Language::En;
  for (unsigned char c : *header) {
    // One byte outside tab and printable ASCII turns the whole header down, not just the entry
    // that holds it.
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return Language::En;
  }
  std::string_view rest = *header;
  while (true) {
    const auto comma = rest.find(',');
    std::string_view entry = rest.substr(0, comma);
    entry = entry.substr(0, entry.find(';'));
    while (!entry.empty() && (entry.front() == ' ' || entry.front() == '\t'))
      entry.remove_prefix(1);
    while (!entry.empty() && (entry.back() == ' ' || entry.back() == '\t')) entry.remove_suffix(1);
    std::string lower(entry.substr(0, entry.find('-')));
    for (auto& c : lower) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    for (std::size_t i = 0; i < kCodes.size(); ++i) {
      if (lower == kCodes[i]) return static_cast<Language>(i);
    }
    // The last entry must leave here: npos + 1 below would wrap to 0 and start the header over.
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  return Language::En;
}

// Joins fixed markup with texts from kTexts. Nothing from the request enters the page, which is
// why no HTML escaping is done; text taken from a query would need it. Both enum values index the
// tables unchecked, so each must stay below 4.
std::string render_page(Language language, ResultPage page) {
  const auto li = static_cast<std::size_t>(language);
  const PageText& t = kTexts[li][static_cast<std::size_t>(page)];
  const std::string_view dir = language == Language::Ar ? "rtl" : "ltr";
  std::string out;
  out.reserve(1024);
  out += "<!doctype html>\n<html lang=\"";
  out += kCodes[li];
  out += "\" dir=\"";
  out += dir;
  out += "\">\n<head>\n  <meta charset=\"utf-8\">\n  <title>";
  out += t.title;
  out += "</title>\n  <style>\n";
  out +=
      "    body { font-family: -apple-system, system-ui, sans-serif; background: #0b0d10; "
      "color: #e6e6e6;\n";
  out +=
      "           display: flex; align-items: center; justify-content: center; height: 100vh; "
      "margin: 0; }\n";
  out +=
      "    .card { padding: 32px 40px; border: 1px solid #2a2f36; border-radius: 12px; "
      "max-width: 420px; text-align: center; }\n";
  out += "    h1 { font-size: 18px; margin: 0 0 8px; }\n";
  out += "    p { color: #98a2b3; font-size: 14px; margin: 0; }\n";
  out += "  </style>\n</head>\n<body>\n  <div class=\"card\">\n    <h1>";
  out += t.title;
  out += "</h1>\n    <p>";
  out += t.message;
  out += "</p>\n  </div>\n</body>\n</html>";
  return out;
}

// Holds the flow's ends of the two channels, while Shared holds the server's ends. The coroutines
// keep Shared alive through their own shared_ptr and so may outlive this object.
struct Listener::Impl {
  asio::io_context& io;
  std::chrono::milliseconds page_wait;
  std::string redirect_uri;
  std::uint16_t port = 0;

  struct Shared {
    // The acceptor is only touched on its strand: accepting and closing never overlap. The
    // listener's tasks run there too.
    explicit Shared(asio::io_context& io) : strand(asio::make_strand(io)), acceptor(strand) {}
    // Must stay declared before the acceptor, which is constructed from it: members are
    // initialised in declaration order.
    asio::strand<asio::io_context::executor_type> strand;
    tcp::acceptor acceptor;
    std::mutex mutex;
    // Taken by the first callback with the right state, so at most one outcome reaches the flow.
    std::optional<base::async::OneShot<CallbackOutcome>::Sender> callback_slot;
    std::optional<base::async::OneShot<ResultPage>::Receiver> page_slot;
    // Empty until expect_state() is called. The handler refuses every callback while it is empty;
    // otherwise a bare "state=" would compare equal to it.
    std::string expected_state;
    // Set by stop() or when the accept loop ends, and read under the mutex.
    bool stopped = false;
  };
  std::shared_ptr<Shared> shared;
  base::async::OneShot<CallbackOutcome>::Receiver callback_rx;
  base::async::OneShot<ResultPage>::Sender page_tx;

  explicit Impl(asio::io_context& ctx) : io(ctx) {}
};

namespace {

using Shared = Listener::Impl::Shared;

bhttp::response<bhttp::string_body> plain(bhttp::status status, std::string body,
                                          unsigned version) {
  bhttp::response<bhttp::string_body> res{status, version};
  res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  res.set(bhttp::field::cache_control, "no-store");
  res.keep_alive(false);
  res.body() = std::move(body);
  // Has to follow the body, since it works out Content-Length from it.
  res.prepare_payload();
  return res;
}

// Races the page against a timer, and the loser is cancelled. A timeout gives Finishing, as the
// sign-in may still succeed in the app; a channel that ends without a page gives Failed.
asio::awaitable<ResultPage> wait_page(base::async::OneShot<ResultPage>::Receiver rx,
                                      std::chrono::milliseconds wait) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(wait);
  auto waited = co_await (rx.receive() || timer.async_wait(asio::use_awaitable));
  if (waited.index() == 1) co_return ResultPage::Finishing;
  auto page = std::get<0>(std::move(waited));
  co_return page.value_or(ResultPage::Failed);
}

// The request is taken by reference across suspensions, so the caller must keep it alive until
// this completes; session() holds it in its own frame. The path is checked before the method: a
// POST to /callback gets 405, while a POST elsewhere gets 404.
asio::awaitable<bhttp::response<bhttp::string_body>> handle(
    std::shared_ptr<Shared> shared, std::chrono::milliseconds page_wait,
    const bhttp::request<bhttp::string_body>& req) {
  const std::string_view target(req.target().data(), req.target().size());
  const auto qpos = target.find('?');
  const std::string_view path = target.substr(0, qpos);
  if (path != "/callback") co_return plain(bhttp::status::not_found, "not found", req.version());
  if (req.method() != bhttp::verb::get) {
    auto res = plain(bhttp::status::method_not_allowed, "method not allowed", req.version());
    res.set(bhttp::field::allow, "GET");
    co_return res;
  }
  auto query =
      read_query(qpos == std::string_view::npos ? std::string_view{} : target.substr(qpos + 1));
  if (!query) {
    co_return plain(bhttp::status::bad_request, "invalid query: " + query.error(), req.version());
  }
  std::optional<std::string_view> accept;
  if (auto it = req.find(bhttp::field::accept_language); it != req.end()) {
    accept = std::string_view(it->value().data(), it->value().size());
  }
  const Language lang = page_language(accept);
  // Failure pages also go out with status 200; only the text tells the user how the sign-in went.
  auto page_reply = [&](ResultPage page) {
    bhttp::response<bhttp::string_body> res{bhttp::status::ok, req.version()};
    res.set(bhttp::field::content_type, "text/html; charset=utf-8");
    res.set(bhttp::field::cache_control, "no-store");
    res.keep_alive(false);
    res.body() = render_page(lang, page);
    res.prepare_payload();
    return res;
  };

  std::optional<base::async::OneShot<CallbackOutcome>::Sender> sender;
  {
    std::lock_guard lock(shared->mutex);
    // A callback that does not carry this attempt's state is not the provider answering us
    // (a forged or stale link): it takes no slot, and the attempt keeps waiting.
    if (!query->state || !equal_constant_time(*query->state, shared->expected_state) ||
        shared->expected_state.empty()) {
      kLog.warn("identity: CSRF state mismatch — discarding callback");
      co_return page_reply(ResultPage::Failed);
    }
    if (shared->callback_slot) {
      sender = std::move(shared->callback_slot);
      // Moving out of an optional leaves it engaged around a moved-from sender. Without the reset,
      // a second callback would find the slot still filled and take that empty sender.
      shared->callback_slot.reset();
    }
  }
  // The state was right but the slot is gone: the tab was reloaded, or the accept loop has already
  // ended.
  if (!sender) co_return page_reply(ResultPage::Failed);

  CallbackOutcome outcome;
  ResultPage failure_page = ResultPage::Failed;
  // An error wins over a code when both are present. For example,
  // "error=access_denied&error_description=No" gives a Denied error with the detail
  // "access_denied: No" and the Declined page.
  if (query->error) {
    std::string message = *query->error;
    if (query->error_description) message += ": " + *query->error_description;
    if (*query->error == "access_denied") {
      outcome = std::unexpected(IdentityError::denied(std::move(message)));
      failure_page = ResultPage::Declined;
    } else {
      outcome = std::unexpected(IdentityError::authorization(std::move(message)));
    }
  } else if (query->code) {
    outcome = CallbackCode{*query->code, *query->state};
  } else {
    // Only the code can be missing by now, since the state was matched above.
    outcome = std::unexpected(IdentityError::authorization("callback missing 'code' or 'state'"));
  }
  const bool success = outcome.has_value();
  // Sent before waiting for a page: the flow needs the outcome to decide which page to answer
  // with. The mutex is not held here, so whatever the send wakes can take it.
  sender->send(std::move(outcome));
  if (!success) co_return page_reply(failure_page);

  std::optional<base::async::OneShot<ResultPage>::Receiver> page_rx;
  {
    std::lock_guard lock(shared->mutex);
    if (shared->page_slot) {
      page_rx = std::move(shared->page_slot);
      shared->page_slot.reset();
    }
  }
  if (!page_rx) co_return page_reply(ResultPage::Failed);
  // No lock is held across this suspension, which can last as long as page_wait; a held mutex
  // would block other callbacks and stop().
  const ResultPage page = co_await wait_page(std::move(*page_rx), page_wait);
  co_return page_reply(page);
}

asio::awaitable<void> session(std::shared_ptr<Shared> shared, std::chrono::milliseconds page_wait,
                              tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  bhttp::request_parser<bhttp::string_body> parser;
  // The two limits cap what one connection can make the agent buffer at 16 KiB of header and 16
  // KiB of body.
  parser.header_limit(16 * 1024);
  parser.body_limit(16 * 1024);
  stream.expires_after(std::chrono::seconds(30));
  boost::system::error_code ec;
  co_await bhttp::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
  // A timeout, a broken connection or a malformed request ends the session without a reply.
  if (ec) co_return;
  auto req = parser.release();
  bhttp::response<bhttp::string_body> res;
  // The catch block only builds the reply, because co_await is not allowed inside a handler; the
  // write below serves both cases.
  try {
    res = co_await handle(shared, page_wait, req);
  } catch (const std::exception&) {
    res = plain(bhttp::status::internal_server_error, "internal error", req.version());
  }
  // A fresh deadline for the write: the first one has been running since the read, and waiting for
  // the page may have used it up.
  stream.expires_after(std::chrono::seconds(30));
  co_await bhttp::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
  stream.socket().shutdown(tcp::socket::shutdown_both, ec);
}

// Leaves the page slot alone, because a session that has already taken the callback may still be
// about to claim it.
void release_slots(Shared& shared) {
  std::optional<base::async::OneShot<CallbackOutcome>::Sender> cb;
  {
    std::lock_guard lock(shared.mutex);
    shared.stopped = true;
    cb = std::move(shared.callback_slot);
    shared.callback_slot.reset();
  }
  // Released outside the lock: the flow sees the channel closed.
}

// Each connection gets its own session, so a tab held open while it waits for its page does not
// keep others from being accepted.
asio::awaitable<void> accept_loop(std::shared_ptr<Shared> shared,
                                  std::chrono::milliseconds page_wait) {
  boost::system::error_code ec;
  while (true) {
    tcp::socket socket =
        co_await shared->acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    // Any accept error ends the loop for good; the callback slot is then released below, so the
    // flow is not left waiting for a server that no longer listens.
    if (ec) break;
    platform::keep_from_children(socket.native_handle());
    base::spawn(shared->strand, session(shared, page_wait, std::move(socket)),
                base::panic::detached("sign-in callback"));
  }
  bool stopped;
  {
    std::lock_guard lock(shared->mutex);
    stopped = shared->stopped;
  }
  // Closing the acceptor ends a pending accept with operation_aborted. The flag covers a loop that
  // was not waiting at that moment and gets another error from its next accept.
  if (!stopped && ec != asio::error::operation_aborted) {
    kLog.warn("loopback server exited with error", {{"error", ec.message()}});
  }
  release_slots(*shared);
}

}  // namespace

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Releasing the page first lets a session still waiting for one answer with Failed. Sessions
// already running then finish on their own hold of Shared.
Listener::~Listener() {
  release_page();
  stop();
}

std::expected<std::unique_ptr<Listener>, IdentityError> Listener::start(
    asio::io_context& io, std::chrono::milliseconds page_wait) {
  auto impl = std::make_unique<Impl>(io);
  impl->page_wait = page_wait;
  impl->shared = std::make_shared<Shared>(io);
  auto& acc = impl->shared->acceptor;
  boost::system::error_code ec;
  // Port 0 asks the system for any free port.
  const tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), 0);
  acc.open(ep.protocol(), ec);
  if (!ec) platform::keep_from_children(acc.native_handle());
  // Each step runs only if those before it succeeded, so ec keeps the first failure; open and
  // listen errors are reported under "bind:" as well.
  if (!ec) acc.bind(ep, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(IdentityError::loopback("bind: " + ec.message()));
  const auto local = acc.local_endpoint(ec);
  if (ec) return std::unexpected(IdentityError::loopback("local_addr: " + ec.message()));
  impl->port = local.port();
  impl->redirect_uri = "http://127.0.0.1:" + std::to_string(impl->port) + "/callback";

  auto [cb_tx, cb_rx] = base::async::OneShot<CallbackOutcome>::make(io.get_executor());
  auto [page_tx, page_rx] = base::async::OneShot<ResultPage>::make(io.get_executor());
  // Both slots are filled before the accept loop is spawned, so the first connection cannot find
  // them empty.
  impl->shared->callback_slot.emplace(std::move(cb_tx));
  impl->shared->page_slot.emplace(std::move(page_rx));
  impl->callback_rx = std::move(cb_rx);
  impl->page_tx = std::move(page_tx);
  base::spawn(impl->shared->strand, accept_loop(impl->shared, page_wait),
              base::panic::detached("sign-in listener"));
  return std::unique_ptr<Listener>(new Listener(std::move(impl)));
}

const std::string& Listener::redirect_uri() const { return impl_->redirect_uri; }
std::uint16_t Listener::port() const { return impl_->port; }

// Call it before sending the browser to the provider. The lock is needed because a session may be
// comparing the state at the same moment.
void Listener::expect_state(std::string state) {
  std::lock_guard lock(impl_->shared->mutex);
  impl_->shared->expected_state = std::move(state);
}

// An empty result means the channel closed with no callback, as when the listener is stopped. The
// receiver lives in this object, so the listener must outlive the await.
asio::awaitable<std::optional<CallbackOutcome>> Listener::callback() {
  {
    auto result = co_await impl_->callback_rx.receive();
    co_return result;
  }
}

// Answers the tab that handle() holds open. Once page_wait has passed, that tab has already been
// given the Finishing page.
void Listener::send_page(ResultPage page) { impl_->page_tx.send(page); }
void Listener::release_page() { impl_->page_tx.release(); }

void Listener::stop() {
  // The posted close keeps its own reference, so the acceptor still exists when it runs, even if
  // the listener is destroyed first.
  auto shared = impl_->shared;
  {
    std::lock_guard lock(shared->mutex);
    // Makes a second call harmless, such as the destructor's after an explicit stop.
    if (shared->stopped) return;
    shared->stopped = true;
  }
  // The acceptor belongs to the io context's threads: close it there.
  asio::post(shared->acceptor.get_executor(), [shared] {
    boost::system::error_code ec;
    shared->acceptor.close(ec);
  });
}

}  // namespace identity::loopback
