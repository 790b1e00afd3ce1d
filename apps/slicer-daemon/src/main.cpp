// vantrel-slicer-daemon: slices models for the agent. `serve --port N` listens on 127.0.0.1,
// prints "READY port=<port> token=<token>" and serves JSON-RPC on a WebSocket at /rpc.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <set>
#include <string>
#include <thread>

#include "base/random.hpp"
#include "base/slice_dir.hpp"
#include "engine.hpp"
#include "server.hpp"

namespace {

int usage() {
  std::fputs("usage: vantrel-slicer-daemon serve --port <port>\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || std::strcmp(argv[1], "serve") != 0 || std::strcmp(argv[2], "--port") != 0) {
    return usage();
  }
  char* end = nullptr;
  long port = std::strtol(argv[3], &end, 10);
  if (end == argv[3] || *end != '\0' || port < 0 || port > 65535) return usage();

  // Leader of our own group, so the engine we start can be ended together with us; and ended
  // when the agent that started us goes away.
  ::setpgid(0, 0);
  pid_t parent = ::getppid();
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != parent) return 1;
  ::signal(SIGPIPE, SIG_IGN);

  // Held from before the work folder exists to the end: a termination that arrives when serve()
  // is not there to handle it waits for the clean-up below.
  slicer_daemon::TerminationHold hold;

  auto slice_dir = base::ensure_slice_dir();
  if (!slice_dir) {
    std::fprintf(stderr, "slice folder unusable: %s\n", slice_dir.error().c_str());
    return 1;
  }
  // Held to the end: a start-up's sweep takes a work folder nobody holds for one a killed
  // daemon left.
  auto work = base::HeldFolder::make(*slice_dir, "daemon-");
  if (!work) {
    std::fprintf(stderr, "%s\n", work.error().c_str());
    return 1;
  }
  slicer_daemon::DaemonPaths paths{work->path(), *slice_dir, slicer_daemon::engine_path()};
  // Asked on a thread of its own while the agent connects; detached, since the daemon's exit
  // waits for no engine.
  std::promise<std::set<std::string>> engine_options;
  paths.engine_options = engine_options.get_future().share();
  std::thread([options = std::move(engine_options), engine = paths.engine,
               dir = paths.slice_dir]() mutable {
    try {
      options.set_value(slicer_daemon::cached_engine_option_names(engine, dir));
    } catch (...) {
      options.set_exception(std::current_exception());
    }
  }).detach();

  std::array<std::uint8_t, 32> raw{};
  base::random_bytes(raw);
  std::string token = base::to_hex(raw);
  int rc = 1;
  try {
    rc = slicer_daemon::serve(
        static_cast<std::uint16_t>(port), token, paths, hold, [&](std::uint16_t bound) {
          std::printf("READY port=%u token=%s\n", static_cast<unsigned>(bound), token.c_str());
          std::fflush(stdout);
        });
  } catch (const std::exception& e) {
    std::fprintf(stderr, "daemon failed: %s\n", e.what());
  }
  slicer_daemon::kill_running_engine();
  work->remove();
  std::fflush(stdout);
  ::_exit(rc);
}
