// Planted ways of starting a process without platform::start_child: each line marked below must
// be found. Not compiled; read by scripts/child-check.py --self-test.
#include <spawn.h>
#include <unistd.h>

#include <cstdlib>

void starts(char** argv, char** envp) {
  pid_t pid = ::fork();                                        // found
  if (vfork() == 0) _exit(0);                                  // found
  ::execv(argv[0], argv);                                      // found
  execvp(argv[0], argv);                                       // found
  ::execve(argv[0], argv, envp);                               // found
  execl("/bin/true", "true", nullptr);                         // found
  posix_spawn(&pid, argv[0], nullptr, nullptr, argv, envp);    // found
  ::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv, envp); // found
  FILE* p = ::popen("ls", "r");                                // found
  std::system("true");                                         // found
  int rc = system ("true");                                    // found
}
