#include "platform/output_stream.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "platform/file.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "support/user_namespace.hpp"

namespace ovix::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

/// A regular file of `size` bytes (a repeating pattern), open for reading.
File source_of(const fs::path& path, std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i % 26);
  test::write_file(path, bytes);
  return File(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

/// Reads the FIFO at `path` to its end on a thread of its own; `limit` bytes at most, then it
/// closes its end.
class FifoReader {
 public:
  explicit FifoReader(const fs::path& path, std::size_t limit = SIZE_MAX)
      : thread_([this, path, limit] {
          const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
          if (fd < 0) return;
          char buffer[4096];
          while (got_.size() < limit) {
            const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, limit - got_.size()));
            if (n <= 0) break;
            got_.append(buffer, static_cast<std::size_t>(n));
          }
          ::close(fd);
        }) {}
  ~FifoReader() {
    if (thread_.joinable()) thread_.join();
  }
  const std::string& bytes() {
    thread_.join();
    return got_;
  }

 private:
  std::string got_;
  std::thread thread_;
};

/// Binds a UNIX socket at `path` (and closes it: the node stays).
bool make_socket(const fs::path& path) {
  const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (s < 0 || path.string().size() >= sizeof addr.sun_path) return false;
  std::strcpy(addr.sun_path, path.c_str());
  const bool bound = ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(s);
  return bound;
}

TEST(OutputPlace, TellsWhatStandsAtThePath) {
  test::TempDir dir;
  test::write_file(dir / "file", "x");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_directory(dir / "folder");
  fs::create_symlink(dir / "file", dir / "link");
  ASSERT_TRUE(make_socket(dir / "sock"));
  const struct {
    const char* name;
    OutputPlace place;
  } rows[] = {{"missing", OutputPlace::New}, {"file", OutputPlace::File},
              {"fifo", OutputPlace::Stream}, {"folder", OutputPlace::Directory},
              {"link", OutputPlace::Link},   {"sock", OutputPlace::Unwritable}};
  for (const auto& row : rows) EXPECT_EQ(output_place(dir / row.name), row.place) << row.name;
  EXPECT_EQ(output_place("/dev/null"), OutputPlace::Stream);
}

