#include "printer/scan.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "base/panic.hpp"
#include "base/utf8.hpp"
#include "printer/http_send.hpp"
#include "record/json.hpp"

namespace printer::scan {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using nlohmann::json;

constexpr auto kProbeTimeout = std::chrono::milliseconds(1500);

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
  r.url = "http://" + host + ":" + std::to_string(port) + path;
  r.timeout = kProbeTimeout;
  r.connect_timeout = kProbeTimeout;
  r.max_body_bytes = 1 << 20;
  return r;
}

asio::awaitable<PortOutcome> probe_port(moonraker::Env env, std::string host, std::uint16_t port) {
  auto response = co_await send_http(env, probe_request(host, port, "/server/info"));
  if (!response) co_return PortOutcome::Nothing;
  if (response->status == 401 || response->status == 403) co_return PortOutcome::NeedsAuth;
  if (response->status < 200 || response->status > 299) co_return PortOutcome::Nothing;
  auto parsed = record::parse(response->body);
  if (parsed && parsed->is_object() && parsed->contains("result")) co_return PortOutcome::Moonraker;
  co_return PortOutcome::Nothing;
}

asio::awaitable<std::optional<std::string>> printer_name(moonraker::Env env, std::string host,
                                                         std::uint16_t port) {
  auto response = co_await send_http(env, probe_request(host, port, "/printer/info"));
  if (!response || response->status < 200 || response->status > 299) co_return std::nullopt;
  auto parsed = record::parse(response->body);
  if (!parsed || !parsed->is_object()) co_return std::nullopt;
  auto result = parsed->find("result");
  if (result == parsed->end() || !result->is_object()) co_return std::nullopt;
  auto name = result->find("hostname");
  if (name == result->end() || !name->is_string()) co_return std::nullopt;
  auto trimmed = base::trim_white_space(name->get_ref<const std::string&>());
  if (trimmed.empty()) co_return std::nullopt;
  co_return std::string(trimmed);
}

asio::awaitable<std::optional<DiscoveredPrinter>> probe_host(moonraker::Env env, std::string host) {
  auto [first, second] =
      co_await (probe_port(env, host, kProbePorts[0]) && probe_port(env, host, kProbePorts[1]));
  const PortOutcome outcomes[] = {first, second};
  for (std::size_t i = 0; i < 2; ++i) {
    if (outcomes[i] == PortOutcome::Moonraker) {
      auto name = co_await printer_name(env, host, kProbePorts[i]);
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
  if (last.empty() || last.size() > 9) return INT32_MAX;
  int v = 0;
  for (char c : last) {
    if (c < '0' || c > '9') return INT32_MAX;
    v = v * 10 + (c - '0');
  }
  return v;
}

struct ScanJob {
  std::shared_ptr<ScanRegistry> registry;
  moonraker::Env env;
  std::string scan_id;
  std::vector<std::string> hosts;
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> workers_left{0};
};

asio::awaitable<void> scan_worker(std::shared_ptr<ScanJob> job) {
  for (;;) {
    std::size_t index = job->next.fetch_add(1);
    if (index >= job->hosts.size()) break;
    auto hit = co_await probe_host(job->env, job->hosts[index]);
    std::lock_guard lock(job->registry->mutex);
    auto& record = job->registry->scans[job->scan_id];
    ++record.completed;
    if (hit) {
      record.found.push_back(std::move(*hit));
      std::stable_sort(record.found.begin(), record.found.end(),
                       [](const DiscoveredPrinter& a, const DiscoveredPrinter& b) {
                         return last_octet_key(a.host) < last_octet_key(b.host);
                       });
    }
  }
}

void worker_ended(const std::shared_ptr<ScanJob>& job) {
  if (job->workers_left.fetch_sub(1) != 1) return;
  std::lock_guard lock(job->registry->mutex);
  job->registry->scans[job->scan_id].done = true;
}

}  // namespace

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
  {
    std::lock_guard lock(registry->mutex);
    ScanRecord record;
    record.total = hosts.size();
    if (hosts.empty()) {
      record.error = "no private IPv4 network to scan";
      record.done = true;
    }
    registry->scans[scan_id] = std::move(record);
  }
  if (!hosts.empty()) {
    auto job = std::make_shared<ScanJob>();
    job->registry = registry;
    job->env = env;
    job->scan_id = scan_id;
    job->hosts = std::move(hosts);
    const std::size_t workers = std::min(job->hosts.size(), kMaxScanWorkers);
    job->workers_left = workers;
    for (std::size_t i = 0; i < workers; ++i) {
      // A worker that fails only stops taking hosts; the scan still ends.
      asio::co_spawn(
          asio::make_strand(*env.io), scan_worker(job), [job](std::exception_ptr failure) {
            base::panic::task_failed("scan worker", failure, std::source_location::current());
            worker_ended(job);
          });
    }
  }
  return *scan_state(*registry, scan_id);
}

std::optional<json> scan_state(ScanRegistry& registry, const std::string& scan_id) {
  std::lock_guard lock(registry.mutex);
  auto it = registry.scans.find(scan_id);
  if (it == registry.scans.end()) return std::nullopt;
  return status_json(scan_id, it->second);
}

}  // namespace printer::scan
