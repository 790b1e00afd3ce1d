// Planted forms that only the compiler's reading of the unit sees, or sees too: names pasted by
// a macro of a system header or of a header in a folder of its own, and files of other kinds
// included by the unit. Each co_return below must be found. Not compiled; read by
// scripts/co-return-check.py --self-test, through the preprocessor as well.
#include <boost/asio/awaitable.hpp>
#include <boost/preprocessor/cat.hpp>

#include "include/cat.hpp"

using boost::asio::awaitable;
awaitable<int> fetch(int n);

awaitable<int> pasted(int n) {
  if (n == 0) BOOST_PP_CAT(co_, return) co_await fetch(0);
  if (n == 1) co_return BOOST_PP_CAT(co_, await) fetch(1);
  if (n == 2) PLANTED_CAT(co_, return) co_await fetch(2);
  if (n == 3) co_return PLANTED_AWAIT fetch(3);
  auto r = co_await fetch(n);
  co_return r;
}

#include "returns.ipp"

awaitable<int> from_a_table(int n) {
  switch (n) {
#include "cases.inc"
  }
  co_return 0;
}
