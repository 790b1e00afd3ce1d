#pragma once
// A table of the agent's steps that write a temporary, each killed where its temporary stands and
// followed by a start: nothing of the step is left, in the data folder or in the system
// temporary folder (the test's own, through TMPDIR). `Base` is the fixture that starts the agent
// (IdentityCloud or one made from it).
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cloud_testing.hpp"
#include "support/folder_watch.hpp"
#include "support/killed_step_testing.hpp"

namespace cloud_test {

struct KilledStepRow {
  std::string step;
  // Starts the step; a reason when it cannot be driven here.
  std::function<std::optional<std::string>()> start;
  // What the step's temporaries are.
  std::function<bool(const fs::path&)> temporary;
  // Where the temporary has no name to see (a nameless file beside a caller's destination), or
  // where it is made before the point the step is held at: the step is reached when this says
  // so; else when a temporary is on disk.
  std::function<bool()> reached = nullptr;
};

template <class Base>
class KilledSteps : public Base {
 protected:
  std::map<std::string, std::string> extra_env() override {
    std::map<std::string, std::string> env = Base::extra_env();
    fs::create_directories(temp());
    env["TMPDIR"] = temp().string();
    return env;
  }
  fs::path temp() const { return this->dir_.path() / "tmp"; }

  // Each row in turn: started, reached, the agent killed, `hold` ended, the agent started again
  // and what the row's step left looked for.
  void kill_each(const std::vector<KilledStepRow>& rows, support::ReadHold& hold) {
    for (const auto& row : rows) {
      SCOPED_TRACE(row.step);
      if (auto reason = row.start()) {
        std::cerr << "skipped: " << row.step << ": " << *reason << "\n";
        hold.end();
        continue;
      }
      const auto seen = [&] {
        return !support::entries_under(this->dir_.path(), row.temporary).empty();
      };
      // Looked at again at each change under the test's folder and when the hold takes a read.
      ASSERT_TRUE(support::wait_under(this->dir_.path(), std::chrono::seconds(60),
                                      row.reached ? row.reached : std::function<bool()>(seen),
                                      hold.held_signal()))
          << this->agent_->stderr_text();
      this->agent_->signal(SIGKILL);
      hold.end();
      ASSERT_EQ(this->agent_->wait_exit(std::chrono::seconds(60)), 128 + SIGKILL);
      this->start();
      EXPECT_EQ(support::entries_under(this->dir_.path(), row.temporary), std::vector<fs::path>());
      // The per-user folders of the temporary folder hold nothing of a dead run.
      EXPECT_EQ(support::entries_under(temp(),
                                       [](const fs::path& p) {
                                         const std::string name = p.filename().string();
                                         return name.starts_with("submit-") ||
                                                name.starts_with("agent-") ||
                                                name.starts_with("daemon-");
                                       }),
                std::vector<fs::path>());
    }
  }
};

}  // namespace cloud_test
