// `ovix calib hand-model` as a user runs it, against ovix-sim's glove on a free loopback port:
// the Default user's refusal, the time limit and Ctrl+C during the collection.

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/ovix_run.hpp"
#include "support/process.hpp"
#include "support/sim/launch.hpp"
#include "support/temp_dir.hpp"

namespace ovix::test {
namespace {

constexpr const char* kGloveSn = "ZG1J000000000031";  // a left glove

// A home whose current SDK user is the named user "alice".
void write_named_user(const TempDir& home) {
  const auto dir = home.path() / ".ovix" / "sdk" / "users";
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "registry.toml") << "current_user_id = \"u_alice\"\n\n"
                                          "[[users]]\nuser_id = \"u_alice\"\ndisplay_name = \"alice\"\n"
                                          "is_default = false\ncreated_at = \"2026-12-01T00:00:00Z\"\n"
                                          "updated_at = \"2026-12-01T00:00:00Z\"\n";
}

std::vector<std::string> calib_at(const SimDevice& sim, std::vector<std::string> args) {
  std::vector<std::string> out = std::move(args);
  out.insert(out.end(), {"calib", "hand-model", "--address", sim.address});
  return out;
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class CalibHandModel : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_ = start_sim("glove", {"--device-layer", "--sn", kGloveSn});
    ASSERT_FALSE(sim_.address.empty()) << "ovix-sim did not start";
  }
  SimDevice sim_;
};

TEST_F(CalibHandModel, TheDefaultUserIsRefusedBeforeAnySession) {
  TempDir home;
  const RunResult r = ovix(home, calib_at(sim_, {"--json"}), {{"NO_COLOR", "1"}});
  EXPECT_EQ(r.exit_code, 2) << r.err;
  EXPECT_EQ(r.out,
            "{\n  \"schema_version\": 3,\n  \"event\": \"error\",\n  \"operation\": \"calibrate\",\n"
            "  \"calibration\": \"hand_model\",\n  \"status\": \"failed\",\n  \"error\": {\n    \"code\": 2,\n"
            "    \"kind\": \"usage\",\n    \"reason\": \"protected_object\",\n    \"message\": \"the default SDK user "
            "cannot run hand model calibration; create a named user with `ovix user create <name> --switch`, or "
            "select one with `ovix user switch <name>` first\",\n    \"hint\": \"\",\n"
            "    \"failure\": \"default_user\"\n  }\n}\n");
  EXPECT_FALSE(std::filesystem::exists(home.path() / ".ovix" / "calibration"));
}

TEST_F(CalibHandModel, TheTimeLimitEndsTheRunNotReached) {
  TempDir home;
  write_named_user(home);
  const RunResult limited = ovix(home, [&] {
    auto args = calib_at(sim_, {"--jsonl"});
    args.insert(args.end(), {"--timeout-s", "5"});
    return args;
  }(), {{"NO_COLOR", "1"}});
  EXPECT_EQ(limited.exit_code, 4) << limited.err;
  // Progress lines, one per event, then the error line.
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < limited.out.size()) {
    const std::size_t end = limited.out.find('\n', at);
    lines.push_back(limited.out.substr(at, end - at));
    at = end == std::string::npos ? limited.out.size() : end + 1;
  }
  ASSERT_GE(lines.size(), 2u) << limited.out;
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    EXPECT_TRUE(lines[i].starts_with(R"({"schema_version":3,"event":"progress",)")) << lines[i];
  }
  EXPECT_EQ(lines.back(),
            R"({"schema_version":3,"event":"error","operation":"calibrate","calibration":"hand_model",)"
            R"("status":"failed","device":{"sn":"ZG1J000000000031"},"user":{"user_id":"u_alice","display_name":"alice"},)"
            R"("error":{"code":4,"kind":"unavailable","reason":"not_reached",)"
            R"("message":"hand model calibration timed out after 5 seconds","hint":"","failure":"timeout"}})");
  // The run's recording ends "cancelled": the action stopped on the cancellation.
  const auto root = home.path() / ".ovix" / "calibration" / "recordings";
  ASSERT_TRUE(std::filesystem::exists(root));
  for (const auto& run : std::filesystem::directory_iterator(root)) {
    EXPECT_NE(read_text(run.path() / "manifest.json").find("\"status\": \"cancelled\""), std::string::npos);
  }
}

TEST_F(CalibHandModel, CtrlCDuringTheCollectionEndsCancelled) {
  TempDir home;
  write_named_user(home);
  const std::filesystem::path err = home.path() / "stderr.txt";
  Child child(bin_dir() / "ovix", calib_at(sim_, {"--jsonl"}),
              {.env = ovix_env(home, {{"NO_COLOR", "1"}}), .stderr_file = err});
  std::string last;
  for (int i = 0; i < 3; ++i) {
    auto line = child.read_line(std::chrono::seconds(20));
    ASSERT_TRUE(line) << "no progress line; stderr: " << read_text(err);
    EXPECT_TRUE(line->starts_with(R"({"schema_version":3,"event":"progress",)")) << *line;
  }
  child.kill(SIGINT);
  std::optional<std::string> line;
  while ((line = child.read_line(std::chrono::seconds(10)))) last = *line;
  EXPECT_EQ(child.wait(), -1) << "the run must end as an interrupt (exit code 130); stderr: " << read_text(err);
  EXPECT_EQ(last,
            R"({"schema_version":3,"event":"cancelled","operation":"calibrate","calibration":"hand_model",)"
            R"("status":"cancelled","device":{"sn":"ZG1J000000000031"},"user":{"user_id":"u_alice","display_name":"alice"},)"
            R"("reason":"interrupt"})");
  const auto root = home.path() / ".ovix" / "calibration" / "recordings";
  for (const auto& run : std::filesystem::directory_iterator(root)) {
    const std::string manifest = read_text(run.path() / "manifest.json");
    EXPECT_NE(manifest.find("\"status\": \"cancelled\""), std::string::npos) << manifest;
    EXPECT_NE(manifest.find("\"ended_at\""), std::string::npos);
  }
  EXPECT_FALSE(std::filesystem::exists(home.path() / ".ovix" / "sdk" / "users" / "u_alice" / "models" / "left_hand.urdf"));
}

}  // namespace
}  // namespace ovix::test
