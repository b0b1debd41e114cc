// Device sharing as users meet it: while one `ovix sub` holds the simulated hand, a second
// `ovix get` reaches the device through the first one's share and reads, and `ovix set` is
// refused with `session_held`. The second process names the device by serial number, which
// makes the SDK scan first; the processes run in a network namespace of the test's own, with
// only its loopback up, so that the scan has no interface to send on.
#include <unistd.h>

#include <csignal>
#include <filesystem>

#include "param_e2e.hpp"
#include "support/netns.hpp"
#include "support/zenoh_namespace.hpp"

namespace ovix::test {
namespace {

TEST(SubShare, ASecondProcessReadsThroughTheShareAndIsRefusedAWrite) {
  LoopbackNamespace ns("k-share");
  if (!ns.made()) GTEST_SKIP() << ns.why();
  const std::filesystem::path ip = ns.ip();
  const ZenohNamespace& zenoh = process_zenoh_namespace();
  auto env_of = [&](const TempDir& home) {
    auto env = ovix_env(home, zenoh_namespace_env());
    env["NO_COLOR"] = "1";
    env["XDG_RUNTIME_DIR"] = zenoh.runtime_dir;
    return env;
  };

  // The simulated hand, inside the namespace.
  TempDir sim_home;
  Child sim(ip,
            ns.inside(bin_dir() / "ovix-sim",
                      {"--kind", "hand2", "--bind", "127.0.0.1:0", "--sn", kParamHandSn}),
            {.env = env_of(sim_home)});
  const auto ready = sim.read_line(std::chrono::seconds(10));
  ASSERT_TRUE(ready) << "ovix-sim did not start";
  const std::string tag = "\"address\":\"";
  const std::size_t at = ready->find(tag) + tag.size();
  const std::string address = ready->substr(at, ready->find('"', at) - at);

  // The holder: a subscription that runs until it is stopped.
  TempDir holder_home;
  Child holder(
      ip, ns.inside(bin_dir() / "ovix", {"--jsonl", "sub", "hand/status", "--address", address}),
      {.env = env_of(holder_home), .stderr_file = holder_home.path() / "err.txt"});
  ASSERT_TRUE(holder.read_line(std::chrono::seconds(10))) << "the holder received nothing";

  TempDir home;
  const RunResult read = run_program(
      ip, ns.inside(bin_dir() / "ovix", {"--jsonl", "get", "handedness", "--sn", kParamHandSn}),
      {.env = env_of(home)});
  EXPECT_EQ(read.exit_code, 0) << "signal " << read.term_signal << "\n" << read.out << read.err;
  EXPECT_EQ(read.out, R"({"path":"handedness","value":2})"
                      "\n");  // right

  const RunResult write =
      run_program(ip,
                  ns.inside(bin_dir() / "ovix",
                            {"--jsonl", "set", "led/brightness", "9", "--sn", kParamHandSn}),
                  {.env = env_of(home)});
  EXPECT_EQ(write.exit_code, 4) << "signal " << write.term_signal << "\n" << write.out << write.err;
  EXPECT_NE(write.out.find(R"("reason":"session_held")"), std::string::npos) << write.out;

  // The holder still streams, and ends as interrupted on Ctrl+C.
  EXPECT_TRUE(holder.read_line(std::chrono::seconds(5)));
  holder.kill(SIGINT);
  EXPECT_EQ(holder.wait(), -1);
}

}  // namespace
}  // namespace ovix::test
