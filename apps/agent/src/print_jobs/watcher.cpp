#include "print_jobs/watcher.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/spawn.hpp"
#include "core/job_tracker.hpp"
#include "print_jobs/rows.hpp"
#include "print_jobs/transitions.hpp"
#include "printer/controller.hpp"
#include "printer/moonraker.hpp"

namespace print_jobs {
namespace {

namespace asio = boost::asio;
using core::PrintEnd;
using jobs::JobState;

// How long a print may go unheard before its job is given up.
constexpr auto kLostLimit = std::chrono::minutes(10);

// A job whose print ended while the agent could not hear its printer, when nothing the printer
// says tells how it ended.
constexpr std::string_view kUnheardEnd =
    "the print ended while the agent could not hear the printer";
// The printer's history entry of a job's print is the first of the job's file that started after
// the job was made (an upload may take a while, not hours); with none, a printer clock a little
// behind the agent's shows it as the last that started shortly before.
constexpr double kHistoryBefore = 300;
constexpr double kHistoryAfter = 3600;

bool is_printing(const std::string& state) { return state == "printing" || state == "paused"; }

// What the watcher remembers of one printer.
struct Followed {
  std::string state;  // the printer's state as last reported
  std::string file;   // the file of the print it last reported printing or paused
  // Set when the connection dropped while a print was running; the print's fate is open.
  std::optional<base::Clock::time_point> lost_at;
  // The last reported error message and run (file and elapsed seconds), whatever the state: a
  // print retried while the printer still shows the last error can fail before the printer
  // reports anything but what changed, and these are then all that tell of it.
  std::optional<std::string> message;
  std::pair<std::string, std::uint32_t> run;
  // The print's last reported total_duration: in error it changes only when a new print ran.
  std::optional<double> total_duration;
  // The printer's count of starts sent when the watcher last ended one of its prints: a print
  // that starts and stops unheard needs a start after that.
  std::uint64_t ended_after_starts = 0;
  // The print_stats state text as last reported.
  std::string print_text;
  // From a new connection (or a new agent, or missed statuses) until the printer's first report
  // on its print: the jobs that read printing or paused then, whose prints that report settles.
  bool first_pending = true;
  std::vector<std::string> unheard;
};

// A job to settle from the printer's history.
struct Unsettled {
  std::string job_id;
  std::optional<std::string> file;  // the name it was started under on the printer
  std::optional<std::int64_t> started_at;
  bool lost = false;  // the print the watcher followed when the connection dropped
};

// What the printer's first report said of its print.
struct FirstReport {
  std::string print_text;
  std::string file;
  std::optional<std::string> message;
};

std::optional<PrintEnd> end_by_text(const std::string& text,
                                    const std::optional<std::string>& message) {
  if (text == "complete") return PrintEnd{JobState::Completed, std::nullopt};
  if (text == "cancelled") return PrintEnd{JobState::Canceled, std::nullopt};
  if (text == "error") return PrintEnd{JobState::Failed, message};
  return std::nullopt;
}

// The history entry (of server.history.list) of the job's print, if the printer kept one.
const nlohmann::json* history_entry(const Unsettled& job, const nlohmann::json& entries) {
  if (!job.file || !entries.is_array()) return nullptr;
  const nlohmann::json* after = nullptr;   // the earliest started since the job was made
  const nlohmann::json* before = nullptr;  // the latest started shortly before
  double after_at = 0;
  double before_at = 0;
  for (const auto& entry : entries) {
    if (!entry.is_object() || entry.value("filename", nlohmann::json()) != *job.file) continue;
    auto start = entry.find("start_time");
    if (start == entry.end() || !start->is_number()) continue;
    const double at = start->get<double>();
    const double made = job.started_at ? static_cast<double>(*job.started_at) : at;
    if (at < made - kHistoryBefore || at > made + kHistoryAfter) continue;
    if (at >= made && (!after || at < after_at)) {
      after = &entry;
      after_at = at;
    } else if (at < made && (!before || at > before_at)) {
      before = &entry;
      before_at = at;
    }
  }
  return after ? after : before;
}

// How a print the agent did not hear ended: its history entry's status, else what the printer's
// print_stats say of the same file, else the unheard end.
PrintEnd settled_end(const Unsettled& job, const nlohmann::json& entries,
                     const FirstReport& report) {
  const bool same_file = job.file && *job.file == report.file;
  if (const auto* entry = history_entry(job, entries)) {
    const std::string status = entry->value("status", "");
    if (status == "completed") return {JobState::Completed, std::nullopt};
    if (status == "cancelled") return {JobState::Canceled, std::nullopt};
    if (status == "error") {
      if (same_file && report.print_text == "error" && report.message) {
        return {JobState::Failed, report.message};
      }
      return {JobState::Failed, std::string("the printer stopped the print with an error")};
    }
    if (status == "klippy_shutdown" || status == "klippy_disconnect" || status == "interrupted" ||
        status == "server_exit") {
      return {JobState::Failed, "the printer stopped the print: " + status};
    }
  }
  if (same_file) {
    if (auto end = end_by_text(report.print_text, report.message)) return *end;
  }
  return {JobState::Failed, std::string(job.lost ? printer::kConnectionLostMessage : kUnheardEnd)};
}

struct Watcher : std::enable_shared_from_this<Watcher> {
  std::shared_ptr<core::AgentState> state;
  std::shared_ptr<const base::Clock> clock;
  base::Receiver<core::PrinterStatusEvent> receiver;
  asio::strand<asio::io_context::executor_type> strand;
  asio::steady_timer wake;
  std::map<std::string, Followed> followed;

