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

// Brought together through macros: each use is found at its own line.
#define RET(x) co_return x
#define AWAIT co_await
#define CO_RETURN co_return
#define RET_ALL(...) co_return __VA_ARGS__
#define RET_NAMED(args...) co_return args
#define CAT(a, b) a##b
#define RET_THROUGH(x) RET(x)
#define NOTHING
#define RETURN_VIA_HEADER_AWAIT(x) co_return AWAIT_FROM_HEADER(x)

awaitable<int> through_macros(int n) {
  if (n == 0) RET(co_await fetch(0));
  if (n == 1) co_return AWAIT fetch(1);
  if (n == 2) CO_RETURN co_await fetch(2);
  if (n == 3) CO_RETURN AWAIT fetch(3);
  if (n == 4) RET(std::max(1, AWAIT fetch(4)));
  if (n == 5) RET_ALL(std::max(1, co_await fetch(5)));
  if (n == 6) CAT(co_, return) CAT(co_, await) fetch(6);
  if (n == 7) RET_THROUGH(AWAIT fetch(7));
  if (n == 8) co_return NOTHING co_await fetch(8);
  if (n == 9) RETURN_VIA_HEADER_AWAIT(9);
  if (n == 10) RETURN_FROM_HEADER(co_await fetch(10));
  RET_NAMED(std::max(1, co_await fetch(n)));
}

// Line splices, also inside a keyword: found at the line where the co_return starts.
awaitable<int> spliced(int n) {
  if (n == 0) co_re\
turn co_await fetch(0);
  if (n == 1) co_return co_aw\
ait fetch(1);
  if (n == 2) co_return \
      co_await fetch(2);
  c\
o\
_return co_\
await fetch(n);
}
