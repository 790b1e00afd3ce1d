/*
 * Signs the user in through the browser, keeps the resulting token set in the keystore and hands
 * out access tokens, refreshing them shortly before they expire. A sign-in runs as a task that
 * races a time limit and a cancel signal, then reports its end as an event. A refresh runs as its
 * own task under an async lock, and its result is merged with whatever is stored by then. The
 * public methods and both tasks share one Impl through shared_ptr, so it outlives the service
 * while a task runs. Where mutexes nest, store_mutex is taken before user_mutex or config_mutex,
 * user_mutex before sign_in_mutex, and sign_in_mutex before config_mutex.
 */
#include "identity/service.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "base/panic.hpp"
#include "base/spawn.hpp"
#include "core/keystore.hpp"
#include "endpoint/build_info.hpp"
#include "http/client.hpp"
#include "identity/loopback.hpp"
#include "identity/oidc.hpp"
#include "identity/tokens.hpp"
#include "platform/browser.hpp"

namespace identity {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using core::IdentityEventKind;
using core::IdentityStatus;

const base::log::Logger kServiceLog{"vantrel_revazi_agent::identity::service"};

// The sign-in under way. Its times are wall-clock milliseconds for display; what really ends the
// attempt is the steady timer in attempt_task.
struct Pending {
  std::optional<std::string> authorize_url;
  std::uint64_t started_at_ms = 0;
  std::uint64_t expires_at_ms = 0;
  // Tells this attempt from a later one, so a task that finishes late cannot touch its successor's
  // entry.
  std::uint64_t attempt = 0;
  std::shared_ptr<base::async::OneShot<bool>::Sender> cancel;

  // Leaves out the attempt number and the cancel sender, which stay inside the service.
  core::SigningIn view() const { return {started_at_ms, expires_at_ms, authorize_url}; }
};

using Outcome = std::expected<core::IdentityUser, IdentityError>;
using TokenOutcome = std::expected<std::string, IdentityError>;

}  // namespace

struct IdentityService::Impl {
  Impl(IdentityConfig c, std::shared_ptr<const keystore::Keystore> k, asio::io_context& ctx,
       asio::thread_pool* pool)
      : config(std::move(c)),
        keystore(std::move(k)),
        io(ctx),
        blocking(pool),
        http(std::make_shared<http::Client>(ctx)),
        user_agent(endpoint::user_agent("VantrelRevaziAgent")),
        provider_fill(ctx.get_executor()),
        refresh_lock(ctx.get_executor()) {}

  // A stop is the last chance to keep a session whose refreshed set never reached the disk.
  ~Impl() {
    // Runs once the service and every task holding the Impl have let go, so no refresh can still
    // be about to set the unsaved tokens.
    std::lock_guard store(store_mutex);
    if (!unsaved) return;
    if (auto saved = save_tokens(*keystore, *unsaved); !saved) {
      kServiceLog.warn(
          "identity: the refreshed tokens held in memory could not be stored before the stop",
          {{"error", saved.error().text()}});
      return;
    }
    kServiceLog.info("identity: stored the refreshed tokens held in memory");
  }

  // Not changed after construction, so it is read without a lock, even through the reference that
  // config() returns.
  IdentityConfig config;
  std::shared_ptr<const keystore::Keystore> keystore;
  asio::io_context& io;
  // May be null; the browser opener then runs on the thread of the sign-in itself.
  asio::thread_pool* blocking;
  std::shared_ptr<http::Client> http;
  std::string user_agent;

  std::mutex provider_mutex;
  // Empty until the first successful discovery, then kept for the life of the service. Guarded by
  // provider_mutex, which is not held across a wait; provider_fill is the lock for that.
  std::shared_ptr<const Provider> provider;
  base::async::AsyncLock provider_fill;

  std::mutex user_mutex;
  // A cache of who is signed in: while it is set, status() answers without touching the keystore.
  // Every path that ends the session must therefore reset it or know it to be empty.
  std::optional<core::IdentityUser> user;

