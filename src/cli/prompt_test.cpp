#include "cli/prompt.hpp"

#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "cli/theme.hpp"
#include "output/stream.hpp"
#include "support/own_process.hpp"

namespace ovix::cli {
namespace {

using namespace std::chrono_literals;

bool canonical(int fd) {
  termios t{};
  ::tcgetattr(fd, &t);
  return (t.c_lflag & ICANON) != 0;
}

// A pseudo-terminal as the prompt's keyboard and a captured standard error as its screen.
// Keys are typed only once the prompt has put the terminal in raw mode, as a person would.
class PromptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
    set_unicode_symbols(true);
  }
  void TearDown() override {
    if (typist_.joinable()) typist_.join();
    ::close(master_);
    ::close(slave_);
    reset_unicode_symbols();
  }
  void type(std::vector<std::string> keys) {
    typist_ = std::thread([this, keys = std::move(keys)] {
      for (int i = 0; i < 2000 && canonical(slave_); ++i) std::this_thread::sleep_for(1ms);
      for (const std::string& key : keys) {
        (void)!::write(master_, key.data(), key.size());
        std::this_thread::sleep_for(80ms);  // longer than the wait for an escape sequence
      }
    });
  }
  // The last frame drawn.
  std::string last_frame() const {
    const std::size_t clear = screen_.rfind("\r\x1b[J");
    return clear == std::string::npos ? screen_ : screen_.substr(clear + 4);
  }
  int master_ = -1;
  int slave_ = -1;
  std::thread typist_;
  std::string screen_;
  StreamCapture capture_{Stream::Stderr, screen_, true, false};
};

const std::vector<SelectItem> kDevices = {
    {"OVX2L0001", "type: ovix_hand_2\naddress: 10.0.0.2"},
    {"OVX2R0002", ""},
    {"OVXGL0003", ""},
};

TEST_F(PromptTest, ArrowsAndEnterChooseAnEntry) {
  type({"\x1b[B", "\x1b[B", "\x1b[A", "\r"});
  const auto chosen = select("Select a device", kDevices, 0, 7, slave_);
  ASSERT_TRUE(chosen) << chosen.error().text;
  EXPECT_EQ(*chosen, 1u);
  EXPECT_TRUE(canonical(slave_));
  EXPECT_TRUE(
      screen_.starts_with("◆  Select a device\n"
                          "│  ● OVX2L0001\n"
                          "│    type: ovix_hand_2\n"
                          "│    address: 10.0.0.2\n"
                          "│  ○ OVX2R0002\n"
                          "│  ○ OVXGL0003\n"
                          "└  ↑↓ Navigate · Enter Select\n"))
      << screen_;
  EXPECT_EQ(last_frame(), "◇  Select a device\n│  OVX2R0002\n│\n");
  EXPECT_EQ(select_prompt_depth(), 0u);
}

TEST_F(PromptTest, EscapeLeavesWithNoAnswer) {
  type({"\x1b"});
  auto answer = prompt_answer_or_cancel(select("Select a device", kDevices, 2, 7, slave_));
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->has_value());
  EXPECT_EQ(last_frame(), "■  Select a device\n│  OVXGL0003\n└  Operation cancelled.\n");
  EXPECT_TRUE(canonical(slave_));
}

TEST_F(PromptTest, ConfirmDefaultsToNo) {
  type({"\r"});
  const auto yes = confirm("proceed?", false, slave_);
  ASSERT_TRUE(yes);
  EXPECT_FALSE(*yes);
  EXPECT_TRUE(
      screen_.starts_with("◆  proceed?\n│  ○ Yes\n│  ● No\n└  ↑↓ Navigate · Enter Select\n"))
      << screen_;
  EXPECT_EQ(last_frame(), "◇  proceed?\n│  No\n│\n");
}

TEST_F(PromptTest, ConfirmYesAfterMovingUp) {
  type({"\x1b[A", "\r"});
  const auto yes = confirm("proceed?", false, slave_);
  ASSERT_TRUE(yes);
  EXPECT_TRUE(*yes);
}

TEST_F(PromptTest, CtrlCIsAnInterruptionAndRestoresTheTerminal) {
  type({"\x03"});
  const auto yes = confirm("proceed?", false, slave_);
  ASSERT_FALSE(yes);
  EXPECT_EQ(yes.error().kind, PromptFailure::Kind::Interrupted);
  EXPECT_TRUE(yes.error().interrupted());
  EXPECT_TRUE(canonical(slave_));
  EXPECT_EQ(last_frame(), "■  proceed?\n│  No\n└  Operation cancelled.\n");
}

