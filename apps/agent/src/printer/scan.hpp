#pragma once
// The LAN scan: probes every host of the computer's private IPv4 /24 networks for Moonraker on
// ports 7125 and 80, 32 workers per scan with both ports of a host at once. The HTTP client runs
// on curl's multi interface driven from Asio, so none of the 64 probes in flight holds a thread.
// The process-wide registry keeps the newest kMaxScanRecords scans, and a finished one for
// kScanRecordKeep after it ended; an id it no longer keeps answers as one never issued. Each name
// a scan keeps is cut to kMaxHostNameBytes, so a device answering megabytes costs no more.
//
// One scan probes at a time, through an HTTP client of the scans' own, so that any number of
// scans asked at once costs the printers' own calls no more than one scan does. A scan asked
// while one probes waits for it to end and then runs; every scan asked meanwhile over the same
// hosts shares that one waiting run (each keeps its own id, and all show the same counters).
// When the agent closes its HTTP clients at the stop, the running scan ends at its workers'
// next step and the waiting ones end unprobed.
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "printer/moonraker.hpp"

namespace printer::scan {

struct DiscoveredPrinter {
  std::string host;
  std::uint16_t port = 0;
  std::optional<std::string> name;
  bool needs_auth = false;
};

struct ScanRecord {
  std::vector<DiscoveredPrinter> found;
  std::optional<std::string> error;
  std::uint64_t completed = 0;
  std::uint64_t total = 0;
  bool done = false;
  std::optional<base::Clock::time_point> ended;  // set with done
};

inline constexpr std::size_t kMaxScanRecords = 64;
inline constexpr std::chrono::minutes kScanRecordKeep{15};
// The longest DNS name: all a printer's host name can be.
inline constexpr std::size_t kMaxHostNameBytes = 253;

struct ScanRun;

struct ScanRegistry {
  std::mutex mutex;
  // Scans waiting for the same run share its record.
  std::map<std::string, std::shared_ptr<ScanRecord>> scans;
  std::deque<std::string> order;  // the ids of `scans`, oldest first
  std::shared_ptr<const base::Clock> clock = base::system_clock();
  bool probing = false;
  std::deque<std::shared_ptr<ScanRun>> waiting;  // in the order they were asked
  bool closed = false;                           // the scans' client was closed: nothing runs
  std::shared_ptr<http::Client> http;            // made with the first scan that probes
};

inline constexpr std::size_t kMaxScanWorkers = 32;

// The ScanStatus JSON of a record.
nlohmann::json status_json(const std::string& scan_id, const ScanRecord& record);

// Private IPv4 addresses of the machine's adapters (10/8, 172.16/12, 192.168/16, 100.64/10), in
// adapter order, each once.
std::vector<std::string> local_private_ipv4();
// Keeps the private ones of `addresses` (dotted IPv4 texts), each once.
std::vector<std::string> private_ipv4(const std::vector<std::string>& addresses);
// a.b.c.1 .. a.b.c.254 of every address, without the address itself, each host once.
std::vector<std::string> hosts_to_scan(const std::vector<std::string>& addresses);

// Registers the scan, starts probing when there is something to probe, and returns its status
// as registered.
nlohmann::json start_scan(std::shared_ptr<ScanRegistry> registry, const moonraker::Env& env,
                          const std::string& scan_id, std::vector<std::string> hosts);
std::optional<nlohmann::json> scan_state(ScanRegistry& registry, const std::string& scan_id);

// The ports probed, Moonraker's own first.
inline constexpr std::uint16_t kProbePorts[] = {7125, 80};

}  // namespace printer::scan