  // Held for a whole refresh, network call included, so that one refresh token is not presented by
  // two refreshes at once.
  base::async::AsyncLock refresh_lock;
  // Held around every write of the stored set and the reads that decide one.
  std::mutex store_mutex;
  // A refreshed set the keystore refused (a full disk, for one). The provider retired the refresh
  // token of the stored set when it issued this one, so this set is the session until it is
  // stored; every read of the session tries to store it again first. Under store_mutex.
  std::optional<Tokens> unsaved;

  std::mutex sign_in_mutex;
  // Set means a sign-in is running, and begin_sign_in then starts no second one.
  std::optional<Pending> pending;
  std::atomic<std::uint64_t> attempts{0};

  std::mutex config_mutex;  // opener, clock, events, page wait
  BrowserOpener opener = [](const std::string& url) { return platform::open_browser(url); };
  std::shared_ptr<const base::Clock> wall_clock = base::system_clock();
  std::optional<base::Broadcast<core::IdentityEvent>> events;
  // Called after a SignedOut event has been sent, and for no other kind.
  std::function<void()> session_end;
  std::chrono::milliseconds page_wait{std::chrono::seconds(20)};

  // Takes config_mutex, so it must not be called with that mutex held; holding store_mutex or
  // sign_in_mutex is fine.
  record::DateTime clock() {
    std::shared_ptr<const base::Clock> c;
    {
      std::lock_guard lock(config_mutex);
      c = wall_clock;
    }
    return record::DateTime::from_time_point(c->wall_now());
  }

  std::optional<core::SigningIn> pending_view() {
    std::lock_guard lock(sign_in_mutex);
    if (!pending) return std::nullopt;
    return pending->view();
  }

  // Copies the channel and the hook under the lock and calls them after releasing it, so a
  // receiver may use the setters that take config_mutex. The kind is looked at before the event is
  // moved away.
  void send_event(core::IdentityEvent event) {
    std::optional<base::Broadcast<core::IdentityEvent>> tx;
    std::function<void()> ended;
    {
      std::lock_guard lock(config_mutex);
      tx = events;
      if (event.kind == IdentityEventKind::SignedOut) ended = session_end;
    }
    if (tx) tx->send(std::move(event));
    if (ended) ended();
  }

  // Answers from the cached user if there is one, else from the stored id_token, whose user it
  // then caches. It makes no network call: an expired set with a refresh token still counts as
  // signed in, and renewing it is left to access_token().
  IdentityStatus status() {
    {
      std::lock_guard lock(user_mutex);
      if (user) {
        IdentityStatus s{true, user, std::nullopt};
        s.signing_in = pending_view();
        return s;
      }
    }
    auto loaded = current();
    if (!loaded || !*loaded) return {false, std::nullopt, pending_view()};
    const Tokens& t = **loaded;
    // Both conditions are needed. With 0 seconds left and no refresh token nothing can revive the
    // session; with a refresh token the same set is kept.
    if (t.seconds_left(clock()) <= 0 && !t.refresh_token) {
      kServiceLog.info("identity: keystore tokens expired with no refresh_token; clearing");
      {
        std::lock_guard store(store_mutex);
        (void)delete_tokens(*keystore);
        unsaved.reset();
      }
      send_event({IdentityEventKind::SignedOut, IdentityStatus{}, std::nullopt});
      return {false, std::nullopt, pending_view()};
    }
    auto made = oidc::user_from_claims(oidc::decode_id_token_claims(t.id_token));
    // Without a readable subject the user is reported as signed out, but the stored tokens are
    // left in place.
    if (!made) return {false, std::nullopt, pending_view()};
    {
      std::lock_guard lock(user_mutex);
      user = made;
    }
    return {true, made, pending_view()};
  }

