// `ovix` under test meets only the device shares of its own test process: a device shared by a
// program in another sharing namespace of this machine (another test's, another user's) is not
// listed, the same share made in the test's own namespace is. ovix runs in a network namespace
// the test makes, so its broadcast scan reaches no interface of the machine. Needs `ip` and
// network namespaces (support/netns.hpp); skipped with a message otherwise.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/netns.hpp"
#include "support/ovix_run.hpp"
#include "support/process.hpp"
#include "support/sim/launch.hpp"
#include "support/temp_dir.hpp"
#include "support/zenoh_namespace.hpp"

namespace ovix::test {
namespace {

using namespace std::chrono_literals;

/// Every "zenoh://..." address in `out`, in order.
std::vector<std::string> zenoh_addresses(const std::string& out) {
  std::vector<std::string> found;
  for (auto at = out.find("zenoh://"); at != std::string::npos; at = out.find("zenoh://", at + 1)) {
    found.push_back(out.substr(at, out.find_first_of("\"\n ", at) - at));
  }
  return found;
}

TEST(SharingNamespace, DeviceListSeesTheSharesOfItsOwnTestOnly) {
  std::string why;
  const auto pair = namespace_pair_for_test("10.204.9", why);
  if (!pair) GTEST_SKIP() << why;

  TempDir home;
  TempDir elsewhere;  // another sharing namespace: same scouting group, another runtime folder
  struct Row {
    const char* name;
    bool own;
  };
  const Row rows[] = {{"a share in another namespace", false}, {"a share in the test's own", true}};
  for (const Row& row : rows) {
    SimDevice sim = start_sim("hand2", {"--sn", "ZH2K000000000071"});
    ASSERT_FALSE(sim.address.empty()) << row.name;
    RunOptions holder_options;
    if (row.own) {
      holder_options.env = zenoh_namespace_env();
    } else {
      holder_options.env = {{"XDG_RUNTIME_DIR", elsewhere.path().string()},
                            {"OVIX_ZENOH_SCOUTING_ADDRESS", process_zenoh_namespace().group},
                            {std::string(kZenohNamespaceGiven), "1"}};
    }
    holder_options.env.insert({{"HOME", home.path().string()},
                               {"OVIX_TELEMETRY_NO_UPLOAD", "1"},
                               {"OVIX_NO_UPDATE_CHECK", "1"}});
    Child holder(bin_dir() / "ovix-share-holder", {"--address", sim.address}, holder_options);
    const auto shared = holder.read_line(15s);
    ASSERT_TRUE(shared.has_value()) << row.name << ": the holder did not share the device";
    ASSERT_EQ(*shared, R"({"key":"ZH2K000000000071"})") << row.name;

    RunOptions list;
    list.env = ovix_env(home, {{"NO_COLOR", "1"}, {"TERM", "dumb"}});
    const RunResult r = run_program(pair->ip(),
                                    {"netns", "exec", pair->a(), (bin_dir() / "ovix").string(),
                                     "--jsonl", "device", "list", "--timeout", "1"},
                                    list);
    EXPECT_EQ(zenoh_addresses(r.out), row.own ? std::vector<std::string>{"zenoh://ZH2K000000000071"}
                                              : std::vector<std::string>{})
        << row.name << "\n"
        << r.out << r.err;

    holder.kill(SIGTERM);
    EXPECT_EQ(holder.wait(), 0) << row.name;
  }
}

}  // namespace
}  // namespace ovix::test
