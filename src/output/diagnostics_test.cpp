/*
 * Captures the standard streams in strings and compares the exact bytes of the diagnostic lines:
 * prefixes, colours, escaped control characters and whole lines under concurrent writers.
 */
#include "output/diagnostics.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "output/stream.hpp"

namespace ovix::cli {
namespace {

TEST(Diagnostics, LineWritersPrefixAndEndEachLine) {
  std::string err;
  std::string out;
  StreamCapture capture_err(Stream::Stderr, err);
  // Standard output is captured with the flags that give colour in the tests below, standard error
  // without them. The plain text expected in `err` shows that standard error alone decides the
  // styling.
  StreamCapture capture_out(Stream::Stdout, out, true, true);
  print_warning("disk almost full");
  print_warning_fmt("failed to write operation log: {}", "denied");
  print_hint("ovix device list");
  print_docs("https://docs.example/x");
  print_error_chain("open failed: permission denied");
  print_fatal_error("no threads");
  EXPECT_EQ(err,
            "warning: disk almost full\n"
            "warning: failed to write operation log: denied\n"
            "hint: ovix device list\n"
            "docs: https://docs.example/x\n"
            "error: open failed: permission denied\n"
            "error: no threads\n");
  // Diagnostics must not leak into standard output, which may carry a JSON document.
  EXPECT_EQ(out, "");
}

TEST(Diagnostics, PrefixesAreColouredForAColourStderrOnly) {
  std::string err;
  StreamCapture capture(Stream::Stderr, err, true, true);
  print_warning("w");
  print_hint("h");
  print_error_chain("e");
  EXPECT_EQ(err,
            "\x1b[38;5;11m\x1b[1mwarning:\x1b[0m w\n"
            "\x1b[2mhint:\x1b[0m h\n"
            "\x1b[38;5;9m\x1b[1merror:\x1b[0m e\n");
}

TEST(Diagnostics, TextFromDevicesCannotReachTheTerminalAsEscapes) {
  std::string err;
  StreamCapture capture(Stream::Stderr, err, true, true);
  print_warning("device \x1b]0;pwned\x07 says hi");
  // The ESC and BEL bytes of the message come out as the visible characters \x1b and \x07, while
  // the escapes around the prefix stay real.
  EXPECT_EQ(err, "\x1b[38;5;11m\x1b[1mwarning:\x1b[0m device \\x1b]0;pwned\\x07 says hi\n");
}

// Two threads write 200 long lines each into one capture, then the result is split at the
// newlines.
TEST(Diagnostics, ConcurrentWarningsNeverInterleaveWithinALine) {
  std::string err;
  StreamCapture capture(Stream::Stderr, err);
  const std::string a(500, 'a');
  const std::string b(500, 'b');
  std::thread t1([&] {
    for (int i = 0; i < 200; ++i) print_warning(a);
  });
  std::thread t2([&] {
    for (int i = 0; i < 200; ++i) print_warning(b);
  });
  t1.join();
  t2.join();
  std::size_t lines = 0;
  std::size_t pos = 0;
  while (pos < err.size()) {
    const std::size_t nl = err.find('\n', pos);
    // This has to stop the test: with no newline found, `nl + 1` would wrap to 0 and the loop
    // would start over without end.
    ASSERT_NE(nl, std::string::npos);
    const std::string line = err.substr(pos, nl - pos);
    // Comparing the full line catches a mix of both letters as well as a cut or doubled prefix.
    EXPECT_TRUE(line == "warning: " + a || line == "warning: " + b);
    pos = nl + 1;
    ++lines;
  }
  EXPECT_EQ(lines, 400u);
}

}  // namespace
}  // namespace ovix::cli