  // The session's set: the one held in memory, stored first when the keystore takes it now, or
  // else the stored one. With store_mutex held.
  std::expected<std::optional<Tokens>, IdentityError> current_locked() {
    if (!unsaved) return load_tokens(*keystore);
    // A failed save is not an error for the caller: the set in memory is still the valid session,
    // and the next read tries to store it again.
    if (auto saved = save_tokens(*keystore, *unsaved); !saved) return unsaved;
    kServiceLog.info("identity: stored the refreshed tokens held in memory");
    std::optional<Tokens> t = std::move(unsaved);
    // Moving from an optional leaves it engaged, so only the reset marks that nothing is waiting
    // to be stored.
    unsaved.reset();
    return t;
  }
  std::expected<std::optional<Tokens>, IdentityError> current() {
    std::lock_guard store(store_mutex);
    return current_locked();
  }

  // With store_mutex held.
  void clear_session_locked() {
    (void)delete_tokens(*keystore);
    // A set left here would be written back by the next current_locked() and bring the ended
    // session to life again.
    unsaved.reset();
    {
      std::lock_guard lock(user_mutex);
      user.reset();
    }
    // Sent with store_mutex still held, so whatever runs inside this call must not come back to a
    // method that takes it.
    send_event({IdentityEventKind::SignedOut, IdentityStatus{}, std::nullopt});
  }

  // Discovers the provider at most once at a time. Callers arriving during a discovery wait on
  // provider_fill, then find the result in the second check instead of fetching the document
  // again.
  asio::awaitable<std::expected<std::shared_ptr<const Provider>, IdentityError>> ensure_provider() {
    {
      std::lock_guard lock(provider_mutex);
      if (provider) co_return provider;
    }
    auto guard = co_await provider_fill.lock();
    {
      std::lock_guard lock(provider_mutex);
      if (provider) co_return provider;
    }
    auto found = co_await oidc::discover(config, http, user_agent);
    // Only a success is kept; after a failure the next caller runs the discovery anew.
    if (found) {
      std::lock_guard lock(provider_mutex);
      provider = *found;
    }
    co_return found;
  }
};

