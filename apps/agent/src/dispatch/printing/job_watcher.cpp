#include "dispatch/printing/job_watcher.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>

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
#include "dispatch/printing/job_rows.hpp"
#include "dispatch/printing/job_transition.hpp"
#include "printer/controller.hpp"

namespace dispatch::printing {
namespace {

namespace asio = boost::asio;
using core::PrintEnd;
using jobs::JobState;

// How long a print may go unheard before its job is given up.
constexpr auto kLostLimit = std::chrono::minutes(10);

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
};

struct Watcher {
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
    record_job_transition(st, job->id, printer_id, end.state, end.error);
  }

  static PrintEnd lost() {
    return {JobState::Failed, std::string(printer::kConnectionLostMessage)};
  }

  // The connection's own statuses say nothing about the print: a drop mid-print leaves its fate
  // open (also when the lost printer is then disconnected and connected again), and a printer
  // disconnected while heard ends nothing.
  void on_connection(const std::string& printer_id, const std::string& now) {
    auto it = followed.find(printer_id);
    if (it == followed.end()) return;
    // What the printer did meanwhile is unknown: its next session's reports set the time again.
    it->second.total_duration.reset();
    if (it->second.lost_at) return;
    auto& f = it->second;
    if (now == "disconnected") {
      f.state = now;
    } else if (now == "error" && is_printing(f.state)) {
      f.lost_at = clock->now();
    }
  }

  // The first report that names print_stats after a drop decides what became of the print.
  void on_return(const std::string& printer_id, Followed& f, const std::string& print_state,
                 const std::string& file, const std::optional<std::string>& message,
                 const std::string& now) {
    std::optional<PrintEnd> end;
    if (file != f.file || print_state == "standby" || print_state == "ready") {
      end = lost();
    } else if (print_state == "complete") {
      end = PrintEnd{JobState::Completed, std::nullopt};
    } else if (print_state == "error") {
      end = PrintEnd{JobState::Failed, message};
    } else if (print_state == "cancelled") {
      end = PrintEnd{JobState::Canceled, std::nullopt};
    } else if (!is_printing(print_state)) {
      return;  // a state the printer has no word for here: wait for the next report
    }
    f.lost_at.reset();
    f.state = now;
    if (is_printing(now)) f.file = file;
    if (end) end_job(printer_id, std::move(*end), Ended::Lost);
  }

  // An error line right after the printer accepted a start is the end of that print when the
  // printer was in error already: its next report may repeat the same state, file and message.
  // From any other state the report that follows tells of the end.
  void on_error_line(const std::string& printer_id, const std::string& line) {
    auto it = followed.find(printer_id);
    if (it == followed.end() || it->second.lost_at || it->second.state != "error") return;
    end_job(printer_id, PrintEnd{JobState::Failed, line}, Ended::Unheard);
  }

  void handle(const core::PrinterStatusEvent& event) {
    const auto& status = event.value;
    if (!status.is_object()) return;
    std::string printer_id = status.value("printer_id", "");
    std::string now = status.value("state", "");
    if (event.from_connection) return on_connection(printer_id, now);
    if (event.print_error_line) return on_error_line(printer_id, *event.print_error_line);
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

    auto [it, first] = followed.try_emplace(
        printer_id,
        Followed{now, file, std::nullopt, message, {file, elapsed}, event.reported_total_duration});
    if (first) return;
    auto& f = it->second;
    const bool new_message = message && message != f.message;
    const bool new_run =
        std::pair(file, elapsed) != f.run || (event.reported_total_duration && f.total_duration &&
                                              *event.reported_total_duration != *f.total_duration);
    f.message = message;
    f.run = {file, elapsed};
    if (event.reported_total_duration) f.total_duration = event.reported_total_duration;
    if (f.lost_at) {
      if (event.reported_print_state) {
        on_return(printer_id, f, *event.reported_print_state, file, message, now);
      }
      return;
    }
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
    if (end) {
      end_job(printer_id, std::move(*end), is_printing(before) ? Ended::Running : Ended::Unheard);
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

}  // namespace dispatch::printing
