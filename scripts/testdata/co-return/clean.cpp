// Forms that look like a coroutine returning an awaited value and are not: none may be found.
// Not compiled; read by scripts/co-return-check.py --self-test.
#include <boost/asio/awaitable.hpp>

using boost::asio::awaitable;
awaitable<int> fetch(int n);
awaitable<void> run(auto f);

// A comment that says co_return co_await x; is not code.
/* Nor is this one: co_return co_await fetch(1); */

awaitable<int> into_a_local(int n) {
  auto r = co_await fetch(n);
  co_return r;
}

awaitable<const char*> texts(int n) {
  if (n == 0) co_return "co_await";
  if (n == 1) co_return R"x(" co_await fetch(1); )" )x";
  if (n == 2) co_return u8"\" co_await";
  co_return "";
}

awaitable<int> literals_do_not_hide_the_statement_end(int n) {
  char quote = '"';
  int big = 1'000'000;
  if (n == big) co_return quote;
  co_await fetch(n);
  co_return 0;
}

awaitable<int> after_the_statement(int n) {
  switch (n) {
    case 1: co_return 1;
    default: break;
  }
  co_return n; co_await fetch(n);
}

awaitable<awaitable<void>> a_lambda_of_its_own(int n) {
  // The lambda's await belongs to the lambda's coroutine, not to the one returning it.
  co_return run([n, k = std::array<int, 1>{1}]() -> awaitable<void> {
    auto r = co_await fetch(n + k[0]);
    (void)r;
  });
}

#define RETURN_LOCAL(x) \
  do {                  \
    auto r_ = (x);      \
    co_return r_;       \
  } while (0)
#define AWAIT_THEN_RETURN(x) co_return 0
awaitable<int> after_macros() { co_await fetch(0); co_return 0; }
#define RETURN_PLAIN(x) \
  co_return (x)
awaitable<int> after_a_long_macro() { co_await fetch(0); co_return 0; }

// Macros whose expansion keeps the two words apart, or drops or quotes the await.
#define RETURN_NAME_OF(x) co_return #x
#define DROP(x) 0
#define AWAIT co_await
#define RETURN_LATER(x) co_return x
awaitable<int> macros_used_well(int n) {
  if (n == 0) RETURN_LOCAL(co_await fetch(0));
  if (n == 1) AWAIT_THEN_RETURN(co_await fetch(1));
  if (n == 2) RETURN_NAME_OF(co_await fetch(2));
  if (n == 3) co_return DROP(co_await fetch(3));
  if (n == 4) RETURN_LATER(n); AWAIT fetch(4);
  int RETURN_LATER = 5;  // a function-like macro's name with no call is only a name
  co_return RETURN_LATER;
}

// Splices that join nothing of the two words.
awaitable<int> spliced_apart(int n) {
  auto r = co_aw\
ait fetch(n);
  co_re\
turn r;
}