namespace {

using ImplPtr = std::shared_ptr<IdentityService::Impl>;

// Times before 1970 become 0. Without the check, -5 would turn into 18446744073709551611 when
// cast.
std::uint64_t unix_millis(record::DateTime t) {
  const std::int64_t ms = t.unix_millis();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Returns nothing when the attempt was cancelled or replaced meanwhile, which tells the caller not
// to announce a link for it.
std::optional<core::SigningIn> set_authorize_url(IdentityService::Impl& s, std::uint64_t attempt,
                                                 std::string url) {
  std::lock_guard lock(s.sign_in_mutex);
  if (!s.pending || s.pending->attempt != attempt) return std::nullopt;
  s.pending->authorize_url = std::move(url);
  return s.pending->view();
}

asio::awaitable<std::expected<void, std::string>> open_browser(ImplPtr s, std::string url) {
  BrowserOpener opener;
  {
    std::lock_guard lock(s->config_mutex);
    opener = s->opener;
  }
  std::expected<void, std::string> opened;
  // Starting a browser can block, so it goes to the pool when there is one and does not hold up
  // the io_context.
  if (s->blocking != nullptr) {
    auto work = [opener, url] { return opener(url); };
    auto ran = co_await base::async::run_on<std::expected<void, std::string>>(*s->blocking,
                                                                              std::move(work));
    // An empty result means the pool produced no answer, which counts as a browser that did not
    // open.
    opened = ran ? std::move(*ran) : std::unexpected(std::string("the browser opener failed"));
  } else {
    opened = opener(url);
  }
  co_return opened;
}

// The code exchange and the checks that bind the reply to this attempt.
asio::awaitable<Outcome> exchange_code(ImplPtr s, std::shared_ptr<const Provider> provider,
                                       std::string code, std::string redirect_uri,
                                       const AuthorizationRequest& request) {
  TokenRequestForm form;
  form.grant_type = "authorization_code";
  form.code = std::move(code);
  form.redirect_uri = std::move(redirect_uri);
  form.client_id = provider->config.client_id;
  // Proves to the provider that the client redeeming the code is the one that sent the challenge
  // in the authorization URL.
  form.code_verifier = request.code_verifier;
  auto reply = co_await oidc::token_request(*provider, std::move(form));
  if (!reply) co_return std::unexpected(reply.error());
  const auto& scopes = provider->config.scopes;
  // An empty refresh token is no grant either: the first refresh would present it and end the
  // session.
  if (std::find(scopes.begin(), scopes.end(), "offline_access") != scopes.end() &&
      (!reply->refresh_token || reply->refresh_token->empty())) {
    co_return std::unexpected(IdentityError::token_exchange(
        "issuer did not return refresh_token for offline_access; cannot keep the user signed in"));
  }
  // Both reads must come before from_response, which takes the reply's contents. A missing
  // id_token gives absent claims and so ends at the nonce check below.
  const IdTokenClaims claims = oidc::decode_id_token_claims(reply->id_token);
  const IdTokenBinding binding = oidc::decode_id_token_binding(reply->id_token);
  Tokens tokens = Tokens::from_response(std::move(*reply), s->clock());
  // The id_token must be the one issued for this attempt, by this provider, to this client.
  if (!claims.nonce || *claims.nonce != request.nonce) {
    co_return std::unexpected(IdentityError::authorization("id_token nonce mismatch"));
  }
  if (!binding.iss || *binding.iss != provider->metadata.issuer) {
    co_return std::unexpected(IdentityError::authorization("id_token issuer mismatch"));
  }
  if (std::find(binding.aud.begin(), binding.aud.end(), provider->config.client_id) ==
      binding.aud.end()) {
    co_return std::unexpected(IdentityError::authorization("id_token audience mismatch"));
  }
  auto user = oidc::user_from_claims(claims);
  if (!user)
    co_return std::unexpected(IdentityError::authorization("id_token missing 'sub' claim"));
  {
    // Nothing is stored until every check above has passed, and the user is cached only after the
    // save succeeds, so a full disk fails the sign-in instead of showing a user without tokens.
    std::lock_guard store(s->store_mutex);
    if (auto saved = save_tokens(*s->keystore, tokens); !saved) {
      co_return std::unexpected(saved.error());
    }
    // Drops a set left from the previous session, which the next read would otherwise write over
    // the one just saved.
    s->unsaved.reset();
  }
  {
    std::lock_guard lock(s->user_mutex);
    s->user = user;
  }
  kServiceLog.info("identity: signed in", {{"user.sub", user->sub}});
  co_return *user;
}

asio::awaitable<Outcome> run_sign_in(ImplPtr s, std::uint64_t attempt) {
  auto provider = co_await s->ensure_provider();
  if (!provider) co_return std::unexpected(provider.error());
  std::chrono::milliseconds page_wait;
  {
    std::lock_guard lock(s->config_mutex);
    page_wait = s->page_wait;
  }
  // The listener has to exist before the request is built, because its redirect_uri goes into the
  // URL. It stays in this coroutine's frame until the result page has been sent.
  auto listener = loopback::Listener::start(s->io, page_wait);
  if (!listener) co_return std::unexpected(listener.error());
  auto& lis = **listener;
  auto request = oidc::build_authorize_request(
      (*provider)->config.client_id, (*provider)->config.scopes,
      (*provider)->metadata.authorization_endpoint, lis.redirect_uri());
  if (!request) co_return std::unexpected(request.error());
  // Set before the browser opens, so the listener knows the state by the time a callback can
  // arrive.
  lis.expect_state(request->state);

  auto opened = co_await open_browser(s, request->url);
  // A browser that does not open does not end the attempt: the link is published for the user to
  // open, and the wait below goes on as usual.
  if (!opened) {
    kServiceLog.warn("identity: could not open the browser; offering the link",
                     {{"error", opened.error()}});
    if (set_authorize_url(*s, attempt, request->url)) {
      s->send_event({IdentityEventKind::SignInWaiting, s->status(), std::nullopt});
    }
  }
  kServiceLog.info("identity: awaiting browser callback", {{"redirect_uri", lis.redirect_uri()}});

  auto callback = co_await lis.callback();
  // Two layers of failure: no value means the listener went away without an answer, while an inner
  // error is one that the callback itself reported.
  if (!callback) {
    co_return std::unexpected(IdentityError::authorization("loopback channel dropped"));
  }
  if (!*callback) co_return std::unexpected(callback->error());
  if ((*callback)->state != request->state) {
    lis.send_page(loopback::ResultPage::Failed);
    co_return std::unexpected(
        IdentityError::authorization("CSRF state mismatch — discarding callback"));
  }
  Outcome outcome = co_await exchange_code(s, *provider, std::move((*callback)->code),
                                           lis.redirect_uri(), *request);
  // Sent only after the exchange, so the page in the browser shows the real outcome and not merely
  // that a code arrived.
  lis.send_page(outcome ? loopback::ResultPage::SignedIn : loopback::ResultPage::Failed);
  co_return outcome;
}

asio::awaitable<Outcome> run_sign_in_guarded(ImplPtr s, std::uint64_t attempt) {
  try {
    {
      auto result = co_await run_sign_in(s, attempt);
      co_return result;
    }
  } catch (const boost::system::system_error& e) {
    // An abort comes from losing the race in attempt_task and has to pass through. Other system
    // errors become a returned failure, because the || operator waits on past an exception but
    // ends the race at once for a returned value.
    if (e.code() == asio::error::operation_aborted) throw;
    co_return std::unexpected(IdentityError::authorization(e.what()));
  }
}

asio::awaitable<int> wait_cancel(base::async::OneShot<bool>::Receiver rx) {
  (void)co_await rx.receive();
  co_return 0;
}

// Turns the end of an attempt into one event. A timeout counts as a failure and carries its code
// and text; a cancel has its own kind.
void finish_sign_in(IdentityService::Impl& s, Outcome outcome) {
  if (outcome) {
    s.send_event(
        {IdentityEventKind::SignedIn, IdentityStatus{true, *outcome, std::nullopt}, std::nullopt});
    return;
  }
  const IdentityError& e = outcome.error();
  if (e.kind() == IdentityError::Kind::Cancelled) {
    kServiceLog.info("identity: sign-in cancelled");
    s.send_event({IdentityEventKind::SignInCancelled, s.status(), std::nullopt});
    return;
  }
  kServiceLog.warn("identity: sign-in failed", {{"error", e.text()}});
  s.send_event({IdentityEventKind::SignInFailed, s.status(),
                core::SignInFailure{e.failure_code(), e.text()}});
}

// Owns one attempt from start to end. The first of sign-in, timer and cancel signal to complete
// decides the outcome, and the || operator cancels the other two.
asio::awaitable<void> attempt_task(ImplPtr s, std::chrono::milliseconds limit,
                                   std::uint64_t attempt,
                                   base::async::OneShot<bool>::Receiver cancel) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(limit);
  // Stands as the answer when the cancel signal wins, the one index that the branches below leave
  // alone.
  Outcome outcome = std::unexpected(IdentityError(IdentityError::Kind::Cancelled));
  try {
    auto raced = co_await (run_sign_in_guarded(s, attempt) ||
                           timer.async_wait(asio::use_awaitable) || wait_cancel(std::move(cancel)));
    if (raced.index() == 0) {
      outcome = std::get<0>(std::move(raced));
    } else if (raced.index() == 1) {
      outcome = std::unexpected(IdentityError(IdentityError::Kind::TimedOut));
    }
  } catch (const std::exception& e) {
    outcome = std::unexpected(IdentityError::authorization(e.what()));
  }
  {
    std::lock_guard lock(s->sign_in_mutex);
    // Clears only its own entry: if attempt 3 was cancelled and attempt 4 has begun, task 3 leaves
    // the entry of 4 alone. It happens before finish_sign_in, so the status in the event no longer
    // shows this attempt as running.
    if (s->pending && s->pending->attempt == attempt) s->pending.reset();
  }
  finish_sign_in(*s, std::move(outcome));
}

// For a refresh that finds another set in the store. That set wins, and its access token is handed
// out if it has time left; otherwise the caller gets an error and can try again.
TokenOutcome use_stored_tokens(IdentityService::Impl& s, const Tokens& stored) {
  kServiceLog.info("identity: refresh_token rotated concurrently; using stored tokens");
  if (stored.seconds_left(s.clock()) <= 0) {
    return std::unexpected(IdentityError::refresh("refresh_token rotated concurrently; retry"));
  }
  return stored.access_token;
}

// Decides what a finished refresh does to the store. The stored set is read again under
// store_mutex, because a sign-out or a new sign-in may have happened during the network call, and
// "sent" shows whether it is still the set the refresh began with.
TokenOutcome finish_refresh(IdentityService::Impl& s, const std::string& sent, const Tokens& old,
                            std::expected<Tokens, IdentityError> exchanged) {
  if (exchanged) {
    Tokens merged = std::move(*exchanged);
    // An empty refresh token is none: presented at the next refresh, it would end the session.
    if (!merged.refresh_token || merged.refresh_token->empty()) {
      merged.refresh_token = old.refresh_token;
    }
    // A refresh reply may leave out the id_token; the old one is kept because status() reads the
    // user from it.
    if (!merged.id_token) merged.id_token = old.id_token;
    std::lock_guard store(s.store_mutex);
    auto stored = s.current_locked();
    if (!stored) return std::unexpected(stored.error());
    // Saving now would undo a sign-out that the user made while the refresh was running.
    if (!*stored) {
      kServiceLog.info("identity: signed out during refresh; dropping refreshed tokens");
      return std::unexpected(IdentityError(IdentityError::Kind::NotSignedIn));
    }
    // With "r1" sent and "r2" stored, someone else has replaced the set, so the refreshed one is
    // dropped. A stored set without any refresh token also counts as different.
    if ((*stored)->refresh_token != sent) return use_stored_tokens(s, **stored);
    if (auto saved = save_tokens(*s.keystore, merged); !saved) {
      // The provider has retired the refresh token on disk: dropping this set would end the
      // session at the next refresh.
      kServiceLog.warn(
          "identity: refreshed tokens could not be stored; keeping them in memory and storing them "
          "at the next use",
          {{"error", saved.error().text()}});
      s.unsaved = merged;
      return merged.access_token;
    }
    s.unsaved.reset();
    return merged.access_token;
  }
  const IdentityError& e = exchanged.error();
  if (e.kind() == IdentityError::Kind::RefreshExpired) {
    std::lock_guard store(s.store_mutex);
    auto stored = s.current_locked();
    if (!stored) return std::unexpected(stored.error());
    // The refusal ends the session only if it concerns the token still stored. A refusal of "r1"
    // says nothing about a stored "r2".
    if (!*stored || (*stored)->refresh_token == sent) {
      kServiceLog.warn("identity: refresh_token rejected by Authentik; clearing",
                       {{"detail", e.text()}});
      s.clear_session_locked();
      return std::unexpected(IdentityError(IdentityError::Kind::NotSignedIn));
    }
    return use_stored_tokens(s, **stored);
  }
  // Other failures, such as a lost connection, leave the stored set as it is, so a later call can
  // refresh with the same token.
  kServiceLog.warn("identity: token refresh failed", {{"error", e.text()}});
  return std::unexpected(e);
}

// Takes the refresh lock's guard from access_token() and keeps it until the result is stored, so
// callers waiting for the lock find the new set when they read again.
asio::awaitable<TokenOutcome> run_refresh(ImplPtr s, std::string refresh_token, Tokens old,
                                          base::async::AsyncLock::Guard guard) {
  std::expected<Tokens, IdentityError> exchanged = std::unexpected(IdentityError::refresh(""));
  auto provider = co_await s->ensure_provider();
  if (!provider) {
    exchanged = std::unexpected(provider.error());
  } else {
    TokenRequestForm form;
    form.grant_type = "refresh_token";
    form.client_id = (*provider)->config.client_id;
    form.refresh_token = refresh_token;
    auto reply = co_await oidc::token_request(**provider, std::move(form));
    if (!reply) {
      IdentityError err = reply.error();
      // Renames only the general exchange failure; RefreshExpired must keep its kind, since
      // finish_refresh ends the session on it.
      if (err.kind() == IdentityError::Kind::TokenExchange)
        err = IdentityError::refresh(err.detail());
      exchanged = std::unexpected(std::move(err));
    } else {
      exchanged = Tokens::from_response(std::move(*reply), s->clock());
    }
  }
  TokenOutcome outcome = finish_refresh(*s, refresh_token, old, std::move(exchanged));
  guard.unlock();
  co_return outcome;
}

}  // namespace

