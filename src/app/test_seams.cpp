#include "app/test_seams.hpp"

#include <utility>

namespace ovix::cli {
namespace {

TestSeams& seams() noexcept {
  // Never destroyed: threads left running as the process ends may still read a seam.
  static TestSeams* const set = new TestSeams();
  return *set;
}

}  // namespace

void set_test_seams(TestSeams seams_now) { seams() = std::move(seams_now); }

const TestSeams& test_seams() noexcept { return seams(); }

}  // namespace ovix::cli
