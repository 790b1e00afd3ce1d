// A child for the tests of what the agent's children inherit. It writes, to the file that
// $FD_REPORT names, one line per descriptor it was started with ("<fd> <what it is>", as
// /proc/self/fd links it), then "linger <pid>" when $FD_REPORT_LINGER is set: a copy of itself
// that keeps every other descriptor it inherited, in a session of its own (so that ending the
// starter's process group misses it), and waits until it is killed, as a browser outlives its
// opener. Started as "<path> serve ..." it plays the slicing daemon and then prints a READY line
// naming a port where nothing listens; otherwise it exits 0 at once, as an opener does.
//
// It is a single-threaded program, so the copy is a plain fork.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string descriptors() {
  std::string out;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return "opendir failed\n";
  const int own = ::dirfd(dir);
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const int fd = std::atoi(e->d_name);
    if (fd == own) continue;
    char target[4096] = {};
    const std::string link = std::string("/proc/self/fd/") + e->d_name;
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    out += std::to_string(fd) + " " + (n > 0 ? std::string(target, n) : std::string("?")) + "\n";
  }
  ::closedir(dir);
  return out;
}

bool write_whole(const std::string& path, const std::string& text) {
  const std::string temporary = path + ".partial";
  std::FILE* f = std::fopen(temporary.c_str(), "we");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  return std::fclose(f) == 0 && ok && std::rename(temporary.c_str(), path.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const char* report = std::getenv("FD_REPORT");
  if (report == nullptr) return 2;
  std::string text = descriptors();
  if (std::getenv("FD_REPORT_LINGER") != nullptr) {
    const pid_t copy = ::fork();
    if (copy < 0) return 3;
    if (copy == 0) {
      // Its standard streams are the starter's own, which it may hold; letting go of them lets
      // whoever reads the starter's output see it end.
      ::setsid();
      const int null = ::open("/dev/null", O_RDWR);
      for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
      if (null > 2) ::close(null);
      for (;;) ::pause();
    }
    text += "linger " + std::to_string(copy) + "\n";
  }
  if (!write_whole(report, text)) return 4;
  if (argc > 1 && std::strcmp(argv[1], "serve") == 0) {
    std::printf("READY port=1 token=fd-report\n");
    std::fflush(stdout);
    for (;;) ::pause();
  }
  return 0;
}