IdentityService::IdentityService(IdentityConfig config,
                                 std::shared_ptr<const keystore::Keystore> keystore,
                                 asio::io_context& io, asio::thread_pool* blocking)
    : impl_(std::make_shared<Impl>(std::move(config), std::move(keystore), io, blocking)) {}

void IdentityService::with_events(base::Broadcast<core::IdentityEvent> sender) {
  std::lock_guard lock(impl_->config_mutex);
  impl_->events.emplace(std::move(sender));
}

// The hook runs on the thread that ends the session. When clear_session() or a refused refresh
// ends it, store_mutex is held, so the hook must not call methods that read or write the stored
// set.
void IdentityService::on_session_end(std::function<void()> hook) {
  std::lock_guard lock(impl_->config_mutex);
  impl_->session_end = std::move(hook);
}

void IdentityService::set_opener(BrowserOpener opener) {
  std::lock_guard lock(impl_->config_mutex);
  impl_->opener = std::move(opener);
}

void IdentityService::set_clock(std::shared_ptr<const base::Clock> clock) {
  std::lock_guard lock(impl_->config_mutex);
  impl_->wall_clock = std::move(clock);
}

void IdentityService::set_page_wait(std::chrono::milliseconds wait) {
  std::lock_guard lock(impl_->config_mutex);
  impl_->page_wait = wait;
}

