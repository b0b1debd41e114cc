#pragma once

// The shared part of the takeover tests: processes on one simulated device found by scan, as
// terminals of one user. ovix runs in one network namespace, ovix-sim in another, joined by a
// veth pair that the fixture makes (and deletes). Needs `ip` and network namespaces
// (support/netns.hpp); skipped with a message otherwise.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/files.hpp"
#include "support/json.hpp"
#include "support/netns.hpp"
#include "support/ovix_run.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/zenoh_namespace.hpp"

namespace ovix::test::share_takeover {

using Clock = std::chrono::steady_clock;

inline constexpr const char* kNet = "10.203.71";
inline constexpr const char* kSn = "ZH2K000000000072";

class ShareTakeover : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    pair_ = namespace_pair_for_test(kNet, why);
    if (!pair_) GTEST_SKIP() << why;
  }

  /// Starts the simulated device (a hand unless `kind` says otherwise) in namespace b, found by
  /// broadcast discovery; `extra` options.
  void start_device(std::vector<std::string> extra = {}, const std::string& kind = "hand2",
                    const std::string& sn = kSn) {
    std::vector<std::string> args = {"netns",
                                     "exec",
                                     pair_->b(),
                                     (bin_dir() / "ovix-sim").string(),
                                     "--kind",
                                     kind,
                                     "--sn",
                                     sn,
                                     "--bind",
                                     std::string(kNet) + ".2:7400",
                                     "--discovery-bind",
                                     "0.0.0.0:50000"};
    args.insert(args.end(), extra.begin(), extra.end());
    sim_ = std::make_unique<Child>(pair_->ip(), args);
    ASSERT_TRUE(sim_->read_line(std::chrono::seconds(10))) << "ovix-sim did not start";
  }

  /// The environment of a user's terminal: its HOME, the test's sharing namespace.
  std::map<std::string, std::optional<std::string>> env_of(const TempDir& home) const {
    auto extra = zenoh_namespace_env();
    extra.emplace("NO_COLOR", "1");
    extra.emplace("TERM", "dumb");
    return ovix_env(home, std::move(extra));
  }

  std::vector<std::string> in_a(std::vector<std::string> args) const {
    std::vector<std::string> full = {"netns", "exec", pair_->a(), (bin_dir() / "ovix").string()};
    full.insert(full.end(), args.begin(), args.end());
    return full;
  }

  /// `ovix args` in namespace a, running on; its standard output goes to `home`/out.txt, its
  /// standard error to `home`/err.txt (files: a reader that lags never holds the program up).
  /// With a `tag`, the files are `tag`.out.txt and `tag`.err.txt.
  std::unique_ptr<Child> start(const TempDir& home, std::vector<std::string> args,
                               const std::string& tag = "") const {
    RunOptions options;
    options.env = env_of(home);
    options.stdout_to = Stream::File;
    options.stdout_file = home.path() / (tag.empty() ? "out.txt" : tag + ".out.txt");
    options.stderr_file = home.path() / (tag.empty() ? "err.txt" : tag + ".err.txt");
    return std::make_unique<Child>(pair_->ip(), in_a(std::move(args)), options);
  }

  /// Waits until `home`/out.txt (or `tag`.out.txt) holds a whole line; false when none came
  /// within `limit`.
  static bool printed_a_line(const TempDir& home, std::chrono::milliseconds limit,
                             const std::string& tag = "") {
    const auto end = Clock::now() + limit;
    const auto out = home.path() / (tag.empty() ? "out.txt" : tag + ".out.txt");
    while (Clock::now() < end) {
      if (read_file(out).find('\n') != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  RunResult run(const TempDir& home, std::vector<std::string> args) const {
    RunOptions options;
    options.env = env_of(home);
    options.timeout = std::chrono::seconds(60);
    return run_program(pair_->ip(), in_a(std::move(args)), options);
  }

  std::unique_ptr<NamespacePair> pair_;
  std::unique_ptr<Child> sim_;
};

/// The lines of a text.
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  for (std::size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', at)) {
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

/// A member of the message line's header ("seq", "timestamp_us").
inline std::optional<std::uint64_t> header_field(const std::string& line, std::string_view name) {
  const base::json::Value value = json_value(line);
  const base::json::Value* header = value.find("header");
  const base::json::Value* field = header != nullptr ? header->find(name) : nullptr;
  if (field == nullptr || !field->is_number()) return std::nullopt;
  return field->as_number().as_u64();
}

/// Waits until the file holds `needle`; false when it did not within `limit`.
inline bool wait_for_text(const std::filesystem::path& file, const std::string& needle,
                          std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (read_file(file).find(needle) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

/// A number of the frame's own: a member of the message line's header ("seq"), or of the
/// message itself.
struct Counter {
  const char* member;
  bool in_header;
  std::uint64_t modulo;  ///< the counter wraps to 0 after modulo - 1 (0: never)
};

inline std::optional<std::uint64_t> counter_of(const std::string& line, const Counter& counter) {
  if (counter.in_header) return header_field(line, counter.member);
  const base::json::Value value = json_value(line);
  const base::json::Value* field = value.find(counter.member);
  if (field == nullptr || !field->is_number()) return std::nullopt;
  return field->as_number().as_u64();
}

/// What a sub that stayed printed: its whole count, nothing on standard error but its first
/// line, and within each link the device's frames numbered one by one: no frame is missing
/// outside the takeover's gap, which is the one break in the numbers and comes after the
/// frames printed by the time the holder ended (`before_end`). With header stamps, the gap is
/// also the one pause in the stream.
inline void check_stream_across_the_takeover(const TempDir& home, const std::string& topic,
                                             const std::string& kind, std::size_t count,
                                             const Counter& counter, std::size_t before_end) {
  const std::vector<std::string> lines = lines_of(read_file(home.path() / "out.txt"));
  ASSERT_EQ(lines.size(), count) << (lines.empty() ? "" : lines.back());
  EXPECT_EQ(read_file(home.path() / "err.txt"),
            "subscribed to '" + topic + "' (" + kind + "Ctrl+C to stop)\n");
  std::vector<std::size_t> breaks;
  std::uint64_t longest_pause_us = 0;
  std::size_t longest_at = 0;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const auto number = counter_of(lines[i], counter);
    const auto before = counter_of(lines[i - 1], counter);
    ASSERT_TRUE(number && before) << lines[i - 1] << "\n" << lines[i];
    const std::uint64_t expected =
        counter.modulo != 0 ? (*before + 1) % counter.modulo : *before + 1;
    if (*number != expected) breaks.push_back(i);
    if (!counter.in_header) continue;
    const auto stamp = header_field(lines[i], "timestamp_us");
    const auto stamp_before = header_field(lines[i - 1], "timestamp_us");
    ASSERT_TRUE(stamp && stamp_before) << lines[i - 1] << "\n" << lines[i];
    if (*stamp > *stamp_before && *stamp - *stamp_before > longest_pause_us) {
      longest_pause_us = *stamp - *stamp_before;
      longest_at = i;
    }
  }
  ASSERT_LE(breaks.size(), 1u);
  if (breaks.size() == 1) {
    EXPECT_GE(breaks[0], before_end) << "a break before the holder ended";
  }
  if (counter.in_header) {
    EXPECT_GT(longest_pause_us, 1'000'000u) << "no takeover was seen";
    if (breaks.size() == 1) {
      EXPECT_EQ(breaks[0], longest_at);
    }
  }
}

/// The text of the SDK's log files in `home`.
inline std::string sdk_log_text(const TempDir& home) {
  std::string text;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(home.path() / ".ovix" / "logs", ec)) {
    if (e.path().filename().string().starts_with("sdk_")) text += read_file(e.path());
  }
  return text;
}

}  // namespace ovix::test::share_takeover
