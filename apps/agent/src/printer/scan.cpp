/*
 * Turns adapter addresses into a host list, probes those hosts with a pool of coroutines and
 * reports the hits as JSON. start_scan registers a record under an id, then starts a run, queues
 * one or joins an equal queued one. launch spawns workers that claim host indexes from a shared
 * counter and write into the run's record. The last worker to end closes the record and launches
 * the next waiting run, so the queue drains without a scheduler. Records, queue and flags are
 * guarded by the registry's mutex, which must be released before launch because launch locks it
 * itself.
 */
#include "printer/scan.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <expected>
#include <set>

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "base/panic.hpp"
#include "base/spawn.hpp"
#include "base/utf8.hpp"
#include "printer/http_send.hpp"
#include "record/json.hpp"

namespace printer::scan {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using nlohmann::json;

// Used for both limits of a probe. On a silent network, 254 hosts over 32 workers make 8 rounds,
// so about 12 seconds at this value.
constexpr auto kProbeTimeout = std::chrono::milliseconds(1500);

// NeedsAuth is a port that answered 401 or 403. It still counts as a find, but probe_host prefers
// a Moonraker outcome on either port.
enum class PortOutcome { Moonraker, NeedsAuth, Nothing };

std::optional<std::array<int, 4>> octets(const std::string& text) {
  std::array<int, 4> o{};
  char tail;
  if (std::sscanf(text.c_str(), "%d.%d.%d.%d%c", &o[0], &o[1], &o[2], &o[3], &tail) != 4) {
    return std::nullopt;
  }
  for (int v : o) {
    if (v < 0 || v > 255) return std::nullopt;
  }
  return o;
}

bool is_private(const std::array<int, 4>& o) {
  return o[0] == 10 || (o[0] == 172 && o[1] >= 16 && o[1] <= 31) || (o[0] == 192 && o[1] == 168) ||
         (o[0] == 100 && o[1] >= 64 && o[1] <= 127);
}

http::Request probe_request(const std::string& host, std::uint16_t port, const char* path) {
  http::Request r;
  // The host goes into the URL as it is, which suits dotted IPv4 text, and the path must bring its
  // own leading slash.
  r.url = "http://" + host + ":" + std::to_string(port) + path;
  r.timeout = kProbeTimeout;
  r.connect_timeout = kProbeTimeout;
  r.max_body_bytes = 1 << 20;
  return r;
}

// What a scan's probes share: the client they go through, and whether it was closed under them.
struct Prober {
  moonraker::Env env;
  // Atomic because the workers run on separate strands and may read and set it from different
  // threads.
  std::atomic<bool> closed{false};
};

// A scan neither cancels its probes nor stops a body, so a probe that ends aborted was cut by
// the client's close at the stop.
asio::awaitable<std::expected<http::Response, http::Error>> send_probe(Prober& prober,
                                                                       http::Request request) {
  auto response = co_await send_http(prober.env, std::move(request));
  // Nothing here sets the flag back, so one aborted probe stops each worker of the run at its next
  // check.
  if (!response && response.error().kind == http::ErrorKind::Aborted) prober.closed = true;
  co_return response;
}

// Sorts one port by its answer to /server/info. A transport error, another status or a body of the
// wrong shape all end as Nothing, so the caller has no error to handle.
asio::awaitable<PortOutcome> probe_port(Prober& prober, std::string host, std::uint16_t port) {
  auto response = co_await send_probe(prober, probe_request(host, port, "/server/info"));
  if (!response) co_return PortOutcome::Nothing;
  if (response->status == 401 || response->status == 403) co_return PortOutcome::NeedsAuth;
  if (response->status < 200 || response->status > 299) co_return PortOutcome::Nothing;
  auto parsed = record::parse(response->body);
  // A 2xx status is not enough, since any web server may answer on port 80; the body must be a
  // JSON object with a "result" member.
  if (parsed && parsed->is_object() && parsed->contains("result")) co_return PortOutcome::Moonraker;
  co_return PortOutcome::Nothing;
}

// Asks for the printer's hostname once a port is known to be Moonraker. Each failure gives
// nullopt, and the printer is then still reported, only without a name.
asio::awaitable<std::optional<std::string>> printer_name(Prober& prober, std::string host,
                                                         std::uint16_t port) {
  auto response = co_await send_probe(prober, probe_request(host, port, "/printer/info"));
  if (!response || response->status < 200 || response->status > 299) co_return std::nullopt;
  auto parsed = record::parse(response->body);
  if (!parsed || !parsed->is_object()) co_return std::nullopt;
  auto result = parsed->find("result");
  if (result == parsed->end() || !result->is_object()) co_return std::nullopt;
  auto name = result->find("hostname");
  if (name == result->end() || !name->is_string()) co_return std::nullopt;
  auto trimmed = base::trim_white_space(name->get_ref<const std::string&>());
  if (trimmed.empty()) co_return std::nullopt;
  // The cut to kMaxHostNameBytes can leave white space at the new end, hence the second trim.
  co_return std::string(base::trim_white_space(base::utf8_prefix(trimmed, kMaxHostNameBytes)));
}

// Gives at most one printer per host, even when both ports answer. Prober is held by reference
// across the awaits, so it must outlive the call; the worker's ScanJob sees to that.
asio::awaitable<std::optional<DiscoveredPrinter>> probe_host(Prober& prober, std::string host) {
  auto [first, second] = co_await (probe_port(prober, host, kProbePorts[0]) &&
                                   probe_port(prober, host, kProbePorts[1]));
  const PortOutcome outcomes[] = {first, second};
  // Moonraker on either port wins before a login demand is looked at. If 7125 answers 401 and 80
  // answers as Moonraker, the hit is port 80 with needs_auth false.
  for (std::size_t i = 0; i < 2; ++i) {
    if (outcomes[i] == PortOutcome::Moonraker) {
      auto name = co_await printer_name(prober, host, kProbePorts[i]);
      DiscoveredPrinter hit;
      hit.host = host;
      hit.port = kProbePorts[i];
      hit.name = std::move(name);
      co_return hit;
    }
  }
  for (std::size_t i = 0; i < 2; ++i) {
    if (outcomes[i] == PortOutcome::NeedsAuth) {
      co_return DiscoveredPrinter{host, kProbePorts[i], std::nullopt, true};
    }
  }
  co_return std::nullopt;
}

// Sorted by the last octet; anything else after all numbers, stable.
int last_octet_key(const std::string& host) {
  auto dot = host.rfind('.');
  std::string_view last =
      dot == std::string::npos ? std::string_view(host) : std::string_view(host).substr(dot + 1);
  // Nine digits at most keep the sum below within int: 999999999 is less than 2147483647.
  if (last.empty() || last.size() > 9) return INT32_MAX;
  int v = 0;
  for (char c : last) {
    if (c < '0' || c > '9') return INT32_MAX;
    v = v * 10 + (c - '0');
  }
  return v;
}

// Under the registry's mutex.
void finish(ScanRecord& record, const ScanRegistry& registry) {
  record.done = true;
  // forget_old measures age from this time. A record without it does not expire and leaves only
  // through the number bound.
  record.ended = registry.clock->now();
}

}  // namespace

