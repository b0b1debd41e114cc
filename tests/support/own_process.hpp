#pragma once

// A case's body run in a process of its own: for what is the process's for good (a stop signal
// once caught, the stop it starts), and for a wait that must end by itself, bounded so that one
// that does not fails the case in seconds instead of hanging the test program.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "support/sanitizers.hpp"

namespace ovix::test {

/// How long a body run by `in_own_process` may take before its process is ended.
inline constexpr unsigned kOwnProcessSeconds = kSanitized ? 60 : 15;

/// Runs `body` in a child process (a threadsafe death test) in which the stop signals (SIGINT,
/// SIGTERM, SIGHUP) are not ignored, whatever the test program was started with (`nohup`), and
/// which ends by SIGALRM after `seconds`. The case fails when an expectation in `body`
/// failed (the child's output, shown with the failure, says which), when the child ended any
/// other way than by returning from `body`, or when it ran out of time.
template <class Body>
void in_own_process(Body body, unsigned seconds = kOwnProcessSeconds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        for (const int number : {SIGINT, SIGTERM, SIGHUP, SIGALRM}) {
          struct sigaction current {};
          ::sigaction(number, nullptr, &current);
          if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_IGN) continue;
          current.sa_handler = SIG_DFL;
          ::sigaction(number, &current, nullptr);
        }
        ::alarm(seconds);
        body();
        std::fflush(nullptr);
        std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "")
      << "a child ended by signal " << SIGALRM << " (SIGALRM) ran longer than " << seconds << " s";
}

}  // namespace ovix::test
