// Names that only look like starts of a process: none of these lines may be found. Not compiled;
// read by scripts/child-check.py --self-test.
#include <system_error>

#include <boost/system/error_code.hpp>

void not_starts(Runner& runner, Runner* other) {
  boost::system::error_code ec;                       // a namespace
  throw std::system_error(ec);                        // another name
  auto cat = std::system_category();                  // another name
  runner.system("x");                                 // a member
  other->fork();                                      // a member
  // fork(); execv(argv[0], argv); system("rm -rf /"); (a comment)
  const char* text = "popen(\"ls\", \"r\") and fork()";  // a literal
  platform::start_child({.argv = {"true"}});         // the helper
}
