#pragma once
// The production journal's routes on the NimbusWay fake (one service, one base URL, one bearer
// token): runs, instances, part names, preparations, submissions and job-state reports. It keeps
// the part list and answers each route with a scripted status when a test asks for one; every
// request stays recorded by the NimbusWay fake.
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_nimbusway.hpp"

namespace support {

class FakeJournal {
 public:
  explicit FakeJournal(FakeNimbusWay& cloud);

  // The names the part list holds, in order.
  void set_parts(std::vector<std::string> names);
  // Requests whose path ends with `suffix` (e.g. "/report", "/gcode/parts") and whose method is
  // `method` are answered `status` with a small JSON error body, `times` times (-1: always).
  void fail(std::string method, std::string suffix, int status, int times = -1);
  void clear_failures();
  // Recorded requests whose path ends with `suffix`.
  std::vector<TestHttpRequest> requests(const std::string& method, const std::string& suffix) const;

 private:
  struct Failure {
    std::string method;
    std::string suffix;
    int status;
    int times;
  };
  bool scripted_failure(const TestHttpRequest& req, TestHttpResponder& res);
  void answer(const TestHttpRequest& req, TestHttpResponder& res);

  FakeNimbusWay& cloud_;
  mutable std::mutex mutex_;
  std::vector<std::string> parts_;
  std::vector<Failure> failures_;
};

}  // namespace support
