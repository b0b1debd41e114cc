#pragma once

// A case's body run in a process of its own: for what is the process's for good (a stop signal
// once caught, the stop it starts), and for a wait that must end by itself, bounded so that one
// that does not fails the case in seconds instead of hanging the test program.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "support/env.hpp"
#include "support/sanitizers.hpp"
#include "support/temp_dir.hpp"

namespace ovix::test {

/// How long a body run by `in_own_process` may take before its process is ended.
inline constexpr unsigned kOwnProcessSeconds = kSanitized ? 60 : 15;

/// The start of a child of `in_own_process`: the stop signals (SIGINT, SIGTERM, SIGHUP) and
/// SIGALRM not ignored, whatever the test program was started with (`nohup`, a shell's
/// background job), and SIGALRM due after `seconds`.
inline void begin_own_process(unsigned seconds) {
  for (const int number : {SIGINT, SIGTERM, SIGHUP, SIGALRM}) {
    struct sigaction current {};
    ::sigaction(number, nullptr, &current);
    if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_IGN) continue;
    current.sa_handler = SIG_DFL;
    ::sigaction(number, &current, nullptr);
  }
  ::alarm(seconds);
}

/// The child's part of `in_own_process` and `in_own_process_ended_by`: begun, `body` run, and
/// ended with 0 unless an expectation in it failed (1), should `body` return at all.
template <class Body>
[[noreturn]] void own_process_child(Body& body, unsigned seconds) {
  begin_own_process(seconds);
  body();
  std::fflush(nullptr);
  std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
}

/// The temporary folder of a child of `in_own_process` while it lives: the child runs the test
/// from its start, its fixture's folders made anew, and ends without removing them, so they go
/// in a folder of the parent's (TMPDIR, which the child inherits), removed after the child.
class OwnProcessTemp {
 public:
  OwnProcessTemp() : env_("TMPDIR", dir_.path().string()) {}

 private:
  TempDir dir_;
  ScopedEnv env_;
};

/// Runs `body` in a child process (a threadsafe death test) begun by `begin_own_process`, which
/// ends by SIGALRM after `seconds`. The case fails when an expectation in `body` failed (the
/// child's output, shown with the failure, says which), when the child ended any other way than
/// by returning from `body`, or when it ran out of time.
template <class Body>
void in_own_process(Body body, unsigned seconds = kOwnProcessSeconds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const OwnProcessTemp temp;
  EXPECT_EXIT(own_process_child(body, seconds), ::testing::ExitedWithCode(0), "")
      << "a child ended by signal " << SIGALRM << " (SIGALRM) ran longer than " << seconds << " s";
}

/// As `in_own_process`, for a `body` that ends its process by `signal` (a stop's last step): the
/// case fails unless the child ended by that signal, its standard error matching `error` (a
/// regular expression, as death tests take it).
template <class Body>
void in_own_process_ended_by(int signal, Body body, const char* error = "",
                             unsigned seconds = kOwnProcessSeconds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const OwnProcessTemp temp;
  EXPECT_EXIT(own_process_child(body, seconds), ::testing::KilledBySignal(signal), error)
      << "the child was to end by signal " << signal;
}

}  // namespace ovix::test
