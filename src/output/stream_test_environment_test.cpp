// Each of the command line's unit tests starts with styled output off on both streams, whatever
// the terminal and NO_COLOR of whoever runs them and whatever the test before it switched on: a
// test that wants colour sets it itself (a `StreamCapture` with colour, `set_colour_enabled`),
// and one that asks how the program decides runs the program in a process of its own.

#include <gtest/gtest.h>

#include "output/stream.hpp"

namespace ovix::cli {
namespace {

class PlainStreams : public ::testing::EmptyTestEventListener {
 public:
  void OnTestStart(const ::testing::TestInfo&) override {
    set_colour_enabled(Stream::Stdout, false);
    set_colour_enabled(Stream::Stderr, false);
  }
};

// Appended before the runner starts (the runner owns it from then on).
[[maybe_unused]] const bool kPlainStreams = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new PlainStreams);
  return true;
}();

}  // namespace
}  // namespace ovix::cli
