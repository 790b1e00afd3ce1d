// Planted forms that start tasks rightly or only talk about co_spawn: none is a finding.
// Not compiled; read by scripts/spawn-check.py --self-test.
#include "base/spawn.hpp"

namespace asio = boost::asio;
asio::awaitable<void> task();

// asio::co_spawn(io, task(), asio::detached) in a comment is no call.
/* Nor is co_spawn(io, task(), asio::detached) here, */
void started(base::Runtime& runtime) {
  base::spawn(asio::make_strand(runtime.io()), task(), asio::detached);
  base::spawn(runtime.next_lane(), task(), asio::detached);
  const char* text = "asio::co_spawn(io, task(), asio::detached)";
  const char* raw = R"(co_spawn(io))";
  int co_spawned = 0, my_co_spawn_count = 1;  // other names
  auto not_pasted = co_spawned ## my_co_spawn_count;
}