  Watcher(std::shared_ptr<core::AgentState> s, asio::io_context& io)
      : state(std::move(s)),
        clock(state->printer_controller->env().clock),
        receiver(state->events.printer_status.subscribe()),
        strand(asio::make_strand(io)),
        wake(strand) {}

  // Whose end a status tells of.
  enum class Ended {
    // The print the printer was heard running: its printing job's, or, not yet recorded
    // printing, kept for the submit task.
    Running,
    // A print that started and stopped between two reports: one of this agent's starts since
    // the printer's last end, else nobody's job (another client's print, or a second sign of
    // one already ended). While a start is on its way it is that start's print (a job still
    // reading printing then is an older one whose print is over, its end unheard); otherwise as
    // Running.
    Unheard,
    // The print of a connection that dropped: its printing job's, if any.
    Lost,
  };

  // A paused job whose print completed was resumed on the printer first.
  void record_end(const jobs::PrintJobRecord& job, const std::string& printer_id,
                  const PrintEnd& end) {
    if (job.state == JobState::Paused && end.state == JobState::Completed) {
      record_job_transition(*state, job.id, printer_id, JobState::Printing);
    }
    record_job_transition(*state, job.id, printer_id, end.state, end.error);
  }

  void end_job(const std::string& printer_id, PrintEnd end, Ended whose) {
    auto& st = *state;
    std::unique_lock lock(st.job_tracker->printing_mutex);
    if (whose != Ended::Lost) {
      auto& ended = followed[printer_id].ended_after_starts;
      const auto sent = st.job_tracker->starts_sent(printer_id);
      if (whose == Ended::Unheard && sent == ended) return;
      ended = sent;
    }
    std::optional<jobs::PrintJobRecord> job;
    if (whose != Ended::Unheard || !st.job_tracker->starting(printer_id)) {
      job = find_active_printing_job(st, printer_id);
    }
    if (!job) {
      if (whose != Ended::Lost) {
        st.job_tracker->note_unclaimed_end(printer_id, end);
      }
      return;
    }
    record_end(*job, printer_id, end);
  }

  static PrintEnd lost() {
    return {JobState::Failed, std::string(printer::kConnectionLostMessage)};
  }

