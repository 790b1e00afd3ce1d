#pragma once
// Holding back the lines one thread logs. Start-up work that runs beside other start-up work
// keeps its lines for the point where a one-after-the-other start would have written them, so
// the log reads the same whichever finished first.
#include <string>
#include <vector>

namespace base::log {

// While alive, the lines the constructing thread writes (those the level filter lets through)
// are kept, in order, instead of being written. Construct and destroy on the same thread; one
// at a time per thread. Lines not taken are written when it ends.
class HeldLines {
 public:
  HeldLines();
  ~HeldLines();
  HeldLines(const HeldLines&) = delete;
  HeldLines& operator=(const HeldLines&) = delete;

  // Stops holding and hands over the lines kept so far, for write_held on any thread.
  std::vector<std::string> take();

 private:
  std::vector<std::string> lines_;
  bool holding_ = true;
};

// Writes lines kept by HeldLines, in order, to standard error (or the test sink) and the ring.
void write_held(const std::vector<std::string>& lines);

}  // namespace base::log