// The probing one scan asks for; the scans that wait for the same hosts share it.
struct ScanRun {
  // Compared whole and in order when start_scan looks for a run to share.
  std::vector<std::string> hosts;
  // Held apart from the run because the registry's ids point at it and go on reading it after the
  // run is gone.
  std::shared_ptr<ScanRecord> record = std::make_shared<ScanRecord>();
};

namespace {

// The working state of one launched run; a run still waiting has none. Each worker and its
// completion handler hold a shared_ptr to it, so it lives until the last of them ends.
struct ScanJob {
  std::shared_ptr<ScanRegistry> registry;
  std::shared_ptr<ScanRun> run;
  Prober prober;
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> workers_left{0};
};

asio::awaitable<void> scan_worker(std::shared_ptr<ScanJob> job) {
  const auto& hosts = job->run->hosts;
  while (!job->prober.closed) {
    // fetch_add gives each index to one worker. The counter runs past the end by design: each
    // worker that finds no host left has added one more.
    std::size_t index = job->next.fetch_add(1);
    if (index >= hosts.size()) break;
    auto hit = co_await probe_host(job->prober, hosts[index]);
    // A host whose probe the stop cut is not counted.
    if (job->prober.closed) break;
    // Taken after the probe and released at the end of the iteration, so the mutex is not held
    // while the coroutine is suspended.
    std::lock_guard lock(job->registry->mutex);
    auto& record = *job->run->record;
    // Counts hosts tried, with or without a hit.
    ++record.completed;
    if (hit) {
      record.found.push_back(std::move(*hit));
      // Sorted at each hit, so a status read midway is in order too: hits on .20 and then .3 are
      // listed as .3, .20. Equal last octets from two networks stay in order of arrival.
      std::stable_sort(record.found.begin(), record.found.end(),
                       [](const DiscoveredPrinter& a, const DiscoveredPrinter& b) {
                         return last_octet_key(a.host) < last_octet_key(b.host);
                       });
    }
  }
}

void launch(const std::shared_ptr<ScanRegistry>& registry, const moonraker::Env& env,
            std::shared_ptr<ScanRun> run);

// The last worker of a run hands the probing on to the scan that has waited longest.
void worker_ended(const std::shared_ptr<ScanJob>& job) {
  // fetch_sub returns the value before the subtraction, so with three workers they see 3, 2 and 1,
  // and only the one that sees 1 goes on.
  if (job->workers_left.fetch_sub(1) != 1) return;
  std::shared_ptr<ScanRun> next;
  {
    std::lock_guard lock(job->registry->mutex);
    auto& registry = *job->registry;
    finish(*job->run->record, registry);
    registry.probing = false;
    // Carries the stop from this run to the registry, after which start_scan ends new scans at
    // once instead of probing.
    if (job->prober.closed) registry.closed = true;
    if (registry.closed) {
      for (const auto& waiting : registry.waiting) finish(*waiting->record, registry);
      registry.waiting.clear();
    } else if (!registry.waiting.empty()) {
      next = std::move(registry.waiting.front());
      registry.waiting.pop_front();
      // Set again under the same lock that cleared it, so a start_scan on another thread cannot
      // see an idle registry in between and start a second run.
      registry.probing = true;
    }
  }
  if (next) launch(job->registry, job->prober.env, std::move(next));
}

// Forgets the scans past the registry's bounds: the oldest beyond kMaxScanRecords, and those that
// ended kScanRecordKeep ago. A waiting run no scan id refers to any more is dropped unprobed.
// Under the registry's mutex.
void forget_old(ScanRegistry& registry) {
  const auto now = registry.clock->now();
  auto expired = [&](const std::string& id) {
    // at() relies on `order` and `scans` holding the same ids. start_scan and this function change
    // both under one lock.
    const auto& record = *registry.scans.at(id);
    return record.ended && now - *record.ended >= kScanRecordKeep;
  };
  std::deque<std::string> kept;
  // With 66 ids and a bound of 64 the excess is 2, and the two oldest go whether or not they have
  // ended.
  const std::size_t excess =
      registry.order.size() > kMaxScanRecords ? registry.order.size() - kMaxScanRecords : 0;
  for (std::size_t i = 0; i < registry.order.size(); ++i) {
    const auto& id = registry.order[i];
    if (i < excess || expired(id)) {
      registry.scans.erase(id);
    } else {
      kept.push_back(id);
    }
  }
  if (kept.size() == registry.order.size()) return;
  registry.order = std::move(kept);
  // A run is matched to its scans by record pointer. Only waiting runs are looked at, so one
  // already probing goes on even if its ids are gone.
  std::erase_if(registry.waiting, [&](const std::shared_ptr<ScanRun>& run) {
    return std::none_of(registry.scans.begin(), registry.scans.end(),
                        [&](const auto& scan) { return scan.second == run->record; });
  });
}

// Starts the run's workers; the registry counts it as probing already.
void launch(const std::shared_ptr<ScanRegistry>& registry, const moonraker::Env& env,
            std::shared_ptr<ScanRun> run) {
  auto job = std::make_shared<ScanJob>();
  job->registry = registry;
  job->prober.env = env;
  {
    std::lock_guard lock(registry->mutex);
    // The client is made at the first launch and reused by later runs. It replaces the one in env,
    // which keeps probes out of the client that other calls use.
    if (!registry->http) registry->http = std::make_shared<http::Client>(*env.io);
    job->prober.env.http = registry->http;
  }
  job->run = std::move(run);
  // The hosts must not be empty: with no workers nobody would call worker_ended, and `probing`
  // would stay set. start_scan ends empty lists itself.
  const std::size_t workers = std::min(job->run->hosts.size(), kMaxScanWorkers);
  // Set in full before the first spawn, because a worker may end on another thread while the loop
  // is still spawning.
  job->workers_left = workers;
  for (std::size_t i = 0; i < workers; ++i) {
    // A worker that fails only stops taking hosts; the scan still ends.
    base::spawn(asio::make_strand(*env.io), scan_worker(job), [job](std::exception_ptr failure) {
      base::panic::task_failed("scan worker", failure, std::source_location::current());
      worker_ended(job);
    });
  }
}

}  // namespace

