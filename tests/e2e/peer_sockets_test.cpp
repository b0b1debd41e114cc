// The Unix socket that a run's sharing session listens on
// ($XDG_RUNTIME_DIR/ovix-zenoh/<group>/<id>.peer) is gone once the run has ended, however it
// ended: by itself, by Ctrl+C, SIGTERM or SIGHUP. A run killed with SIGKILL cannot remove it;
// the next run that joins the group removes it, as nobody answers on it any more.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "param_e2e.hpp"
#include "support/ovix_run.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace ovix::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

/// The sessions' socket files below `runtime_dir`.
std::vector<std::string> peer_sockets(const fs::path& runtime_dir) {
  std::vector<std::string> found;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(runtime_dir / "ovix-zenoh", ec), end; !ec && it != end;
       it.increment(ec)) {
    if (it->path().extension() == ".peer") found.push_back(it->path().string());
  }
  return found;
}

class PeerSockets : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_ = start_hand({"--session-timeout-ms", "300"});
    ASSERT_FALSE(sim_.address.empty()) << "ovix-sim did not start";
    ::chmod(runtime_.path().c_str(), 0700);
  }
  RunOptions options() const {
    return {.env = ovix_env(home_, {{"NO_COLOR", "1"},
                                    {"TERM", "dumb"},
                                    {"XDG_RUNTIME_DIR", runtime_.path().string()}}),
            .stderr_file = home_.path() / "err.txt"};
  }
  /// `sub realtime_stream` (`count` frames, none: until stopped), started with its session
  /// open and its socket seen.
  std::unique_ptr<Child> start_sub(std::optional<int> count) {
    std::vector<std::string> args{"--jsonl", "sub", "realtime_stream"};
    if (count) args.insert(args.end(), {"--count", std::to_string(*count)});
    auto child = std::make_unique<Child>(bin_dir() / "ovix", at(sim_, args), options());
    EXPECT_TRUE(child->read_line(15s)) << "no frame arrived";
    EXPECT_EQ(peer_sockets(runtime_.path()).size(), 1u) << "the run has no socket of its own";
    return child;
  }

  SimDevice sim_;
  TempDir home_;
  TempDir runtime_;
};

TEST_F(PeerSockets, EachRunRemovesItsOwnWhateverWayItEnds) {
  struct Case {
    const char* what;
    int signal;  // 0: the run ends by itself
    int exit;    // -1: ended by the signal
  };
  const Case cases[] = {
      {"the run ends by itself", 0, 0},
      {"Ctrl+C", SIGINT, -1},
      {"SIGTERM", SIGTERM, -1},
      {"SIGHUP", SIGHUP, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto child = start_sub(c.signal == 0 ? std::optional<int>(3) : std::nullopt);
    if (HasFailure()) return;
    if (c.signal != 0) child->kill(c.signal);
    EXPECT_EQ(child->wait(), c.exit);
    const auto left = peer_sockets(runtime_.path());
    EXPECT_TRUE(left.empty()) << left.front();
    // The device's session of the run is released before the next case's run.
    std::this_thread::sleep_for(400ms);
  }
}

TEST_F(PeerSockets, AKilledRunsSocketIsRemovedByTheNextRun) {
  auto killed = start_sub(std::nullopt);
  if (HasFailure()) return;
  killed->kill(SIGKILL);
  killed->wait();
  ASSERT_EQ(peer_sockets(runtime_.path()).size(), 1u) << "a killed run cannot remove its socket";
  // The killed run's device session ends with the device's session time-out.
  std::this_thread::sleep_for(400ms);
  const RunResult next =
      run_program(bin_dir() / "ovix", at(sim_, {"get", "hw_version"}), {.env = options().env});
  EXPECT_EQ(next.exit_code, 0) << next.out << next.err;
  const auto left = peer_sockets(runtime_.path());
  EXPECT_TRUE(left.empty()) << left.front();
}

}  // namespace
}  // namespace ovix::test