const IdentityConfig& IdentityService::config() const { return impl_->config; }
const std::string& IdentityService::user_agent() const { return impl_->user_agent; }

core::IdentityStatus IdentityService::status() { return impl_->status(); }

// A failed delete is returned and the session stays as it was, with no event: the user is not told
// of a sign-out while tokens remain stored.
std::expected<void, IdentityError> IdentityService::sign_out() {
  {
    std::lock_guard store(impl_->store_mutex);
    if (auto deleted = delete_tokens(*impl_->keystore); !deleted) {
      return std::unexpected(deleted.error());
    }
    impl_->unsaved.reset();
  }
  {
    std::lock_guard lock(impl_->user_mutex);
    impl_->user.reset();
  }
  impl_->send_event({IdentityEventKind::SignedOut, IdentityStatus{}, std::nullopt});
  return {};
}

void IdentityService::clear_session() {
  std::lock_guard store(impl_->store_mutex);
  impl_->clear_session_locked();
}

void IdentityService::emit(core::IdentityEventKind kind, core::IdentityStatus status) {
  impl_->send_event({kind, std::move(status), std::nullopt});
}

// Returns true with the running attempt's view if there is one, else false with the view of the
// attempt just started. Checking and setting the entry under one lock keeps two simultaneous
// callers from both starting one.
std::pair<bool, core::SigningIn> IdentityService::begin_sign_in(std::chrono::milliseconds limit) {
  std::optional<base::async::OneShot<bool>::Receiver> cancel_rx;
  std::uint64_t attempt = 0;
  core::SigningIn view;
  {
    std::lock_guard lock(impl_->sign_in_mutex);
    if (impl_->pending) return {true, impl_->pending->view()};
    const std::uint64_t started = unix_millis(impl_->clock());
    attempt = impl_->attempts.fetch_add(1);
    auto [tx, rx] = base::async::OneShot<bool>::make(impl_->io.get_executor());
    cancel_rx.emplace(std::move(rx));
    Pending p;
    p.started_at_ms = started;
    // A start at 1000 with a limit of 300000 ms gives 301000.
    p.expires_at_ms = started + static_cast<std::uint64_t>(limit.count());
    p.attempt = attempt;
    p.cancel = std::make_shared<base::async::OneShot<bool>::Sender>(std::move(tx));
    view = p.view();
    impl_->pending = std::move(p);
  }
  // The strand keeps the three branches raced in attempt_task from running at the same time on a
  // multi-threaded io_context.
  base::spawn(asio::make_strand(impl_->io),
              attempt_task(impl_, limit, attempt, std::move(*cancel_rx)),
              base::panic::detached("sign-in attempt"));
  return {false, view};
}