// Takes no lock, so the caller must hold the registry's mutex if the record is registered. A
// missing name or error is written as null.
json status_json(const std::string& scan_id, const ScanRecord& record) {
  json found = json::array();
  for (const auto& p : record.found) {
    found.push_back(json{{"host", p.host},
                         {"port", p.port},
                         {"name", p.name ? json(*p.name) : json()},
                         {"needs_auth", p.needs_auth}});
  }
  return json{{"scan_id", scan_id},
              {"done", record.done},
              {"completed", record.completed},
              {"total", record.total},
              {"found", std::move(found)},
              {"error", record.error ? json(*record.error) : json()}};
}

std::vector<std::string> private_ipv4(const std::vector<std::string>& addresses) {
  std::vector<std::string> kept;
  for (const auto& a : addresses) {
    auto o = octets(a);
    if (!o || !is_private(*o)) continue;
    if (std::find(kept.begin(), kept.end(), a) == kept.end()) kept.push_back(a);
  }
  return kept;
}

std::vector<std::string> local_private_ipv4() {
  std::vector<std::string> addresses;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    base::log::warn(std::string("не удалось перечислить сетевые интерфейсы: ") +
                    std::strerror(errno));
    return {};
  }
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    // An interface may have no address at all, in which case ifa_addr is null.
    if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = {};
    auto* sin = reinterpret_cast<sockaddr_in*>(it->ifa_addr);
    if (inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text)) addresses.emplace_back(text);
  }
  freeifaddrs(list);
  return private_ipv4(addresses);
}

