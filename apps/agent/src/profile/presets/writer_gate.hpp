#pragma once
// Lets a store's writers run side by side and lets one operation hold them all off: the hold
// waits for the writes under way to end, and writes that start meanwhile wait until it is let
// go. Unlike a shared mutex, a thread already inside enters again without waiting (a write that
// makes another write of the same store), and a hold may be let go from any thread.
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace profile::presets {

class WriterGate {
 public:
  // One write, on the thread that entered; it leaves when the entry ends.
  class [[nodiscard]] Entry {
   public:
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    ~Entry();

   private:
    friend class WriterGate;
    Entry(WriterGate* gate, bool outermost) : gate_(gate), outermost_(outermost) {}
    WriterGate* gate_;
    bool outermost_;
  };

  // No write runs while it lives.
  class [[nodiscard]] Hold {
   public:
    Hold(Hold&& other) noexcept : gate_(other.gate_) { other.gate_ = nullptr; }
    Hold& operator=(Hold&&) = delete;
    Hold(const Hold&) = delete;
    ~Hold();

   private:
    friend class WriterGate;
    explicit Hold(WriterGate* gate) : gate_(gate) {}
    WriterGate* gate_;
  };

  // Waits while a hold lives, unless this thread is inside already.
  Entry enter();
  // Waits for another hold to end, then for the writes under way. The calling thread must not
  // be inside a write of this gate.
  Hold hold();

 private:
  void leave();
  void let_go();

  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t writers_ = 0;
  bool held_ = false;
};

}  // namespace profile::presets