// Removes the entry at once, so a new sign-in can begin without waiting for the old task. The
// SignInCancelled event comes from that task once the signal reaches it; false means there was
// nothing to cancel.
bool IdentityService::cancel_sign_in() {
  std::optional<Pending> old;
  {
    std::lock_guard lock(impl_->sign_in_mutex);
    old = std::move(impl_->pending);
    impl_->pending.reset();
  }
  if (!old) return false;
  if (old->cancel) old->cancel->send(true);
  return true;
}

asio::awaitable<std::expected<std::string, IdentityError>> IdentityService::access_token() {
  // Keeps the Impl alive across the waits below, even if the service object is destroyed
  // meanwhile.
  auto s = impl_;
  auto first = s->current();
  if (!first) co_return std::unexpected(first.error());
  if (!*first) co_return std::unexpected(IdentityError(IdentityError::Kind::NotSignedIn));
  // The usual path takes no refresh lock. The 60 seconds leave the caller time to use the token
  // before it runs out.
  if (!(*first)->expires_within(60, s->clock())) co_return (*first)->access_token;

  auto guard = co_await s->refresh_lock.lock();
  // Whoever held the lock before may have refreshed, so the set is read and judged again; without
  // this each waiting caller would refresh once more.
  auto again = s->current();
  if (!again) co_return std::unexpected(again.error());
  if (!*again) co_return std::unexpected(IdentityError(IdentityError::Kind::NotSignedIn));
  Tokens current = std::move(**again);
  if (!current.expires_within(60, s->clock())) co_return current.access_token;
  // Unlike status(), which waits for full expiry, this ends the session already inside the
  // 60-second margin.
  if (!current.refresh_token) {
    kServiceLog.info("identity: access token expired with no refresh_token; clearing");
    {
      std::lock_guard store(s->store_mutex);
      s->clear_session_locked();
    }
    co_return std::unexpected(IdentityError(IdentityError::Kind::NotSignedIn));
  }
  // The refresh runs as a task of its own so that it stores its result and releases the lock even
  // when every caller waiting for it has gone.
  auto [tx, rx] = base::async::OneShot<TokenOutcome>::make(s->io.get_executor());
  auto shared_tx = std::make_shared<base::async::OneShot<TokenOutcome>::Sender>(std::move(tx));
  // Copied out first: the order in which call arguments are evaluated is not fixed, and "current"
  // is moved in the same call.
  std::string rt = *current.refresh_token;
  base::spawn(asio::make_strand(s->io),
              run_refresh(s, std::move(rt), std::move(current), std::move(guard)),
              [shared_tx](std::exception_ptr failure, TokenOutcome outcome) {
                // An exception in the task becomes a refresh error here, so the waiting caller
                // gets an answer in this case too.
                if (failure) {
                  shared_tx->send(std::unexpected(
                      IdentityError::refresh("refresh task failed: " + base::message_of(failure))));
                } else {
                  shared_tx->send(std::move(outcome));
                }
              });
  auto result = co_await rx.receive();
  if (!result) {
    co_return std::unexpected(
        IdentityError::refresh("refresh task failed: task ended without an outcome"));
  }
  co_return std::move(*result);
}

// The returned function shares ownership of the service, so it stays usable after the caller drops
// its own pointer.
AccessTokenFn access_token_provider(std::shared_ptr<IdentityService> service) {
  return [service]() { return service->access_token(); };
}

}  // namespace identity