  // The jobs of the printer whose prints its next first report settles.
  std::vector<std::string> running_job_ids(const std::string& printer_id) {
    std::vector<std::string> ids;
    for (auto& job : running_jobs(*state, printer_id)) ids.push_back(std::move(job.id));
    return ids;
  }

  // The printer's entry; a printer not followed yet is heard for the first time.
  Followed& entry(const std::string& printer_id) {
    auto [it, created] = followed.try_emplace(printer_id);
    if (created) it->second.unheard = running_job_ids(printer_id);
    return it->second;
  }

  // The connection's own statuses say nothing about the print, but whatever the printer does
  // until it is heard again goes unheard: its next first report settles the jobs printing now.
  // A drop mid-print also starts the limit within which the printer must be heard again.
  void on_connection(const std::string& printer_id, const std::string& now) {
    auto& f = entry(printer_id);
    // What the printer did meanwhile is unknown: its next session's reports set the time again.
    f.total_duration.reset();
    if (!f.first_pending) {
      f.first_pending = true;
      f.unheard = running_job_ids(printer_id);
    }
    if (f.lost_at) return;
    if (now == "disconnected") {
      f.state = now;
    } else if (now == "error" && is_printing(f.state)) {
      f.lost_at = clock->now();
    }
  }

  // A print the printer pauses or resumes by itself (a PAUSE in the G-code, a filament runout,
  // a resume at its screen) moves the job with it, so that the job offers what the print needs.
  void follow_pause(const jobs::PrintJobRecord& job, const std::string& printer_id,
                    const std::string& now) {
    if (now == "paused" && job.state == JobState::Printing) {
      record_job_transition(*state, job.id, printer_id, JobState::Paused);
    } else if (now == "printing" && job.state == JobState::Paused) {
      record_job_transition(*state, job.id, printer_id, JobState::Printing);
    }
  }

  // The printer's first report on its print since it was last heard: a start this agent sent
  // meanwhile ran the print it tells of; every job that was printing before is the current
  // print when the printer names its file printing or paused, else it ended unheard, and the
  // printer's history tells how.
  void on_first_report(const std::string& printer_id, Followed& f,
                       const core::PrinterStatusEvent& event, const FirstReport& report,
                       const std::string& now) {
    f.first_pending = false;
    const bool was_lost = f.lost_at.has_value();
    f.lost_at.reset();
    f.state = now;
    if (is_printing(now)) f.file = report.file;
    auto ids = std::exchange(f.unheard, {});
    if (event.after_start) {
      if (auto end = end_by_text(report.print_text, report.message)) {
        end_job(printer_id, std::move(*end), Ended::Unheard);
      }
    }
    std::vector<Unsettled> open;
    bool current_taken = false;
    for (const auto& id : ids) {
      std::optional<jobs::PrintJobRecord> job;
      try {
        job = load_job(*state, id);
      } catch (const std::exception&) {
        continue;
      }
      if (job->state != JobState::Printing && job->state != JobState::Paused) continue;
      auto file = stored_printer_file(*state, id);
      if (!current_taken && is_printing(report.print_text) && file == report.file) {
        current_taken = true;
        follow_pause(*job, printer_id, now);
        continue;
      }
      open.push_back(Unsettled{id, std::move(file), job->started_at, was_lost && open.empty()});
    }
    if (open.empty()) return;
    base::spawn(
        strand, settle(shared_from_this(), printer_id, std::move(open), report),
        [](std::exception_ptr failure) {
          if (failure) {
            base::log::error("settling unheard prints failed", {{"e", base::chain_text(failure)}});
          }
        });
  }

