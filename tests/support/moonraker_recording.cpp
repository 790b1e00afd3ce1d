/*
 * Reads a recorded exchange in one pass and sorts its messages into the statuses carried by
 * subscribe replies and, for each sending of one method, a timed script of what came back. The
 * loop keeps two separate states: the subscribes still waiting for a reply, matched by id, and the
 * answer being collected, which a sent message or a note closes. One received message may feed
 * both.
 */
#include "support/moonraker_recording.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace support {

using nlohmann::json;

MoonrakerRecording read_moonraker_recording(const std::filesystem::path& file,
                                            const std::string& method) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  json entries = json::parse(text.str(), nullptr, false);
  // Bad JSON does not throw here: it parses to a discarded value, which is no array, so broken
  // text ends in the same error as an unreadable file.
  if (!in || !entries.is_array()) {
    throw std::runtime_error("not a Moonraker recording: " + file.string());
  }
  MoonrakerRecording out;
  json subscribe_id;
  std::vector<json> open_subscribes;            // sent, not yet answered
  std::vector<FakeScriptStep>* open = nullptr;  // the answer being collected
  json open_id;
  double open_t = 0;
  for (const auto& entry : entries) {
    const double t = entry.at("t").get<double>();
    if (entry.contains("note")) {
      open = nullptr;
      continue;
    }
    if (auto sent = entry.find("sent"); sent != entry.end()) {
      open = nullptr;
      const std::string name = sent->value("method", "");
      if (name == "printer.objects.subscribe") {
        if (subscribe_id.is_null()) subscribe_id = (*sent)["id"];
        open_subscribes.push_back((*sent)["id"]);
      }
      if (name == method) {
        // Points into out.answers, whose growth may move its elements, so it is set anew at each
        // addition.
        open = &out.answers.emplace_back();
        open_id = (*sent)["id"];
        open_t = t;
      }
      continue;
    }
    const json& received = entry.at("received");
    if (auto it =
            std::find(open_subscribes.begin(), open_subscribes.end(), received.value("id", json()));
        it != open_subscribes.end() && received.contains("result")) {
      // Erased so that each sent subscribe takes one status; a reply without a result leaves its
      // id waiting.
      open_subscribes.erase(it);
      out.subscribe_statuses.push_back(received["result"].value("status", json()));
    }
    if (!subscribe_id.is_null() && received.value("id", json()) == subscribe_id &&
        out.subscribe_status.is_null()) {
      out.subscribe_status = received.at("result").at("status");
    }
    if (!open) continue;
    // Sent at 12.5 s and received at 12.7504 s gives 250 ms.
    const auto at = std::chrono::milliseconds(std::llround((t - open_t) * 1000));
    const bool reply = received.contains("id") && received["id"] == open_id;
    // When `method` is the subscribe itself, its first reply carries both marks.
    const bool subscribe_reply =
        !subscribe_id.is_null() && received.contains("id") && received["id"] == subscribe_id;
    open->push_back(FakeScriptStep{at, received, reply, subscribe_reply});
  }
  return out;
}

}  // namespace support
