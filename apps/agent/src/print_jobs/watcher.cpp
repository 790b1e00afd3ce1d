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
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async.hpp"
#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/spawn.hpp"
#include "core/job_tracker.hpp"
#include "print_jobs/rows.hpp"
#include "print_jobs/settle.hpp"
#include "print_jobs/transitions.hpp"
#include "printer/controller.hpp"
#include "printer/moonraker.hpp"

namespace print_jobs {
namespace {

namespace asio = boost::asio;
using core::PrintEnd;
using jobs::JobState;

// A total time that went down by more than this began a new run of the print.
constexpr double kRunRestart = 0.01;

// The error of a job whose print the firmware's restart cut.
constexpr std::string_view kRestartedEnd = "the printer restarted during the print";
// The error of a job whose print a shutdown of the firmware ended, when it gave no words.
constexpr std::string_view kShutdownEnd = "the printer shut down during the print";

bool is_printing(const std::string& state) { return state == "printing" || state == "paused"; }

std::optional<PrintEnd> end_by_text(const std::string& text,
                                    const std::optional<std::string>& message) {
  if (text == "complete") return PrintEnd{JobState::Completed, std::nullopt};
  if (text == "cancelled") return PrintEnd{JobState::Canceled, std::nullopt};
  if (text == "error") return PrintEnd{JobState::Failed, message};
  return std::nullopt;
}

// The host's words on its shutdown, or the plain end without them.
std::string shutdown_text(const std::string& message) {
  auto end = message.find_last_not_of(" \n\r\t");
  if (end == std::string::npos) return std::string(kShutdownEnd);
  return message.substr(0, end + 1);
}

// What the watcher remembers of one printer.
struct Followed {
  std::string state;  // the printer's state as last reported
  std::string file;   // the file of the print it last reported printing or paused
  // The connection dropped while a print was running: until the printer is heard again the
  // print's fate is open (no limit ends it: the window shows the printer unreachable).
  bool lost = false;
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
  // The firmware shut down or went away: what it reports until it is ready and heard afresh
  // (a paused print of a shut-down host, a standby after its restart) is no turn of a print.
  bool host_down = false;
  // From a new connection (or a new agent, or missed statuses, or a host restart) until the
  // printer's first report on its print, which settles every open job of the printer.
  bool first_pending = true;
  // The job whose print was running when the printer was last heard, with that print's total
  // time then: the same print goes on only with a total time not gone down.
  std::optional<std::string> last_job;
  std::optional<double> last_job_total;
};

struct Watcher : std::enable_shared_from_this<Watcher> {
  std::shared_ptr<core::AgentState> state;
  base::Receiver<core::PrinterStatusEvent> receiver;
  asio::strand<asio::io_context::executor_type> strand;
  base::async::Notice wake;
  std::map<std::string, Followed> followed;

  Watcher(std::shared_ptr<core::AgentState> s, asio::io_context& io)
      : state(std::move(s)),
        receiver(state->events.printer_status.subscribe()),
        strand(asio::make_strand(io)),
        wake(strand) {}

  // Whose end a status tells of.
  enum class Ended {
    // The print the printer was heard running: the job it is bound to, or, not yet recorded
    // printing, kept for the submit task.
    Running,
    // A print that started and stopped between two reports: one of this agent's starts since
    // the printer's last end, else nobody's job (another client's print, or a second sign of
    // one already ended). While a start is on its way it is that start's print.
    Unheard,
  };

  core::JobTracker& tracker() { return *state->job_tracker; }

  // A paused job whose print completed was resumed on the printer first.
  void record_end(const jobs::PrintJobRecord& job, const std::string& printer_id,
                  const PrintEnd& end) {
    if (job.state == JobState::Paused && end.state == JobState::Completed) {
      record_job_transition(*state, job.id, printer_id, JobState::Printing);
    }
    record_job_transition(*state, job.id, printer_id, end.state, end.error);
  }

