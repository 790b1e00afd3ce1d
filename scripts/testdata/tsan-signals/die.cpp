// Dies of the signal its argument names, as a test or a process it starts can: SIGABRT (a failed
// assertion, std::terminate) or SIGILL (a trap). Built with ThreadSanitizer by
// scripts/run-tsan.sh --self-test, which counts the reports that the sanitizer writes for them.
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "abort") == 0) std::abort();
  if (argc > 1 && std::strcmp(argv[1], "ill") == 0) __builtin_trap();
  return 0;
}
