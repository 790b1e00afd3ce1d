/*
 * Works out how a print ended that the agent did not see end. read_history gathers the printer's
 * history page by page, history_entry picks the job's entry from it, and settled_end weighs that
 * entry against the printer's own report. The gathered entries are passed on as one JSON array,
 * newest first.
 */
#include "print_jobs/settle.hpp"

#include <algorithm>

#include "base/error.hpp"
#include "base/log.hpp"

namespace print_jobs {
namespace {

using core::PrintEnd;
using jobs::JobState;
using nlohmann::json;

// A missing key or a value that is not text reads as an empty string, which equals none of the
// statuses compared below.
std::string text_of(const json& entry, const char* key) {
  auto it = entry.find(key);
  return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A job without a file name counts as covered, since no further page could ever match it.
bool covered(const Unsettled& job, const json& entries) {
  return !job.file || history_entry(job, entries) != nullptr;
}

// Print states still under way give nothing, which sends settled_end on to the history. The report
// says "complete" where the history says "completed".
std::optional<PrintEnd> report_end(const std::string& text,
                                   const std::optional<std::string>& message) {
  if (text == "complete") return PrintEnd{JobState::Completed, std::nullopt};
  if (text == "cancelled") return PrintEnd{JobState::Canceled, std::nullopt};
  if (text == "error") return PrintEnd{JobState::Failed, message};
  return std::nullopt;
}

}  // namespace

// The adapter and the jobs are taken by value, so the coroutine owns them while it is suspended.
boost::asio::awaitable<HistoryRead> read_history(printer::moonraker::MoonrakerAdapter adapter,
                                                 std::vector<Unsettled> open) {
  HistoryRead read;
  for (int start = 0;; start += kHistoryPage) {
    json listed;
    std::optional<std::string> failure;
    try {
      std::string method = "server.history.list";
      json params = {{"limit", kHistoryPage}, {"start", start}, {"order", "desc"}};
      listed = co_await adapter.request(std::move(method), std::move(params));
    } catch (const std::exception& e) {
      failure = base::chain_text(e);
    }
    if (failure) {
      // Only the printer's own refusal says that it keeps no history to read.
      const bool refused = failure->find("Moonraker returned error") != std::string::npos;
      base::log::warn("the printer's print history could not be read",
                      {{"e", *failure}, {"printer_id", adapter.printer_id()}});
      // A refusal is a final answer, so the read does not count as cut; any other failure does.
      // Entries of earlier pages are kept, and answered is true once one page has arrived: a
      // failure at start 0 gives false.
      read.cut = !refused;
      read.answered = start > 0;
      co_return read;
    }
    const json jobs = listed.is_object() ? listed.value("jobs", json()) : json();
    if (!jobs.is_array()) {
      read.answered = start > 0;
      co_return read;
    }
    for (const auto& entry : jobs) read.entries.push_back(entry);
    const bool all = std::all_of(open.begin(), open.end(),
                                 [&](const Unsettled& job) { return covered(job, read.entries); });
    // Stops once each job has its entry, or at a page shorter than asked for, which is the last
    // one.
    if (all || jobs.size() < static_cast<std::size_t>(kHistoryPage)) co_return read;
  }
}

// The pointer leads into `entries` and is good only while that array lives unchanged. With a
// printer id only the id counts, so a reprint of the same file is not mistaken for the job's
// print; without one the first entry of that file wins, the newest in read_history's order.
const json* history_entry(const Unsettled& job, const json& entries) {
  if (!job.file || !entries.is_array()) return nullptr;
  for (const auto& entry : entries) {
    if (!entry.is_object()) continue;
    if (job.printer_job) {
      if (text_of(entry, "job_id") == *job.printer_job) return &entry;
      continue;
    }
    if (text_of(entry, "filename") == *job.file) return &entry;
  }
  return nullptr;
}

// With these statuses the history lost sight of the print without seeing its end, so a report may
// overrule them.
bool history_gap(const std::string& status) {
  return status == "in_progress" || status == "server_exit" || status == "klippy_disconnect" ||
         status == "interrupted";
}

bool report_is_the_jobs(const Unsettled& job, const json& entries) {
  const auto* entry = history_entry(job, entries);
  return !entry || history_gap(text_of(*entry, "status"));
}

// The order of the checks is the rule: a trusted report, then the history's status, then what the
// printer runs now. For the job's own file with status "server_exit", a report of "complete" gives
// Completed; a report of "printing" tells no end, so the job fails with "the printer stopped the
// print: server_exit".
PrintEnd settled_end(const Unsettled& job, const json& entries, const FirstReport& report) {
  const bool same_file = job.file && *job.file == report.file;
  const auto* entry = history_entry(job, entries);
  const std::string status = entry ? text_of(*entry, "status") : std::string();
  // What the printer reports of the same file outweighs a history that lost sight of the print.
  if (same_file && !report.other_running && (!entry || history_gap(status))) {
    if (auto end = report_end(report.print_state, report.message)) return *end;
  }
  if (status == "completed") return {JobState::Completed, std::nullopt};
  if (status == "cancelled") return {JobState::Canceled, std::nullopt};
  if (status == "error") {
    // The printer's own message is used only when its report is of this file; otherwise a general
    // text stands in.
    if (same_file && report.print_state == "error" && report.message) {
      return {JobState::Failed, report.message};
    }
    return {JobState::Failed, std::string("the printer stopped the print with an error")};
  }
  if (status == "klippy_shutdown" || status == "klippy_disconnect" || status == "interrupted" ||
      status == "server_exit") {
    return {JobState::Failed, "the printer stopped the print: " + status};
  }
  // Reached when the history gives no usable end. A printer busy with another print has left this
  // one behind, which counts as canceled; otherwise the end went unheard and the job fails.
  const bool running = report.print_state == "printing" || report.print_state == "paused";
  if (running && (!same_file || report.other_running)) return {JobState::Canceled, std::nullopt};
  return {JobState::Failed, std::string(kUnheardEnd)};
}

}  // namespace print_jobs