  // With printing_mutex held: the open job whose print the printer runs now. The bound one when
  // the watcher knows it; before that, the newest open job of the running file.
  std::optional<jobs::PrintJobRecord> running_job(const std::string& printer_id) {
    auto& t = tracker();
    if (t.print_known(printer_id)) {
      auto id = t.bound_print(printer_id);
      if (!id) return std::nullopt;
      try {
        auto job = load_job(*state, *id);
        if (job.state == JobState::Printing || job.state == JobState::Paused) return job;
      } catch (const std::exception&) {
      }
      return std::nullopt;
    }
    const auto& file = followed[printer_id].file;
    for (auto& job : running_jobs(*state, printer_id)) {
      if (file.empty() || stored_printer_file(*state, job.id) == file) return std::move(job);
    }
    return std::nullopt;
  }

  void end_job(const std::string& printer_id, PrintEnd end, Ended whose) {
    auto& st = *state;
    std::unique_lock lock(st.job_tracker->printing_mutex);
    auto& ended = followed[printer_id].ended_after_starts;
    const auto sent = st.job_tracker->starts_sent(printer_id);
    if (whose == Ended::Unheard && sent == ended) return;
    ended = sent;
    std::optional<jobs::PrintJobRecord> job;
    if (whose != Ended::Unheard || !st.job_tracker->starting(printer_id)) {
      job = running_job(printer_id);
    }
    if (!job) {
      st.job_tracker->note_unclaimed_end(printer_id, end);
      return;
    }
    tracker().unbind_print(printer_id);
    record_end(*job, printer_id, end);
  }

  // The job of the running print ends without any start of this agent in question: the host's
  // own end, or another print begun at the printer.
  void end_running(const std::string& printer_id, PrintEnd end) {
    std::unique_lock lock(state->job_tracker->printing_mutex);
    auto job = running_job(printer_id);
    tracker().unbind_print(printer_id);
    if (job) record_end(*job, printer_id, end);
  }

  // The jobs of the printer whose prints its next first report settles.
  std::vector<std::string> running_job_ids(const std::string& printer_id) {
    std::vector<std::string> ids;
    for (auto& job : running_jobs(*state, printer_id)) ids.push_back(std::move(job.id));
    return ids;
  }

  // The printer's entry; a printer not followed yet is heard for the first time: its first
  // report settles its open jobs.
  Followed& entry(const std::string& printer_id) { return followed[printer_id]; }

  // Until the printer is heard again, its next first report settles the jobs open now.
  void lose_track(const std::string& printer_id, Followed& f) {
    {
      std::lock_guard lock(state->job_tracker->printing_mutex);
      if (is_printing(f.state) && tracker().print_known(printer_id)) {
        f.last_job = tracker().bound_print(printer_id);
        f.last_job_total = f.total_duration;
      }
      tracker().forget_print(printer_id);
    }
    f.total_duration.reset();
    f.first_pending = true;
  }