// A stop signal while a selection waits for its key ends it as Ctrl+C typed there does: an
// interruption, the terminal back in its mode, the frame drawn as cancelled. In a process of
// its own (the stop is the process's), whose time is bounded: a selection that does not hear
// the stop fails the case in seconds.
TEST_F(PromptTest, AStopSignalEndsASelectionAsItsInterruption) {
  test::in_own_process([this] {
    std::thread stopper([this] {
      for (int i = 0; i < 2000 && canonical(slave_); ++i) std::this_thread::sleep_for(1ms);
      std::this_thread::sleep_for(50ms);
      ::kill(::getpid(), SIGHUP);
    });
    const auto chosen = select("Select a user", kDevices, 0, 5, slave_);
    stopper.join();
    ASSERT_FALSE(chosen);
    EXPECT_EQ(chosen.error().kind, PromptFailure::Kind::Interrupted);
    EXPECT_TRUE(canonical(slave_));
    EXPECT_NE(last_frame().find("Operation cancelled."), std::string::npos) << last_frame();
  });
}

TEST_F(PromptTest, LongListsScroll) {
  std::vector<SelectItem> items;
  for (int i = 0; i < 5; ++i) items.push_back({"item " + std::to_string(i), ""});
  type({"\x1b[B", "\x1b[B", "\x1b[B", "\r"});
  const auto chosen = select("Pick", items, 0, 2, slave_);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(*chosen, 3u);
  // The frame before Enter: items 2 and 3 with marks for more above and below.
  EXPECT_NE(screen_.find("◆  Pick\n│  ↑\n│  ○ item 2\n│  ● item 3\n│  ↓\n"), std::string::npos)
      << screen_;
}

TEST_F(PromptTest, TextInputWithBackspaceValidationAndDefault) {
  type({"a", "d", "x", "\x7f", "\r", "a", "\r"});
  InputOptions options;
  options.placeholder = "name";
  options.validate = [](const std::string& text) -> std::optional<std::string> {
    if (text.size() < 3) return std::string("at least 3 characters");
    return std::nullopt;
  };
  const auto name = input("User name", options, slave_);
  ASSERT_TRUE(name);
  EXPECT_EQ(*name, "ada");
  EXPECT_TRUE(screen_.starts_with("◆  User name\n│  name\n└  \n")) << screen_;
  EXPECT_NE(screen_.find("■  User name\n│  ad\n└  at least 3 characters\n"), std::string::npos);
  EXPECT_EQ(last_frame(), "◇  User name\n│  ada\n│\n");

  if (typist_.joinable()) typist_.join();
  type({"\r"});
  InputOptions with_default;
  with_default.default_text = "default";
  const auto fallback = input("Name", with_default, slave_);
  ASSERT_TRUE(fallback);
  EXPECT_EQ(*fallback, "default");
}

TEST_F(PromptTest, SingleKeyAndMultiByteCharacters) {
  type({"é"});
  const auto key = wait_for_key("Press any key", slave_);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->kind, Key::Kind::Char);
  EXPECT_EQ(key->text, "é");
}

TEST_F(PromptTest, NoTerminalNoPrompt) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const auto chosen = select("Select a device", kDevices, 0, 7, fds[0]);
  ASSERT_FALSE(chosen);
  EXPECT_EQ(chosen.error().kind, PromptFailure::Kind::NoTerminal);
  EXPECT_FALSE(prompt_answer_or_cancel(confirm("x", false, fds[0])));
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_EQ(screen_, "");
}

TEST_F(PromptTest, PlainYesNoLine) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"Y \n", true}, {"yes\n", true}, {"\n", false}, {"no\n", false}, {"", false}};
  for (const auto& [line, expected] : cases) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    (void)!::write(fds[1], line.data(), line.size());
    ::close(fds[1]);
    screen_.clear();
    const auto answer = read_yes_no_line("proceed? [y/N] ", fds[0]);
    ::close(fds[0]);
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, expected) << line;
    EXPECT_EQ(screen_, "proceed? [y/N] ");
  }
}

// An end of input that is no hang-up (a pipe's writer gone, Ctrl+D typed at a terminal) is the
// answer "no" at once: only a terminal that hung up waits for the hang-up's signal.
TEST_F(PromptTest, AnEndOfInputThatIsNoHangUpAnswersNoAtOnce) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[1]);
  const struct {
    const char* name;
    int input;
  } cases[] = {{"a closed pipe", fds[0]}, {"Ctrl+D at a terminal", slave_}};
  ASSERT_EQ(::write(master_, "\x04", 1), 1);  // the terminal's end-of-file character
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto started = std::chrono::steady_clock::now();
    const auto answer = read_yes_no_line("proceed? [y/N] ", c.input);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_FALSE(*answer);
    // Far below the wait for a hang-up's signal (half a second), which a pipe never sends.
    EXPECT_LT(took, 250ms) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                           << " ms";
  }
  ::close(fds[0]);
}

TEST_F(PromptTest, FlowFramesAndLogMarks) {
  intro("ovix user");
  log_step("bundle read");
  note("Bundle", "user: ada");
  outro("done");
  outro_cancel("stopped");
  EXPECT_EQ(screen_,
            "┌  ovix user\n│\n"
            "◇  bundle read\n"
            "│\n●  Bundle ────╮\n│             │\n│  user: ada  │\n│             │\n"
            "├─────────────╯\n"
            "│\n└  done\n\n"
            "│\n└  stopped\n\n");
}

}  // namespace
}  // namespace ovix::cli