  // Ends each job from the printer's history; a history the printer cannot give tells nothing.
  static asio::awaitable<void> settle(std::shared_ptr<Watcher> self, std::string printer_id,
                                      std::vector<Unsettled> open, FirstReport report) {
    nlohmann::json entries;
    try {
      auto adapter = self->state->printer_controller->adapter(printer_id);
      std::string method = "server.history.list";
      nlohmann::json params = {{"limit", 100}, {"order", "desc"}};
      nlohmann::json listed = co_await adapter.request(std::move(method), std::move(params));
      if (listed.is_object()) entries = listed.value("jobs", nlohmann::json());
    } catch (const std::exception& e) {
      base::log::warn("the printer's print history could not be read",
                      {{"e", base::chain_text(e)}, {"printer_id", printer_id}});
    }
    for (const auto& job : open) {
      std::optional<jobs::PrintJobRecord> row;
      try {
        row = load_job(*self->state, job.job_id);
      } catch (const std::exception&) {
        continue;
      }
      if (row->state != JobState::Printing && row->state != JobState::Paused) continue;
      self->record_end(*row, printer_id, settled_end(job, entries, report));
    }
  }

  // An error line right after the printer accepted a start is the end of that print when the
  // printer was in error already: its next report may repeat the same state, file and message.
  // From any other state the report that follows tells of the end.
  void on_error_line(const std::string& printer_id, const std::string& line) {
    auto it = followed.find(printer_id);
    if (it == followed.end() || it->second.lost_at || it->second.state != "error") return;
    end_job(printer_id, PrintEnd{JobState::Failed, line}, Ended::Unheard);
  }

  // The other signs of a print that ended before the printer's next report on it: the file's
  // last line was run, or the printer's history finished the print's entry.
  void on_end_sign(const std::string& printer_id, const core::PrinterStatusEvent& event) {
    auto it = followed.find(printer_id);
    if (it == followed.end() || it->second.lost_at) return;
    std::optional<PrintEnd> end;
    if (event.print_done_line) end = PrintEnd{JobState::Completed, std::nullopt};
    if (event.history_finished) {
      const auto& status = *event.history_finished;
      if (status == "completed") {
        end = PrintEnd{JobState::Completed, std::nullopt};
      } else if (status == "cancelled") {
        end = PrintEnd{JobState::Canceled, std::nullopt};
      } else if (status != "in_progress") {
        end = PrintEnd{JobState::Failed, it->second.message};
      }
    }
    if (end) end_job(printer_id, std::move(*end), Ended::Unheard);
  }

