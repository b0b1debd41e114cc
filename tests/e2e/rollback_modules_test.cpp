// `ovix upgrade rollback` stopped while the hand's modules roll back, against ovix-sim playing a
// second-generation hand: the stop is answered at once, the notice says what is finished, and the
// row is what the modules' versions read back show, checked against what the hand runs 10 s
// later; a wait for modules that took the command and have not begun is said on stderr.

#include <cctype>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "firmware_e2e.hpp"
#include "param_e2e.hpp"
#include "rollback_e2e.hpp"
#include "support/sanitizers.hpp"

namespace ovix::test {
namespace {

using namespace std::chrono_literals;

struct ModulesStopCase {
  std::string name;
  std::vector<std::string> sim_args;
  std::vector<std::string> stages;   // the simulator's lines the stop comes at
  std::string status;                // the report's
  std::string error_end;             // the end of its error
  std::chrono::milliseconds within;  // from the last stop to the end
};

std::ostream& operator<<(std::ostream& out, const ModulesStopCase& c) { return out << c.name; }

class RollbackModulesStop : public ::testing::TestWithParam<ModulesStopCase> {};

TEST_P(RollbackModulesStop, IsAnsweredAtOnceWithWhatTheModulesRun) {
  const ModulesStopCase& c = GetParam();
  SimDevice sim = start_rollback_hand(c.sim_args);
  ASSERT_FALSE(sim.address.empty()) << "ovix-sim did not start";
  const StoppedRun r = stop_ovix_at(at(sim, {"--json", "upgrade", "rollback", "-y"}), SIGINT,
                                    at_stages(sim, c.stages));
  ASSERT_TRUE(r.signalled);
  // What is finished, said as the stop is heard.
  EXPECT_NE(r.err.find("Waiting for the hand to finish its rollback: its modules are given up "
                       "to 5 s more, what they run is read back, and the master is told to "
                       "switch only if every one of them switched; press Ctrl+C again to stop "
                       "waiting"),
            std::string::npos)
      << r.err;
  EXPECT_LT(r.after_signal, kSanitized ? c.within * 3 : c.within) << r.out << r.err;
  EXPECT_EQ(report_member(r.out, "status"), c.status) << r.out;
  const std::string error = unquoted(report_member(r.out, "error"));
  EXPECT_TRUE(error.ends_with(c.error_end)) << r.out;
  // Ended under the rollback's own hold, with its own code (a second stop would cut it short).
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_FALSE(sim.wait_for("\"master_rollback\"", 300ms)) << "the master was told";
  // Modules that took the command may still switch: the row must hold for what they run then.
  std::this_thread::sleep_for(10s);
  expect_row_true(unquoted(report_member(r.out, "status")), error, hand_runs(sim));
}

const std::string kStoppedIdle =
    "(Internal error: Rollback outcome unconfirmed: stopped while the hand's modules rolled back; "
    "read back, none of them had switched to their backup firmware, and having taken the command "
    "they may still switch; the master was not switched.)";

INSTANTIATE_TEST_SUITE_P(Waits, RollbackModulesStop,
                         ::testing::Values(
                             // Idle past the grace with none switched (they begin 9 s after the
                             // command): waited for until the stop, then read back at once.
                             ModulesStopCase{"idle modules awaited",
                                             {"--rollback-fault", "modules-late"},
                                             {"\"slave_rollback\"", "\"get\":\"slave_version\""},
                                             "\"unknown\"",
                                             kStoppedIdle,
                                             3s},
                             // In progress and never done: given 5 s more, then read back.
                             ModulesStopCase{"modules in progress",
                                             {"--process-ms", "600000"},
                                             {"\"slave_rollback\""},
                                             "\"unknown\"",
                                             kStoppedIdle,
                                             9s}),
                         [](const auto& info) {
                           std::string out;
                           for (const char ch : info.param.name)
                             out += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           return out;
                         });

// Modules that took the command and sit idle past the grace are waited for: the wait is said on
// standard error, whatever the output form, while it lasts.
TEST(RollbackModulesWait, AWaitForIdleModulesIsSaidOnStandardError) {
  SimDevice sim = start_rollback_hand({"--rollback-fault", "modules-late"});
  ASSERT_FALSE(sim.address.empty()) << "ovix-sim did not start";
  TempDir home;
  const RunResult r = ovix(home, at(sim, {"--json", "upgrade", "rollback", "-y"}),
                           {{"NO_COLOR", "1"}, {"TERM", "dumb"}});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.err.find("ZH2K000000000031: Waiting for the hand's modules to begin their "
                       "rollback (up to 1"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(report_member(r.out, "status"), "\"ok\"") << r.out;
}

}  // namespace
}  // namespace ovix::test
