#include "base/write_all.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace ovix::base {
namespace {

TEST(WriteAll, WritesEverythingThroughPartialWrites) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // More than a pipe holds, so the writes are partial while the reader drains it.
  const std::string text(1 << 20, 'x');
  std::string got;
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  });
  EXPECT_FALSE(write_all(fds[1], text));
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  EXPECT_EQ(got, text);
}

TEST(WriteAll, ReportsTheFailure) {
  EXPECT_EQ(write_all(-1, "x"), std::errc::bad_file_descriptor);
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  EXPECT_EQ(write_all(full, "x"), std::errc::no_space_on_device);
  ::close(full);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  const auto old = ::signal(SIGPIPE, SIG_IGN);
  EXPECT_EQ(write_all(fds[1], "x"), std::errc::broken_pipe);
  ::signal(SIGPIPE, old);
  ::close(fds[1]);
  EXPECT_FALSE(write_all(-1, ""));  // nothing to write is no failure
}

}  // namespace
}  // namespace ovix::base
