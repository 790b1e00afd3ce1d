#pragma once
// A network namespace of the test's own, entered by the calling thread for the object's life:
// sockets made, threads spawned and processes started meanwhile belong to it. It is ready only
// when the thread really left its first network and the new one holds no device beyond the
// ones named (the loopback device always), so nothing reached from it can leave the machine.
#include <string>
#include <vector>

namespace support {

class NetNamespace {
 public:
  // `setup` runs as "ip netns exec <name> <step>", in order; `devices` are the interfaces besides
  // "lo" the namespace may hold once set up.
  NetNamespace(std::string name, const std::vector<std::string>& setup,
               std::vector<std::string> devices = {});
  ~NetNamespace();
  NetNamespace(const NetNamespace&) = delete;
  NetNamespace& operator=(const NetNamespace&) = delete;

  bool ready() const { return entered_; }
  const std::string& name() const { return name_; }

 private:
  bool isolated() const;

  std::string name_;
  std::vector<std::string> devices_;
  bool created_ = false;
  bool entered_ = false;
  int home_ = -1;
};

}  // namespace support