  // The connection's own statuses say nothing about the print, but whatever the printer does
  // until it is heard again goes unheard.
  void on_connection(const std::string& printer_id, const std::string& now) {
    auto& f = entry(printer_id);
    lose_track(printer_id, f);
    if (now == "disconnected") {
      f.state = now;
    } else if (now == "error" && is_printing(f.state)) {
      f.lost = true;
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

  // The firmware shut down or went away: the running print's job fails with its words, and
  // nothing the printer says until it is ready and heard afresh is a turn of a print.
  void on_host_down(const std::string& printer_id, Followed& f, PrintEnd end) {
    if (f.host_down) return;
    f.host_down = true;
    if (!f.lost && is_printing(f.state)) end_running(printer_id, std::move(end));
    f.state = "error";
    lose_track(printer_id, f);
  }

  // Another print began on the printer than the one it was running (a start at the printer):
  // the running print's job ended, canceled unless something told otherwise.
  void on_other_print(const std::string& printer_id, Followed& f, const std::string& file) {
    if (is_printing(f.state)) end_running(printer_id, PrintEnd{JobState::Canceled, std::nullopt});
    f.file = file;
    f.total_duration.reset();
  }

  // The printer's first report on its print since it was last heard: a start this agent sent
  // meanwhile ran the print it tells of; every job that was open before is the current print
  // when the printer names its file (and, where this run heard it before, a total time not gone
  // down), else it ended unheard, and the printer's history tells how.
  void on_first_report(const std::string& printer_id, Followed& f,
                       const core::PrinterStatusEvent& event, const FirstReport& report,
                       const std::string& now) {
    f.first_pending = false;
    f.lost = false;
    f.host_down = false;
    f.state = now;
    if (is_printing(now)) f.file = report.file;
    const auto last_job = std::exchange(f.last_job, std::nullopt);
    const auto last_total = std::exchange(f.last_job_total, std::nullopt);
    // A job bound since the printer was last heard is a start of this run's, whose print this
    // report tells of; every other open job is weighed against the report.
    std::optional<std::string> fresh;
    {
      std::lock_guard lock(state->job_tracker->printing_mutex);
      if (tracker().print_known(printer_id)) {
        fresh = tracker().bound_print(printer_id);
      } else {
        tracker().unbind_print(printer_id);
      }
    }
    auto ids = running_job_ids(printer_id);
    if (fresh) std::erase(ids, *fresh);
    if (event.print.after_start) {
      if (auto end = end_by_text(report.print_state, report.message)) {
        end_job(printer_id, std::move(*end), Ended::Unheard);
      }
    }
    std::vector<Unsettled> open;
    bool current_taken = false;
    bool other_run = false;
    const bool report_running = is_printing(report.print_state);
    for (const auto& id : ids) {
      std::optional<jobs::PrintJobRecord> job;
      try {
        job = load_job(*state, id);
      } catch (const std::exception&) {
        continue;
      }
      if (job->state != JobState::Printing && job->state != JobState::Paused) continue;
      Unsettled unsettled{id, stored_printer_file(*state, id), stored_printer_job_id(*state, id)};
      if (!current_taken && report_running && unsettled.file == report.file) {
        // Heard before in this run: the same print only while its total time has not gone down.
        const bool heard = last_job == id;
        const bool continued = !heard || !last_total || !event.print.total_duration ||
                               *event.print.total_duration + kRunRestart >= *last_total;
        if (continued && (heard || !unsettled.printer_job)) {
          current_taken = true;
          take_current(printer_id, *job, now);
          continue;
        }
        if (continued) {
          current_taken = true;
          unsettled.maybe_current = true;
        } else {
          other_run = true;
        }
      }
      open.push_back(std::move(unsettled));
    }
    if (open.empty()) return;
    FirstReport told = report;
    told.other_running = other_run;
    base::spawn(
        strand, settle(shared_from_this(), printer_id, std::move(open), told, now),
        [](std::exception_ptr failure) {
          if (failure) {
            base::log::error("settling unheard prints failed", {{"e", base::chain_text(failure)}});
          }
        });
  }

  // The job's print is the one the printer runs now.
  void take_current(const std::string& printer_id, const jobs::PrintJobRecord& job,
                    const std::string& now) {
    std::lock_guard lock(state->job_tracker->printing_mutex);
    tracker().bind_print(printer_id, job.id);
    follow_pause(job, printer_id, now);
  }

  // Ends each job from the printer's history. A history the printer cannot give tells nothing;
  // a reading cut short (a stop, a dropped connection) leaves the jobs for the next connect.
  static asio::awaitable<void> settle(std::shared_ptr<Watcher> self, std::string printer_id,
                                      std::vector<Unsettled> open, FirstReport report,
                                      std::string now) {
    HistoryRead read;
    std::optional<printer::moonraker::MoonrakerAdapter> adapter;
    try {
      adapter = self->state->printer_controller->adapter(printer_id);
    } catch (const std::exception&) {
      read.cut = true;
    }
    if (adapter) read = co_await read_history(*adapter, open);
    co_await asio::post(self->strand, asio::use_awaitable);
    if (read.cut) {
      // Heard again later, the printer's first report settles them.
      self->lose_track(printer_id, self->entry(printer_id));
      co_return;
    }
    for (const auto& job : open) {
      std::optional<jobs::PrintJobRecord> row;
      try {
        row = load_job(*self->state, job.job_id);
      } catch (const std::exception&) {
        continue;
      }
      if (row->state != JobState::Printing && row->state != JobState::Paused) continue;
      if (job.maybe_current && report_is_the_jobs(job, read.entries)) {
        self->take_current(printer_id, *row, now);
        continue;
      }
      self->record_end(*row, printer_id, settled_end(job, read.entries, report));
    }
  }

  // An error line right after the printer accepted a start is the end of that print when the
  // printer was in error already: its next report may repeat the same state, file and message.
  // From any other state the report that follows tells of the end.
  void on_error_line(const std::string& printer_id, const std::string& line) {
    auto it = followed.find(printer_id);
    if (it == followed.end() || it->second.lost || it->second.state != "error") return;
    end_job(printer_id, PrintEnd{JobState::Failed, line}, Ended::Unheard);
  }

  // The other signs of a print's end: the file's last line was run (whenever it comes), or the
  // printer's history finished the entry of a print just started.
  void on_end_sign(const std::string& printer_id, const core::PrinterStatusEvent& event) {
    auto it = followed.find(printer_id);
    if (it == followed.end() || it->second.lost || it->second.host_down) return;
    auto& f = it->second;
    std::optional<PrintEnd> end;
    if (event.print.print_done_line) end = PrintEnd{JobState::Completed, std::nullopt};
    if (event.print.history_finished) {
      const auto& status = *event.print.history_finished;
      if (status == "completed") {
        end = PrintEnd{JobState::Completed, std::nullopt};
      } else if (status == "cancelled") {
        end = PrintEnd{JobState::Canceled, std::nullopt};
      } else if (status != "in_progress") {
        end = PrintEnd{JobState::Failed, f.message};
      }
    }
    if (!end) return;
    if (event.print.print_done_line && is_printing(f.state) && !tracker().starting(printer_id)) {
      // The running print's own last line: its report of "complete" that follows is no news.
      f.state = "idle";
      end_job(printer_id, std::move(*end), Ended::Running);
      return;
    }
    end_job(printer_id, std::move(*end), Ended::Unheard);
  }

  // A history entry added for the running print gives its job the history's id of it.
  void on_history(const std::string& printer_id, const core::HistoryNote& note) {
    if (note.action != "added" || note.job_id.empty()) return;
    std::optional<std::string> job_id;
    {
      std::lock_guard lock(state->job_tracker->printing_mutex);
      job_id = tracker().bound_print(printer_id);
    }
    if (!job_id || stored_printer_file(*state, *job_id) != note.file) return;
    store_printer_job_id(*state, *job_id, note.job_id);
  }

  void handle(const core::PrinterStatusEvent& event) {
    const auto& print = event.print;
    if (!event.value.is_object()) return;
    std::string printer_id = event.value.value("printer_id", "");
    const std::string& now = print.state;
    if (print.from_connection) return on_connection(printer_id, now);
    auto& f = entry(printer_id);
    if (print.host == core::HostNotice::Shutdown) {
      return on_host_down(printer_id, f, {JobState::Failed, shutdown_text(print.host_message)});
    }
    if (print.host == core::HostNotice::Disconnected) {
      return on_host_down(printer_id, f, {JobState::Failed, std::string(kRestartedEnd)});
    }
    if (print.host == core::HostNotice::Ready) return;
    if (print.history) on_history(printer_id, *print.history);
    if (print.print_error_line) return on_error_line(printer_id, *print.print_error_line);
    if (print.print_done_line || print.history_finished) return on_end_sign(printer_id, event);
    if (print.opened_file) {
      // A start of this agent's binds its own job when it is answered.
      if (!print.opened_by_start && !f.first_pending && !f.host_down) {
        on_other_print(printer_id, f, *print.opened_file);
      }
      return;
    }
    if (print.history) return;
    // The host's own report of its shutdown: its print's state then is no pause.
    if (print.host_state == "shutdown") {
      return on_host_down(printer_id, f, {JobState::Failed, shutdown_text(print.host_message)});
    }
    const bool cancelled = event.value.value("print_cancelled", false);
    std::string file;
    std::uint32_t elapsed = 0;
    if (auto p = event.value.find("progress"); p != event.value.end() && p->is_object()) {
      file = p->value("filename", "");
      elapsed = p->value("elapsed_seconds", std::uint32_t{0});
    }
    const std::optional<std::string>& message = print.message;

    if (f.first_pending) {
      // Until the printer names its print's state, nothing is known of it.
      if (!print.named_print_state) return;
      f.message = message;
      f.run = {file, elapsed};
      f.total_duration = print.named_total_duration;
      f.print_text = *print.named_print_state;
      on_first_report(printer_id, f, event, FirstReport{f.print_text, print.file, message}, now);
      return;
    }
    // Another file, or the same file's run begun again, while a print ran: a start at the
    // printer that no report named.
    if (is_printing(f.state) && !print.after_start && !tracker().starting(printer_id)) {
      const bool other_file = print.named_file && !print.file.empty() && print.file != f.file;
      const bool restarted = print.named_total_duration && f.total_duration &&
                             *print.named_total_duration + kRunRestart < *f.total_duration &&
                             !print.named_print_state;
      if (other_file || restarted) on_other_print(printer_id, f, print.file);
    }
    const bool new_message = message && message != f.message;
    const bool new_run =
        std::pair(file, elapsed) != f.run || (print.named_total_duration && f.total_duration &&
                                              *print.named_total_duration != *f.total_duration);
    f.message = message;
    f.run = {file, elapsed};
    if (print.named_total_duration) f.total_duration = print.named_total_duration;
    if (print.named_print_state) f.print_text = *print.named_print_state;
    std::string before = std::exchange(f.state, now);
    if (is_printing(now)) f.file = print.file;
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
      end = print.named_print_state == "cancelled" ? PrintEnd{JobState::Canceled, std::nullopt}
                                                   : PrintEnd{JobState::Failed, message};
    }
    // The first report on the print after a start that shows no print running: the print
    // started and ended between two reports, also when the state reads as it did before (the
    // last print's end, or its error).
    if (!end && print.after_start && !is_printing(now)) {
      end = end_by_text(f.print_text, message);
    }
    if (end) {
      end_job(printer_id, std::move(*end), is_printing(before) ? Ended::Running : Ended::Unheard);
      return;
    }
    // A pause from wherever the print was: straight from its start, or from the last print's
    // end that the printer still showed.
    if (before != now && is_printing(now)) {
      std::lock_guard lock(state->job_tracker->printing_mutex);
      if (auto job = running_job(printer_id)) follow_pause(*job, printer_id, now);
    }
  }

  // After missed statuses nothing is known of the prints: each printer's next first report
  // settles its open jobs.
  void forget_states() {
    for (auto& [printer_id, f] : followed) lose_track(printer_id, f);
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
      // Wakers post onto this strand, so a send after the empty receive ends this wait.
      co_await self->wake.wait();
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
        if (auto w2 = weak.lock()) w2->wake.give();
      });
  });
  base::spawn(watcher->strand, Watcher::run(watcher), [](std::exception_ptr failure) {
    if (failure) base::log::error("job watcher failed", {{"e", base::chain_text(failure)}});
  });
}

}  // namespace print_jobs
