#pragma once

// The command line's test seams (app/test_seams.hpp) set for the scope of one unit test.

#include <utility>

#include "app/test_seams.hpp"

namespace ovix::test {

/// While alive, the command line's seams are `seams`; the earlier ones come back at its end.
/// Made and ended on the test's thread while no thread of the code under test runs.
class ScopedTestSeams {
 public:
  explicit ScopedTestSeams(cli::TestSeams seams)
      : earlier_(cli::set_test_seams(std::move(seams))) {}
  ~ScopedTestSeams() { cli::set_test_seams(std::move(earlier_)); }
  ScopedTestSeams(const ScopedTestSeams&) = delete;
  ScopedTestSeams& operator=(const ScopedTestSeams&) = delete;

 private:
  cli::TestSeams earlier_;
};

}  // namespace ovix::test
