// Planted forms of a coroutine returning an awaited value: each co_return below must be found.
// Not compiled; read by scripts/co-return-check.py --self-test.
#include <boost/asio/awaitable.hpp>

using boost::asio::awaitable;
awaitable<int> fetch(int n);

awaitable<int> after_labels(int n) {
  switch (n) {
    case 1: co_return co_await fetch(1);
    case 'x': co_return co_await fetch(2);
    default: co_return co_await fetch(3);
  }
}

awaitable<int> after_a_goto_label(int n) {
  if (n < 0) goto done;
  n = 1;
done: co_return co_await fetch(n);
}

awaitable<int> comments(int n) {
  if (n == 0) { /* the fast path */ co_return co_await fetch(0); }
  if (n == 1) co_return /* why not */ co_await fetch(1);
  if (n == 2) co_return  // the slow path
      co_await fetch(2);
  /* last */ co_return co_await fetch(n);
}

awaitable<int> deeper(int n) {
  if (n == 0) co_return std::move(co_await fetch(0));
  if (n == 1) co_return 1 + co_await fetch(1);
  if (n == 1'000) co_return co_await fetch(n);
  co_return std::max(n,
                     co_await fetch(n));
}

#define RETURN_AWAITED(x) co_return co_await (x)
#define RETURN_AWAITED_LONG(x) \
  do {                         \
    co_return                  \
        co_await (x);          \
  } while (0)
#define RETURN_AWAITED_COMMENTED(x) co_return /* the value */ co_await (x)
