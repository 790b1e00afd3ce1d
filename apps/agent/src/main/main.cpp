// vantrel-slicer-agent: the slicer's background agent.
#include <cstdio>
#include <exception>

#include "base/panic.hpp"
#include "main/entry.hpp"

int main(int argc, char** argv) {
  try {
    return startup::main_entry(argc, argv);
  } catch (const std::exception& e) {
    // A fault of the agent itself, not a failure it expected: the status says so.
    base::panic::report(std::current_exception());
    std::fprintf(stderr, "agent panicked on the main thread: %s\n", e.what());
    return 101;
  } catch (...) {
    base::panic::report(std::current_exception());
    std::fprintf(stderr, "agent panicked on the main thread: <non-string payload>\n");
    return 101;
  }
}
