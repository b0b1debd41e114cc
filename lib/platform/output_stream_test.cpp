#include "platform/output_stream.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>

#include "platform/file.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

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

TEST(OutputPlace, TellsWhatStandsAtThePath) {
  test::TempDir dir;
  test::write_file(dir / "file", "x");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_directory(dir / "folder");
  fs::create_symlink(dir / "file", dir / "link");
  const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock = (dir / "sock").string();
  ASSERT_LT(sock.size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, sock.c_str());
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(s);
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
  if (::geteuid() != 0) GTEST_SKIP() << "making a device node needs root";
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
  ::signal(SIGPIPE, SIG_IGN);  // as the program runs
  FifoReader reader(fifo, 1000);
  const StreamOutcome cut = stream_into(from.fd(), fifo, {});
  EXPECT_EQ(cut.error, std::errc::broken_pipe) << cut.error.message();
  EXPECT_LT(cut.written, 300'000u);
  EXPECT_EQ(reader.bytes().size(), 1000u);
  EXPECT_EQ(stream_failure_text(cut, fifo),
            "failed to write into " + fifo.string() + ": Broken pipe (" +
                std::to_string(cut.written) + " of 300000 bytes went into " + fifo.string() + ")");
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
