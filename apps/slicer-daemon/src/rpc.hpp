#pragma once
// The daemon's JSON-RPC side, apart from the transport: the hello with its token, the project
// (imported objects and their placement), slice requests run on a thread of their own, and the
// G-code export. Replies and events leave through `send`, which may be called from any thread.
#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace slicer_daemon {

struct DaemonPaths {
  std::filesystem::path work_dir;   // private to this daemon, removed at its end
  std::filesystem::path slice_dir;  // where finished G-code lands
  std::filesystem::path engine;
  // The engine's option names, read while the client connects and imports; when not given, a
  // slice reads them itself.
  std::shared_future<std::set<std::string>> engine_options{};
};

class Rpc {
 public:
  using Send = std::function<void(std::string)>;
  Rpc(std::string token, DaemonPaths paths, Send send);
  ~Rpc();
  Rpc(const Rpc&) = delete;
  Rpc& operator=(const Rpc&) = delete;

  // One text frame from the client. False when the connection must be closed (a refused hello,
  // after its error reply was sent).
  bool on_text(std::string_view text);
  bool greeted() const { return greeted_; }

  // Ends a running engine (the connection is gone).
  void stop();

 private:
  struct Object {
    std::string id;
    std::string stl_path;
    double x = 0, y = 0;
    bool placed = false;
  };
  nlohmann::json handle(const std::string& method, const nlohmann::json& params);
  nlohmann::json import_local(const nlohmann::json& params);
  nlohmann::json transform(const nlohmann::json& params);
  nlohmann::json slice(const nlohmann::json& params);
  nlohmann::json export_gcode(const nlohmann::json& params);
  void run_slice(std::string job_id, nlohmann::json config, std::vector<Object> objects,
                 std::string title);

  std::string token_;
  DaemonPaths paths_;
  Send send_;
  bool greeted_ = false;
  std::string title_ = "model";
  std::vector<Object> objects_;
  unsigned next_object_ = 1;
  unsigned import_count_ = 0;
  std::mutex mutex_;  // guards the fields below, shared with the slice thread
  bool slicing_ = false;
  std::optional<std::filesystem::path> last_gcode_;
  std::thread slice_thread_;
};

// Compares two texts in time that depends on their lengths only.
bool token_equals(std::string_view expected, std::string_view given);

}  // namespace slicer_daemon