std::vector<std::string> hosts_to_scan(const std::vector<std::string>& addresses) {
  std::vector<std::string> hosts;
  std::set<std::string> seen;
  for (const auto& a : addresses) {
    auto o = octets(a);
    if (!o) continue;
    // Treats each network as a /24 and leaves out .0 and .255, so a single address gives 253
    // hosts.
    for (int x = 1; x <= 254; ++x) {
      if (x == (*o)[3]) continue;
      std::string host = fmt::format("{}.{}.{}.{}", (*o)[0], (*o)[1], (*o)[2], x);
      if (seen.insert(host).second) hosts.push_back(std::move(host));
    }
  }
  return hosts;
}

json start_scan(std::shared_ptr<ScanRegistry> registry, const moonraker::Env& env,
                const std::string& scan_id, std::vector<std::string> hosts) {
  std::shared_ptr<ScanRun> start;
  json status;
  {
    std::lock_guard lock(registry->mutex);
    std::shared_ptr<ScanRecord> record;
    // These scans are registered already done, so a later scan_state finds them like others. Only
    // the empty list sets an error.
    if (hosts.empty() || registry->closed) {
      record = std::make_shared<ScanRecord>();
      if (hosts.empty()) record->error = "no private IPv4 network to scan";
      finish(*record, *registry);
    } else {
      // Only waiting runs can be joined. A run that is already probing is not, even over the same
      // hosts, so a new request gets a fresh probe.
      auto same = std::find_if(registry->waiting.begin(), registry->waiting.end(),
                               [&](const auto& run) { return run->hosts == hosts; });
      if (same != registry->waiting.end()) {
        record = (*same)->record;
      } else {
        auto run = std::make_shared<ScanRun>();
        // Must come before the move below, which takes the hosts away.
        run->record->total = hosts.size();
        run->hosts = std::move(hosts);
        record = run->record;
        if (registry->probing) {
          registry->waiting.push_back(std::move(run));
        } else {
          registry->probing = true;
          start = std::move(run);
        }
      }
    }
    // An id asked again gives up its old place, so `order` holds it once and counts it as the
    // newest.
    if (registry->scans.contains(scan_id)) std::erase(registry->order, scan_id);
    registry->scans[scan_id] = record;
    registry->order.push_back(scan_id);
    // Written before launch, so a scan that starts now is reported with nothing completed.
    status = status_json(scan_id, *record);
    forget_old(*registry);
  }
  if (start) launch(registry, env, std::move(start));
  return status;
}

std::optional<json> scan_state(ScanRegistry& registry, const std::string& scan_id) {
  std::lock_guard lock(registry.mutex);
  // Expiry has no timer and happens on access. It must run before the lookup, or a scan past its
  // time would be returned once more.
  forget_old(registry);
  auto it = registry.scans.find(scan_id);
  if (it == registry.scans.end()) return std::nullopt;
  return status_json(scan_id, *it->second);
}

}  // namespace printer::scan