  void handle(const core::PrinterStatusEvent& event) {
    const auto& status = event.value;
    if (!status.is_object()) return;
    std::string printer_id = status.value("printer_id", "");
    std::string now = status.value("state", "");
    if (event.from_connection) return on_connection(printer_id, now);
    if (event.print_error_line) return on_error_line(printer_id, *event.print_error_line);
    if (event.print_done_line || event.history_finished) return on_end_sign(printer_id, event);
    bool cancelled = status.value("print_cancelled", false);
    std::string file;
    std::uint32_t elapsed = 0;
    if (auto p = status.find("progress"); p != status.end() && p->is_object()) {
      file = p->value("filename", "");
      elapsed = p->value("elapsed_seconds", std::uint32_t{0});
    }
    std::optional<std::string> message;
    if (auto m = status.find("error_message"); m != status.end() && m->is_string()) {
      message = m->get<std::string>();
    }

    auto& f = entry(printer_id);
    if (f.first_pending) {
      // Until the printer names its print's state, nothing is known of it.
      if (!event.reported_print_state) return;
      f.message = message;
      f.run = {file, elapsed};
      f.total_duration = event.reported_total_duration;
      f.print_text = *event.reported_print_state;
      on_first_report(printer_id, f, event, FirstReport{f.print_text, file, message}, now);
      return;
    }
    const bool new_message = message && message != f.message;
    const bool new_run =
        std::pair(file, elapsed) != f.run || (event.reported_total_duration && f.total_duration &&
                                              *event.reported_total_duration != *f.total_duration);
    f.message = message;
    f.run = {file, elapsed};
    if (event.reported_total_duration) f.total_duration = event.reported_total_duration;
    if (event.reported_print_state) f.print_text = *event.reported_print_state;
    std::string before = std::exchange(f.state, now);
    if (is_printing(now)) f.file = file;
    std::optional<PrintEnd> end;
    if (is_printing(before) && now == "idle") end = PrintEnd{JobState::Completed, std::nullopt};
    // A print can start and stop between two reports of the printer: from idle straight to an
    // error is a print that ended too.
    if ((is_printing(before) || before == "idle") && now == "error") {
      end = cancelled ? PrintEnd{JobState::Canceled, std::nullopt}
                      : PrintEnd{JobState::Failed, message};
    }
    // Still in error from the attempt before, the printer names no state when a new print fails
    // between two of its reports: a new message, or a new run (file, print time or total time),
    // is that print's end. Only this report's own state says cancelled; the flag kept from an
    // earlier one does not.
    if (before == "error" && now == "error" && (new_message || new_run)) {
      end = event.reported_print_state == "cancelled" ? PrintEnd{JobState::Canceled, std::nullopt}
                                                      : PrintEnd{JobState::Failed, message};
    }
    // The first report on the print after a start that shows no print running: the print
    // started and ended between two reports, also when the state reads as it did before (the
    // last print's end, or its error).
    if (!end && event.after_start && !is_printing(now)) {
      end = end_by_text(f.print_text, message);
    }
    if (end) {
      end_job(printer_id, std::move(*end), is_printing(before) ? Ended::Running : Ended::Unheard);
      return;
    }
    if (is_printing(before) && is_printing(now) && before != now) {
      std::lock_guard lock(state->job_tracker->printing_mutex);
      if (auto job = find_active_printing_job(*state, printer_id)) {
        follow_pause(*job, printer_id, now);
      }
    }
  }

  // Gives up the prints not heard of within the limit; the nominal time to the next such limit.
  std::optional<base::Clock::duration> expire_lost() {
    const auto now = clock->now();
    std::optional<base::Clock::duration> next;
    for (auto& [printer_id, f] : followed) {
      if (!f.lost_at) continue;
      const auto due = *f.lost_at + kLostLimit;
      if (now < due) {
        next = std::min(next.value_or(due - now), due - now);
        continue;
      }
      f.lost_at.reset();
      f.state = "error";
      end_job(printer_id, lost(), Ended::Lost);
    }
    return next;
  }

  // After missed statuses only the prints whose fate is open are still followed.
  void forget_states() {
    std::erase_if(followed, [](const auto& entry) { return !entry.second.lost_at; });
  }

  static asio::awaitable<void> run(std::shared_ptr<Watcher> self) {
    for (;;) {
      auto got = self->receiver.try_recv();
      switch (got.status) {
        case base::RecvStatus::Closed: co_return;
        case base::RecvStatus::Lagged: self->forget_states(); continue;
        case base::RecvStatus::Value: self->handle(*got.value); continue;
        case base::RecvStatus::Empty: break;
      }
      // Wakers post onto this strand, so a send after the empty receive cancels this wait.
      base::Clock::duration left = std::chrono::seconds(1);
      if (auto due = self->expire_lost()) left = std::min(left, self->clock->real(*due));
      self->wake.expires_after(left);
      co_await self->wake.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }
};

}  // namespace

void start_job_watcher(std::shared_ptr<core::AgentState> state) {
  auto& io = *state->printer_controller->env().io;
  auto watcher = std::make_shared<Watcher>(state, io);
  std::weak_ptr<Watcher> weak = watcher;
  watcher->receiver.set_waker([weak] {
    if (auto w = weak.lock())
      asio::post(w->strand, [weak] {
        if (auto w2 = weak.lock()) w2->wake.cancel();
      });
  });
  base::spawn(watcher->strand, Watcher::run(watcher), [](std::exception_ptr failure) {
    if (failure) base::log::error("job watcher failed", {{"e", base::chain_text(failure)}});
  });
}

}  // namespace print_jobs
