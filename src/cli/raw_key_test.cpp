// One raw key with a wake descriptor: the key typed on a pseudo-terminal once the prompt text
// shows, and the wake that ends a read nobody answers.

#include <gtest/gtest.h>
#include <pty.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "cli/prompt.hpp"
#include "output/stream.hpp"
#include "support/own_process.hpp"

namespace ovix::cli {
namespace {

using namespace std::chrono_literals;

class RawKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
    wake_ = ::eventfd(0, EFD_CLOEXEC);
    ASSERT_GE(wake_, 0);
  }
  void TearDown() override {
    if (helper_.joinable()) helper_.join();
    ::close(master_);
    ::close(slave_);
    ::close(wake_);
  }
  bool raw() const {
    termios t{};
    ::tcgetattr(slave_, &t);
    return (t.c_lflag & (ICANON | ISIG)) == 0;
  }
  int master_ = -1, slave_ = -1, wake_ = -1;
  std::thread helper_;
  std::string screen_;
  StreamCapture capture_{Stream::Stderr, screen_, true, false};
};

TEST_F(RawKeyTest, AKeyTypedOnceThePromptShowsIsReadRaw) {
  helper_ = std::thread([this] {
    for (int i = 0; i < 2000 && !raw(); ++i) std::this_thread::sleep_for(1ms);
    (void)!::write(master_, "\x03", 1);  // Ctrl+C is a key in raw mode, no signal
  });
  auto key = read_raw_key("Press: ", wake_, slave_);
  ASSERT_TRUE(key) << key.error().text;
  EXPECT_EQ(key->kind, Key::Kind::CtrlC);
  EXPECT_EQ(screen_, "Press: ");
  EXPECT_FALSE(raw()) << "the terminal's mode is put back";
}

// In a process of its own whose time is bounded: a read that does not hear its wake fails the
// case in seconds.
TEST_F(RawKeyTest, TheWakeEndsAReadNobodyAnswers) {
  test::in_own_process([this] {
    helper_ = std::thread([this] {
      std::this_thread::sleep_for(100ms);
      const std::uint64_t one = 1;
      (void)!::write(wake_, &one, sizeof one);
    });
    const auto started = std::chrono::steady_clock::now();
    auto key = read_raw_key("Press: ", wake_, slave_);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    helper_.join();
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().kind, PromptFailure::Kind::Woken);
    EXPECT_FALSE(raw());
  });
}

TEST_F(RawKeyTest, WithoutATerminalNothingIsShown) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  auto key = read_raw_key("Press: ", wake_, pipe_fds[0]);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().kind, PromptFailure::Kind::NoTerminal);
  EXPECT_EQ(screen_, "");
}

}  // namespace
}  // namespace ovix::cli
