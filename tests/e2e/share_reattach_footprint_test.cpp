// A process that reaches a shared hand through its share and re-attaches each time a new
// holder takes the hand: ten times over, its threads, descriptors and resident memory stay
// level. ovix runs in one network namespace, ovix-sim in another, joined by a veth pair that
// the test makes (and deletes). Needs `ip` and network namespaces (support/netns.hpp); skipped
// with a message otherwise.
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "share_takeover.hpp"
#include "support/bytes.hpp"
#include "support/sanitizers.hpp"

namespace ovix::test {
namespace share_takeover {
namespace {

using namespace std::chrono_literals;

/// What a process holds: its threads, its open descriptors, its resident memory (KiB).
struct Footprint {
  long threads = -1;
  long descriptors = -1;
  long resident_kib = -1;
};

long status_field(int pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(name + ":")) return std::stol(line.substr(name.size() + 1));
  }
  return -1;
}

long descriptors_of(int pid) {
  std::error_code ec;
  long n = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end;
       !ec && it != end; it.increment(ec)) {
    ++n;
  }
  return ec ? -1 : n;
}

/// The process's footprint at rest: the least of a few looks 200 ms apart, so that a thread or
/// descriptor of a moment (a log rotation, a probe) is not taken for one that stays.
Footprint footprint_of(int pid) {
  Footprint least;
  for (int i = 0; i < 5; ++i) {
    if (i > 0) std::this_thread::sleep_for(200ms);
    const Footprint now{status_field(pid, "Threads"), descriptors_of(pid),
                        status_field(pid, "VmRSS")};
    if (least.threads < 0 || now.threads < least.threads) least.threads = now.threads;
    if (least.descriptors < 0 || now.descriptors < least.descriptors) {
      least.descriptors = now.descriptors;
    }
    if (least.resident_kib < 0 || now.resident_kib < least.resident_kib) {
      least.resident_kib = now.resident_kib;
    }
  }
  return least;
}

/// A follower's device and the topic it and each holder read.
struct FollowerCase {
  const char* name;
  const char* kind;
  const char* sn;
  bool device_layer;  ///< the device's services too (its log, its error codes)
  const char* topic;
};

// The row's name in a test's listing.
void PrintTo(const FollowerCase& c, std::ostream* os) { *os << c.name; }

class ReattachFootprint : public ShareTakeover,
                          public ::testing::WithParamInterface<FollowerCase> {};

TEST_P(ReattachFootprint, AFollowerKeepsItsFootprintLevelOverTenReattaches) {
  // Each round the holder is stopped and a new one started at once: it finds the device free
  // and connects before the follower's turn comes, so the follower finds the new holder's share
  // and re-attaches to it. Measured after each re-attach, once the follower streams again.
  if (kSanitized) GTEST_SKIP() << "a sanitizer's allocator keeps memory its own way";
  const FollowerCase& c = GetParam();
  constexpr int kRounds = 10;
  start_device(
      c.device_layer ? std::vector<std::string>{"--device-layer"} : std::vector<std::string>{},
      c.kind, c.sn);
  TempDir follower_home;
  std::vector<std::unique_ptr<TempDir>> holder_homes;
  holder_homes.push_back(std::make_unique<TempDir>());
  auto holder = start(*holder_homes.back(), {"--jsonl", "sub", c.topic});
  ASSERT_TRUE(printed_a_line(*holder_homes.back(), 30s)) << "the holder received nothing";
  auto follower = start(follower_home, {"sub", c.topic, "--count", "100000000"});
  ASSERT_TRUE(printed_a_line(follower_home, 30s)) << "the follower received nothing";
  const auto out = follower_home.path() / "out.txt";

  std::vector<Footprint> seen;
  for (int round = 1; round <= kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    holder->kill(SIGINT);
    holder->wait();
    holder_homes.push_back(std::make_unique<TempDir>());
    holder = start(*holder_homes.back(), {"--jsonl", "sub", c.topic});
    ASSERT_TRUE(printed_a_line(*holder_homes.back(), 30s)) << "the new holder received nothing";
    // Its re-attach logged, then frames through the new share.
    const auto until = Clock::now() + 60s;
    while (occurrences(sdk_log_text(follower_home), "New bridge already exists") <
               static_cast<std::size_t>(round) &&
           Clock::now() < until) {
      std::this_thread::sleep_for(100ms);
    }
    const std::string log = sdk_log_text(follower_home);
    ASSERT_EQ(occurrences(log, "New bridge already exists"), static_cast<std::size_t>(round))
        << log;
    ASSERT_EQ(log.find("Takeover succeeded"), std::string::npos)
        << "the follower took the device instead of re-attaching";
    const std::size_t printed = read_file(out).size();
    const auto streaming = Clock::now() + 30s;
    while (read_file(out).size() <= printed && Clock::now() < streaming) {
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_GT(read_file(out).size(), printed) << "no frame after the re-attach";
    std::this_thread::sleep_for(1s);
    seen.push_back(footprint_of(follower->pid()));
  }
  std::string table;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    table += "round " + std::to_string(i + 1) + ": " + std::to_string(seen[i].threads) +
             " threads, " + std::to_string(seen[i].descriptors) + " descriptors, " +
             std::to_string(seen[i].resident_kib) + " KiB resident\n";
  }
  // The first two re-attaches start what each later one replaces (with the device's services
  // the second keeps one more link's threads than the first); from then on nothing may add up.
  const Footprint& second = seen[1];
  const Footprint& last = seen.back();
  EXPECT_LE(last.threads, second.threads) << table;
  EXPECT_LE(last.descriptors, second.descriptors) << table;
  // When each replaced link's threads left what they had freed resident, in arenas of their
  // own, these rounds added 1.4-2.5 MiB (measured on 15 cores). Now 0.3-0.6 MiB.
  EXPECT_LT(last.resident_kib - second.resident_kib, 1280) << table;

  follower->kill(SIGINT);
  EXPECT_EQ(follower->wait(), -1) << read_file(follower_home.path() / "err.txt");
  holder->kill(SIGINT);
  holder->wait();
}

INSTANTIATE_TEST_SUITE_P(Followers, ReattachFootprint,
                         ::testing::Values(FollowerCase{"hand_joint_states", "hand2", kSn, false,
                                                        "joint_states"},
                                           FollowerCase{"glove_imu_palm", "glove",
                                                        "ZG1J000000000074", true, "imu_raw/palm"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace share_takeover
}  // namespace ovix::test
