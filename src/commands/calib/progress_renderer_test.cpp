#include "commands/calib/progress_renderer.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "cli/theme.hpp"
#include "output/stream.hpp"
#include "output/style.hpp"
#include "support/env.hpp"
#include "support/terminal_text.hpp"

namespace ovix::cli::calib {
namespace {

using namespace std::chrono_literals;

sdk::FeedbackEvent pose_event(std::string_view state, std::uint32_t index, float elapsed = 0) {
  sdk::FeedbackEvent e("calibrate");
  e.with_string("state", state)
      .with_u32("step_index", index)
      .with_u32("step_total", 6)
      .with_string("step_name", "flat_open");
  if (state == "collecting")
    e.with_f32("collect_elapsed", elapsed).with_f32("collect_target", 1.0f);
  return e;
}

// The live guide's thread against a slow terminal; standard error is a pipe of the test's own
// while the solve's capture holds it.
class LiveGuide : public ::testing::Test {
 protected:
  void SetUp() override {
    apply_no_color();
    set_unicode_symbols(true);
    ASSERT_EQ(::pipe2(fds_, O_CLOEXEC | O_NONBLOCK), 0);
    original_ = ::dup(STDERR_FILENO);
    ::dup2(fds_[1], STDERR_FILENO);
    ::close(fds_[1]);
  }
  void TearDown() override {
    ::dup2(original_, STDERR_FILENO);
    ::close(original_);
    ::close(fds_[0]);
    reset_unicode_symbols();
  }
  std::string stderr_text() {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds_[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }

  HandModelProgressRenderer::Options options(std::chrono::milliseconds write_time,
                                             bool fails = false, bool colour = false) {
    HandModelProgressRenderer::Options o;
    o.mode = OutputMode::Human;
    o.terminal = true;
    o.terminal_facts = [colour] { return TerminalFacts{100, 40, false, colour}; };
    o.terminal_write = [this, write_time, fails](std::string_view text) {
      std::this_thread::sleep_for(write_time);
      std::lock_guard lock(mutex_);
      drawn_.emplace_back(text);
      return !fails;
    };
    return o;
  }
  std::vector<std::string> drawn() {
    std::lock_guard lock(mutex_);
    return drawn_;
  }

  test::ScopedEnv plain_{"NO_COLOR", "1"};
  int fds_[2] = {-1, -1};
  int original_ = -1;
  std::mutex mutex_;
  std::vector<std::string> drawn_;
};

TEST_F(LiveGuide, ASlowTerminalDrawsTheNewestEventAndNeverLosesTheLastPose) {
  HandModelProgressRenderer renderer(options(20ms));
  ASSERT_TRUE(renderer.threaded());
  // Fifty events within a few milliseconds: the SDK's side never waits for the terminal.
  const auto began = std::chrono::steady_clock::now();
  for (int i = 1; i <= 50; ++i)
    renderer.deliver(pose_event("collecting", 5, static_cast<float>(i) / 50.0f));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 200ms);
  // The last pose's "done" returns only once it is drawn.
  renderer.deliver(pose_event("done", 5));
  const std::vector<std::string> at_done = drawn();
  ASSERT_FALSE(at_done.empty());
  EXPECT_TRUE(at_done.back().ends_with("Step 6/6 finished \u00b7 Flat open hand\n"))
      << at_done.back();
  // Far fewer drawings than events, the newest collecting state among them (2.0/2.0 s).
  EXPECT_LT(at_done.size(), 20u);
  EXPECT_NE(at_done[at_done.size() - 2].find("Collecting \u00b7 2.0/2.0s"), std::string::npos)
      << at_done[at_done.size() - 2];
  // The solve's capture holds standard error now: what the solver writes does not show.
  const std::string_view solver = "[lm] iter 1: cost 4\n";
  (void)::write(STDERR_FILENO, solver.data(), solver.size());
  renderer.finish(GuideOutcome{GuideOutcome::Kind::Success, {}});
  const std::string err = stderr_text();
  EXPECT_EQ(err.find("[lm]"), std::string::npos) << err;
  EXPECT_NE(err.find("Optimizing hand model"), std::string::npos) << err;
  EXPECT_EQ(drawn().size(), at_done.size()) << "no block shown at the end: nothing more drawn";
}

// Colour on: the drawings are styled, never with a style shown as text, and a step's outside
// text reaches the terminal made visible.
TEST_F(LiveGuide, ColourOnDrawsStylesNotEscapes) {
  set_colour_enabled(Stream::Stderr, true);
  set_colour_enabled(Stream::Stdout, true);
  {
    HandModelProgressRenderer renderer(options(0ms, false, true));
    sdk::FeedbackEvent odd("calibrate");
    odd.with_string("state", "waiting_stable")
        .with_u32("step_index", 2)
        .with_u32("step_total", 6)
        .with_string("step_name", "pinch\x1b[2J_ring\x07");
    renderer.deliver(odd);
    // The guide draws the newest event only: the odd step is drawn before the next comes.
    for (auto end = std::chrono::steady_clock::now() + 5s;
         drawn().empty() && std::chrono::steady_clock::now() < end;) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_FALSE(drawn().empty()) << "the odd step was never drawn";
    renderer.deliver(pose_event("collecting", 5, 0.5f));
    renderer.deliver(pose_event("done", 5));
    renderer.finish(GuideOutcome{GuideOutcome::Kind::Success, {}});
  }
  set_colour_enabled(Stream::Stderr, false);
  set_colour_enabled(Stream::Stdout, false);
  std::string all;
  for (const std::string& d : drawn()) all += d;
  all += stderr_text();
  EXPECT_EQ(test::screen_fault(all), "");
  EXPECT_EQ(all.find("\x1b[2J"), std::string::npos) << "the step's sequence reached the terminal";
  EXPECT_NE(all.find("\x1b[38;"), std::string::npos) << "styled: " << all;
  EXPECT_NE(test::without_styles(all).find("Step 6/6 finished \u00b7 Flat open hand"),
            std::string::npos)
      << all;
}

TEST_F(LiveGuide, ADrawingFailureIsOneWarningAtTheFinish) {
  HandModelProgressRenderer renderer(options(0ms, true));
  for (int i = 0; i < 5; ++i) {
    renderer.deliver(pose_event("collecting", 1, 0.1f * i));
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(stderr_text(), "") << "nothing before the finish";
  renderer.finish(GuideOutcome{GuideOutcome::Kind::Cancelled, {}});
  EXPECT_EQ(drawn().size(), 1u) << "drawing stops at the first failure";
  EXPECT_EQ(stderr_text(),
            "warning: hand model progress rendering failed: cannot write to standard error\n");
  renderer.finish(GuideOutcome{GuideOutcome::Kind::Cancelled, {}});
  EXPECT_EQ(stderr_text(), "") << "finished once";
}

}  // namespace
}  // namespace ovix::cli::calib
