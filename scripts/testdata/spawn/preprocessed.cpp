// Planted ways of starting a task that only the compiler's reading of the unit sees, or sees
// too: names pasted by a macro of a system header or of a header in a folder of its own, Asio's
// own initiation of co_spawn, and files of other kinds included by the unit. Each line marked
// below must be found. Not compiled; read by scripts/spawn-check.py --self-test, through the
// preprocessor as well.
#include <boost/asio.hpp>
#include <boost/preprocessor/cat.hpp>

#include "include/cat.hpp"

namespace asio = boost::asio;
asio::awaitable<void> task();

void pasted(asio::io_context& io) {
  asio::CAT(co_, spawn)(io, task(), asio::detached);
  asio::BOOST_PP_CAT(co_, spawn)(io, task(), asio::detached);
}

// co_spawn's own initiation, run on the bare io context.
void by_hand(asio::io_context& io) {
  asio::async_initiate<const asio::detached_t, void(std::exception_ptr)>(
      asio::detail::initiate_co_spawn<asio::any_io_executor>(io.get_executor()), asio::detached,
      true, task());
}

// The thread that co_spawn runs an awaitable on, named by hand.
using Thread = asio::detail::CAT(awaitable_, thread)<asio::any_io_executor>;

#include "spawns.ipp"

void from_a_table(asio::io_context& io) {
#include "starts.inc"
}
