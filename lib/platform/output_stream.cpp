#include "platform/output_stream.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <ctime>
#include <thread>
#include <vector>

#include "base/stop_gates.hpp"
#include "platform/file.hpp"

namespace ovix::platform {
namespace {

/// How long a wait of a stream goes without asking whether it is stopped.
constexpr int kStopPollMs = 50;

std::error_code sys(int error) { return std::error_code(error, std::generic_category()); }

bool is_stream(mode_t mode) { return S_ISFIFO(mode) || S_ISCHR(mode) || S_ISBLK(mode); }

/// The output opened for writing without blocking; a FIFO without a reader is tried again
/// until one comes or the stream is stopped. open(2) says ENXIO also for a device node that no
/// driver serves and for a socket: then nothing is waited for. -1 with `outcome` filled in
/// otherwise.
int open_output(const std::filesystem::path& output, const std::function<bool()>& stopped,
                StreamOutcome& outcome) {
  for (;;) {
    if (base::stop_asked(stopped)) {
      outcome.stopped = true;
      return -1;
    }
    const int fd =
        ::open(output.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) return fd;
    if (errno == EINTR) continue;
    if (errno != ENXIO) {
      outcome.error = sys(errno);
      return -1;
    }
    struct stat st {};
    if (::lstat(output.c_str(), &st) != 0) {
      outcome.error = sys(errno);
      return -1;
    }
    if (!S_ISFIFO(st.st_mode)) {
      // A device without its driver; anything else was put there since it was looked at.
      outcome.error =
          is_stream(st.st_mode) ? sys(ENXIO) : std::make_error_code(std::errc::invalid_argument);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kStopPollMs));
  }
}

/// SIGPIPE blocked for the calling thread while it lives, so that a write into a FIFO whose
/// reader went away fails with EPIPE, whatever the process does with the signal. The SIGPIPE
/// that such a write leaves pending is taken back (`consume`), unless one was pending before.
class SigpipeBlock {
 public:
  SigpipeBlock() noexcept {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    was_pending_ = ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    blocked_ = ::pthread_sigmask(SIG_BLOCK, &pipe_, &previous_) == 0;
  }
  ~SigpipeBlock() {
    if (blocked_) ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

  /// After a write that failed with EPIPE: the SIGPIPE it raised is no longer pending.
  void consume() noexcept {
    if (!blocked_ || was_pending_) return;
    const timespec now{};
    while (::sigtimedwait(&pipe_, nullptr, &now) < 0 && errno == EINTR) {
    }
  }

 private:
  sigset_t pipe_;
  sigset_t previous_;
  bool was_pending_ = false;
  bool blocked_ = false;
};

/// Waits until `fd` takes more bytes, or the stream is stopped (false).
bool wait_writable(int fd, const std::function<bool()>& stopped, StreamOutcome& outcome) {
  for (;;) {
    if (base::stop_asked(stopped)) {
      outcome.stopped = true;
      return false;
    }
    pollfd p{fd, POLLOUT, 0};
    const int n = ::poll(&p, 1, kStopPollMs);
    if (n < 0 && errno != EINTR) {
      outcome.error = sys(errno);
      return false;
    }
    if (n > 0) return true;  // writable, or an error the next write reports
  }
}

}  // namespace

OutputPlace output_place(const std::filesystem::path& path) noexcept {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return OutputPlace::New;
  if (S_ISREG(st.st_mode)) return OutputPlace::File;
  if (S_ISDIR(st.st_mode)) return OutputPlace::Directory;
  if (S_ISLNK(st.st_mode)) return OutputPlace::Link;
  if (is_stream(st.st_mode)) return OutputPlace::Stream;
  return OutputPlace::Unwritable;
}

std::optional<std::string_view> output_refusal(OutputPlace place) noexcept {
  switch (place) {
    case OutputPlace::Link:
      return "it is a symbolic link";
    case OutputPlace::Unwritable:
      return "it is not a file, a FIFO or a device";
    case OutputPlace::New:
    case OutputPlace::File:
    case OutputPlace::Stream:
    case OutputPlace::Directory:
      break;
  }
  return std::nullopt;
}

StreamOutcome stream_into(int from, const std::filesystem::path& output,
                          const std::function<bool()>& stopped) noexcept {
  StreamOutcome outcome;
  struct stat in {};
  if (::fstat(from, &in) != 0) {
    outcome.error = sys(errno);
    return outcome;
  }
  outcome.total = static_cast<std::uint64_t>(in.st_size);
  const File out(open_output(output, stopped, outcome));
  if (!out.is_open()) return outcome;
  struct stat st {};
  if (::fstat(out.fd(), &st) != 0) {
    outcome.error = sys(errno);
    return outcome;
  }
  // Replaced by something else since it was looked at: not written.
  if (!is_stream(st.st_mode)) {
    outcome.error = std::make_error_code(std::errc::invalid_argument);
    return outcome;
  }
  std::vector<char> buffer;
  try {
    buffer.resize(64 * 1024);
  } catch (...) {
    outcome.error = std::make_error_code(std::errc::not_enough_memory);
    return outcome;
  }
  SigpipeBlock sigpipe;
  while (outcome.written < outcome.total) {
    if (base::stop_asked(stopped)) {
      outcome.stopped = true;
      return outcome;
    }
    const std::uint64_t want =
        std::min<std::uint64_t>(buffer.size(), outcome.total - outcome.written);
    const ssize_t n = ::pread(from, buffer.data(), want, static_cast<off_t>(outcome.written));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      outcome.error = sys(errno);
      return outcome;
    }
    if (n == 0) {
      outcome.error = std::make_error_code(std::errc::io_error);  // shrank while written
      return outcome;
    }
    for (std::size_t done = 0; done < static_cast<std::size_t>(n);) {
      const ssize_t w = ::write(out.fd(), buffer.data() + done, static_cast<std::size_t>(n) - done);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0 && errno == EAGAIN) {
        if (!wait_writable(out.fd(), stopped, outcome)) return outcome;
        continue;
      }
      if (w < 0) {
        const int error = errno;
        if (error == EPIPE) sigpipe.consume();
        outcome.error = sys(error);
        return outcome;
      }
      done += static_cast<std::size_t>(w);
      outcome.written += static_cast<std::uint64_t>(w);
    }
  }
  return outcome;
}

std::string stream_outcome_text(const StreamOutcome& outcome, const std::filesystem::path& output) {
  return std::to_string(outcome.written) + " of " + std::to_string(outcome.total) +
         " bytes went into " + output.string();
}

std::string stream_failure_text(const StreamOutcome& outcome, const std::filesystem::path& output) {
  if (outcome.stopped) return "stopped: " + stream_outcome_text(outcome, output);
  return "failed to write into " + output.string() + ": " + outcome.error.message() + " (" +
         stream_outcome_text(outcome, output) + ")";
}

}  // namespace ovix::platform
