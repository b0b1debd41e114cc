/*
 * Runs `write_all` against real descriptors that bring out its separate paths: a pipe drained by a
 * thread, a bad descriptor, a full device, a pipe without a reader and a non-blocking pipe that
 * fills up.
 */
#include "base/write_all.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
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
  // The reader has to run alongside: with nobody draining the pipe, the blocking write of 1 MiB
  // would never finish.
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  });
  EXPECT_FALSE(write_all(fds[1], text));
  ::close(fds[1]);
  // The closed write end makes `read` return 0, which ends the thread; `got` may be compared only
  // after the join.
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
  // SIGPIPE by default ends the process before `write` can return EPIPE, so it is ignored for this
  // one call.
  const auto old = ::signal(SIGPIPE, SIG_IGN);
  EXPECT_EQ(write_all(fds[1], "x"), std::errc::broken_pipe);
  ::signal(SIGPIPE, old);
  ::close(fds[1]);
  EXPECT_FALSE(write_all(-1, ""));  // nothing to write is no failure
}

TEST(WriteAll, CountsTheBytesThatReachedTheFile) {
  int fds[2];
  // Nothing reads this pipe, so a blocking descriptor would hang once it is full.
  ASSERT_EQ(::pipe2(fds, O_NONBLOCK), 0);
  const int capacity = ::fcntl(fds[1], F_GETPIPE_SZ);
  ASSERT_GT(capacity, 0);
  // The pipe takes `capacity` bytes, then refuses the rest with EAGAIN.
  std::size_t written = 0;
  EXPECT_EQ(write_all(fds[1], std::string(capacity + 100, 'x'), &written),
            std::errc::resource_unavailable_try_again);
  EXPECT_EQ(written, static_cast<std::size_t>(capacity));
  ::close(fds[0]);
  ::close(fds[1]);
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(null, 0);
  EXPECT_FALSE(write_all(null, "abc", &written));
  EXPECT_EQ(written, 3u);
  ::close(null);
}

}  // namespace
}  // namespace ovix::base