TEST(StreamInto, AFifosReaderGetsEveryByteAndTheFifoStays) {
  test::TempDir dir;
  // Larger than a pipe holds, so that the writer waits for room.
  const File from = source_of(dir / "bundle", 300'000);
  const fs::path fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  FifoReader reader(fifo);
  const StreamOutcome done = stream_into(from.fd(), fifo, {});
  EXPECT_FALSE(done.error) << done.error.message();
  EXPECT_FALSE(done.stopped);
  EXPECT_EQ(done.written, 300'000u);
  EXPECT_EQ(done.total, 300'000u);
  EXPECT_EQ(reader.bytes(), test::read_file(dir / "bundle"));
  EXPECT_EQ(output_place(fifo), OutputPlace::Stream);
}

TEST(StreamInto, ADeviceNodeTakesTheBytesAndStaysThatNode) {
  if (::geteuid() != 0) GTEST_SKIP() << test::kDeviceNodeNeedsRoot;
  test::TempDir dir;
  const File from = source_of(dir / "bundle", 100'000);
  const fs::path node = dir / "null";
  ASSERT_EQ(::mknod(node.c_str(), S_IFCHR | 0666, ::makedev(1, 3)), 0) << std::strerror(errno);
  const StreamOutcome done = stream_into(from.fd(), node, {});
  EXPECT_FALSE(done.error) << done.error.message();
  EXPECT_EQ(done.written, 100'000u);
  struct stat st {};
  ASSERT_EQ(::lstat(node.c_str(), &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  EXPECT_EQ(st.st_rdev, ::makedev(1, 3));
}

TEST(StreamInto, AStopEndsEachWaitAndSaysWhatWent) {
  test::TempDir dir;
  const File from = source_of(dir / "bundle", 300'000);
  const fs::path fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::atomic<bool> stop{false};
  const std::function<bool()> stopped = [&] { return stop.load(); };
  // The stream into the FIFO, stopped 150 ms in: it must end within a second of its start.
  const auto stream_stopped = [&] {
    stop = false;
    std::thread stopper([&] {
      std::this_thread::sleep_for(150ms);
      stop = true;
    });
    const auto start = std::chrono::steady_clock::now();
    const StreamOutcome cut = stream_into(from.fd(), fifo, stopped);
    stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    return cut;
  };

  // No reader ever comes: the wait for one ends at the stop, nothing written.
  {
    const StreamOutcome cut = stream_stopped();
    EXPECT_TRUE(cut.stopped);
    EXPECT_FALSE(cut.error);
    EXPECT_EQ(cut.written, 0u);
  }

  // A reader that opens and never reads: the pipe fills, and the wait for room ends at the stop
  // with what went in so far.
  const int held = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(held, 0);
  const StreamOutcome cut = stream_stopped();
  ::close(held);
  EXPECT_TRUE(cut.stopped);
  EXPECT_FALSE(cut.error);
  EXPECT_GT(cut.written, 0u);
  EXPECT_LT(cut.written, 300'000u);
  EXPECT_EQ(stream_outcome_text(cut, fifo),
            std::to_string(cut.written) + " of 300000 bytes went into " + fifo.string());
  EXPECT_EQ(stream_failure_text(cut, fifo), "stopped: " + std::to_string(cut.written) +
                                                " of 300000 bytes went into " + fifo.string());
}

TEST(StreamInto, AReaderThatGoesAwayFailsTheStream) {
  test::TempDir dir;
  const File from = source_of(dir / "bundle", 300'000);
  const fs::path fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  FifoReader reader(fifo, 1000);
  const StreamOutcome cut = stream_into(from.fd(), fifo, {});
  EXPECT_EQ(cut.error, std::errc::broken_pipe) << cut.error.message();
  EXPECT_LT(cut.written, 300'000u);
  EXPECT_EQ(reader.bytes().size(), 1000u);
  EXPECT_EQ(stream_failure_text(cut, fifo),
            "failed to write into " + fifo.string() + ": Broken pipe (" +
                std::to_string(cut.written) + " of 300000 bytes went into " + fifo.string() + ")");
}

/// How a process that streams has SIGPIPE set up.
enum class Sigpipe { Default, Ignored, Blocked };

// The reader takes 10 bytes of 1 MiB and goes: the stream fails with `broken_pipe` in a process
// that leaves SIGPIPE at its default action (which would end it), ignores it, or blocks it, the
// last also with a SIGPIPE of its own pending already; the signal's disposition, the thread's
// mask and the pending signals are as they were (the caller's own pending one still there).
TEST(StreamInto, AReaderThatGoesAwayFailsTheStreamWhateverSigpipeDoes) {
  struct Case {
    Sigpipe sigpipe;
    bool pending_before;
  };
  for (const Case c : {Case{Sigpipe::Default, false}, Case{Sigpipe::Ignored, false},
                       Case{Sigpipe::Blocked, false}, Case{Sigpipe::Blocked, true}}) {
    const Sigpipe sigpipe = c.sigpipe;
    SCOPED_TRACE(std::to_string(static_cast<int>(sigpipe)) +
                 (c.pending_before ? ", one pending before" : ""));
    test::TempDir dir;
    const File from = source_of(dir / "bundle", 1 << 20);
    const fs::path fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    File reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(reader.is_open());
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(reader.fd());  // the parent is the reader
      ::signal(SIGPIPE, sigpipe == Sigpipe::Ignored ? SIG_IGN : SIG_DFL);
      sigset_t mask;
      sigemptyset(&mask);
      if (sigpipe == Sigpipe::Blocked) sigaddset(&mask, SIGPIPE);
      ::pthread_sigmask(SIG_SETMASK, &mask, nullptr);
      if (c.pending_before) ::raise(SIGPIPE);  // blocked: it stays pending
      const StreamOutcome cut = stream_into(from.fd(), fifo, {});
      if (cut.error != std::errc::broken_pipe) ::_exit(3);
      if (cut.written >= cut.total) ::_exit(4);
      sigset_t now;
      sigset_t pending;
      ::pthread_sigmask(SIG_SETMASK, nullptr, &now);
      ::sigpending(&pending);
      if (sigismember(&now, SIGPIPE) != (sigpipe == Sigpipe::Blocked ? 1 : 0)) ::_exit(5);
      if (sigismember(&pending, SIGPIPE) != (c.pending_before ? 1 : 0)) ::_exit(6);
      struct sigaction action {};
      ::sigaction(SIGPIPE, nullptr, &action);
      if (action.sa_handler != (sigpipe == Sigpipe::Ignored ? SIG_IGN : SIG_DFL)) ::_exit(7);
      ::_exit(0);
    }
    // Ten bytes read once they come, then the reader goes.
    std::string got;
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (got.size() < 10 && std::chrono::steady_clock::now() < end) {
      pollfd p{reader.fd(), POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buffer[10];
      const ssize_t n = ::read(reader.fd(), buffer, sizeof buffer - got.size());
      if (n > 0) got.append(buffer, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(got, "abcdefghij");
    reader.close();
    int status = 0;
    pid_t reaped = 0;
    while ((reaped = ::waitpid(child, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < end + 30s)
      std::this_thread::sleep_for(10ms);
    if (reaped == 0) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      ADD_FAILURE() << "the stream did not end within a minute";
      continue;
    }
    ASSERT_FALSE(WIFSIGNALED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "3: not broken_pipe, 4: all written, 5: the mask changed, 6: SIGPIPE left pending "
           "(or the caller's own taken), 7: the disposition changed";
  }
}

// open(2) says ENXIO for a FIFO without a reader, and also for a device node that no driver
// serves and for a socket (one put there after the caller looked): those are not waited for.
TEST(StreamInto, OnlyAFifoIsWaitedForItsReader) {
  test::TempDir dir;
  const File from = source_of(dir / "bundle", 10);
  struct Row {
    const char* name;
    std::errc error;
  };
  std::vector<Row> rows = {{"sock", std::errc::invalid_argument}};
  ASSERT_TRUE(make_socket(dir / "sock"));
  if (::geteuid() == 0) {
    // A major number kept for local use: no driver serves it.
    ASSERT_EQ(::mknod((dir / "node").c_str(), S_IFCHR | 0666, ::makedev(240, 0)), 0)
        << std::strerror(errno);
    rows.push_back({"node", std::errc::no_such_device_or_address});
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A wait that never ends would end here, as stopped.
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    const StreamOutcome done = stream_into(
        from.fd(), dir / row.name, [&] { return std::chrono::steady_clock::now() > give_up; });
    EXPECT_FALSE(done.stopped) << "waited for a reader";
    EXPECT_EQ(done.error, row.error) << done.error.message();
    EXPECT_EQ(done.written, 0u);
  }
}

TEST(StreamInto, NeverWritesARegularFileOrThroughALink) {
  test::TempDir dir;
  const File from = source_of(dir / "bundle", 10);
  test::write_file(dir / "file", "keep");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_symlink(dir / "fifo", dir / "link");
  const StreamOutcome file = stream_into(from.fd(), dir / "file", {});
  EXPECT_EQ(file.error, std::errc::invalid_argument);
  EXPECT_EQ(test::read_file(dir / "file"), "keep");
  const StreamOutcome link = stream_into(from.fd(), dir / "link", {});
  EXPECT_EQ(link.error, std::errc::too_many_symbolic_link_levels) << link.error.message();
  const StreamOutcome missing = stream_into(from.fd(), dir / "missing", {});
  EXPECT_EQ(missing.error, std::errc::no_such_file_or_directory);
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

}  // namespace
}  // namespace ovix::platform
