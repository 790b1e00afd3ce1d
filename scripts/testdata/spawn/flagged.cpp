// Planted ways of starting a task without base::spawn: each line marked below must be found.
// Not compiled; read by scripts/spawn-check.py --self-test. The first group are the executors
// that once slipped past a check of spellings; by name they are all the same finding.
#include <boost/asio/co_spawn.hpp>  // found: the header is base/spawn.hpp's alone
#include <boost/asio.hpp>

namespace asio = boost::asio;
asio::awaitable<void> task();

void executors(Env env, Runtime runtime, Runtime* rt, asio::io_context& io, asio::io_context& ctx,
               asio::io_context& io_context_, asio::io_context& ioc_, asio::io_context* io_ptr) {
  asio::co_spawn(env.io->get_executor(), task(), asio::detached);
  asio::co_spawn((io), task(), asio::detached);
  asio::co_spawn(runtime.io( ), task(), asio::detached);
  asio::co_spawn(std::ref(io), task(), asio::detached);
  asio::co_spawn(asio::any_io_executor(io.get_executor()), task(), asio::detached);
  asio::co_spawn(ctx, task(), asio::detached);
  asio::co_spawn(io_context_, task(), asio::detached);
  asio::co_spawn(ioc_, task(), asio::detached);
  asio::co_spawn(*io_ptr, task(), asio::detached);
  asio::co_spawn(rt->io_context(), task(), asio::detached);
  auto held = io.get_executor();
  asio::co_spawn(held, task(), asio::detached);
  asio::co_spawn(asio::make_strand(io), task(), asio::detached);  // even a strand: base::spawn
}

void names(asio::io_context& io) {
  boost::asio::co_spawn(io, task(), asio::detached);
  ::boost::asio::co_spawn(io, task(), asio::detached);
  co_spawn(io, task(), asio::detached);  // found by argument-dependent lookup
  asio::co_spawn
      (io, task(), asio::detached);
  asio::/* between */co_spawn(io, task(), asio::detached);
  auto start = &asio::co_spawn<asio::any_io_executor, void, asio::any_io_executor,
                               asio::detached_t>;
  asio::experimental::co_spawn(io, task(), asio::detached);
}

using boost::asio::co_spawn;
#define SPAWN(ex, t) asio::co_spawn(ex, t, asio::detached)
#define START boost::asio::\
co_spawn
#define PASTE(a, b) a##b
void hidden(asio::io_context& io) {
  co_\
spawn(io, task(), asio::detached);
  auto f = co_ ## spawn;
  auto g = co ## _ ## spawn;
}
