/*
 * Carries text to standard output and standard error, keeping one shared state record per stream
 * with its lock, first write error and colour decision. Stream writes end in `write_to_unless`,
 * which appends to a test capture if there is one, refuses once an error is recorded, and
 * otherwise writes to the descriptor. `exit_code_after_output` reads that recorded error, so it
 * belongs after the command's last write.
 */
#include "output/stream.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>

#include "base/write_all.hpp"
#include "output/diagnostics.hpp"
#include "platform/console.hpp"

namespace ovix::cli {
namespace {

struct StreamState {
  int fd;
  // Held for a whole write, waits for a slow reader included, so `write_failure` or `is_terminal`
  // on the same stream can wait as long.
  std::mutex mutex;
  // Atomic so that colour queries need not take `mutex`.
  std::atomic<int> colour{-1};  // -1 undecided, 0 off, 1 on
  int write_error = 0;          // errno of the first failed write; guarded by `mutex`
  // Whether a write may have to wait for a reader: -1 not known yet, 0 a file or block device
  // (never), 1 a pipe, socket or terminal; guarded by `mutex`.
  int may_wait = -1;
  // Test capture; guarded by `mutex`.
  std::string* capture = nullptr;
  bool capture_terminal = false;
  unsigned capture_width = 0;
};

// Indexed by the value of `Stream`, so the order must match the enum: Stdout is 0, Stderr 1.
StreamState g_streams[2] = {{STDOUT_FILENO}, {STDERR_FILENO}};

StreamState& state(Stream stream) { return g_streams[static_cast<int>(stream)]; }

// Asked once per stream, on the first write that could give up.
bool may_wait_for_reader(StreamState& s) {
  if (s.may_wait < 0) {
    struct stat st {};
    // A failed `fstat` counts as a stream that may wait, which costs a poll but keeps `give_up` in
    // play.
    const bool storage = ::fstat(s.fd, &st) == 0 && (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode));
    s.may_wait = storage ? 0 : 1;
  }
  return s.may_wait == 1;
}

}  // namespace

bool write_to(Stream stream, std::string_view text) {
  return write_to_unless(stream, text, nullptr);
}

bool write_counting_gone_reader(Stream stream, std::string_view text) {
  if (write_to(stream, text)) return true;
  // The error stays recorded, so later calls also return true once the reader has gone, though
  // their text is dropped.
  return write_failure(stream) == EPIPE;
}

namespace {
std::atomic<bool (*)(std::string_view)> g_live_drawing_writer{nullptr};
}  // namespace

bool write_above_live_drawing(std::string_view text) {
  // Loaded once into a local, so another thread's change cannot fall between the null check and
  // the call.
  if (auto* writer = g_live_drawing_writer.load()) return writer(text);
  return write_to(Stream::Stderr, text);
}

void set_live_drawing_writer(bool (*writer)(std::string_view text)) {
  g_live_drawing_writer.store(writer);
}

bool write_to_unless(Stream stream, std::string_view text, bool (*give_up)()) {
  StreamState& s = state(stream);
  std::lock_guard lock(s.mutex);
  // Comes before the error check, so a captured stream accepts text even after a real write has
  // failed.
  if (s.capture != nullptr) {
    s.capture->append(text);
    return true;
  }
  if (s.write_error != 0) return false;
  if (give_up == nullptr || !may_wait_for_reader(s)) {
    if (const std::error_code error = base::write_all(s.fd, text)) {
      s.write_error = error.value();
      return false;
    }
    return true;
  }
  // A pipe that reports room takes PIPE_BUF bytes without blocking, so no write below waits
  // longer than the stream's reader lets it.
  constexpr int kPollMs = 50;
  while (!text.empty()) {
    // Called with the stream's lock held: `give_up` must not write to this stream or query its
    // state, or it would deadlock.
    if (give_up()) {
      s.write_error = ECANCELED;
      return false;
    }
    pollfd ready{s.fd, POLLOUT, 0};
    const int polled = ::poll(&ready, 1, kPollMs);
    if (polled < 0 && errno != EINTR) {
      s.write_error = errno;
      return false;
    }
    // A timeout and an interrupted poll both lead back to `give_up` with nothing written.
    if (polled <= 0) continue;
    // With a PIPE_BUF of 4096, 10000 bytes go out as 4096, 4096 and 1808, and `give_up` is asked
    // before each piece.
    const std::string_view chunk = text.substr(0, PIPE_BUF);
    // Poll also returns when the reader has gone; it is this write that then yields the errno,
    // such as EPIPE.
    if (const std::error_code error = base::write_all(s.fd, chunk)) {
      s.write_error = error.value();
      return false;
    }
    text.remove_prefix(chunk.size());
  }
  return true;
}

void reserve_closed_standard_streams() {
  // Ascending order matters because `open` returns the lowest free number: with 0 in use and 1
  // closed it returns 1 itself, and there is nothing to duplicate.
  for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int null_fd = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (null_fd >= 0 && null_fd != fd) {
      ::dup2(null_fd, fd);
      ::close(null_fd);
    }
    if (fd != STDIN_FILENO) {
      StreamState& s = state(fd == STDOUT_FILENO ? Stream::Stdout : Stream::Stderr);
      std::lock_guard lock(s.mutex);
      // Recorded although /dev/null would accept the text, so that lost output does not pass for
      // written.
      s.write_error = EBADF;
    }
  }
}

bool pipe_reader_gone(Stream stream) {
  StreamState& s = state(stream);
  std::lock_guard lock(s.mutex);
  if (s.capture != nullptr) return false;
  struct stat st {};
  if (::fstat(s.fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return false;
  // A pipe without a reader reports an error to every poll, whatever was asked.
  pollfd look{s.fd, 0, 0};
  return ::poll(&look, 1, 0) == 1 && (look.revents & POLLERR) != 0;
}

std::optional<int> write_failure(Stream stream) {
  StreamState& s = state(stream);
  std::lock_guard lock(s.mutex);
  if (s.write_error == 0) return std::nullopt;
  return s.write_error;
}

unsigned exit_code_after_output(unsigned code) {
  // Tested first, so a command that failed with 4 keeps 4 and prints no second error, even on a
  // full disk.
  if (code != 0) return code;
  const std::optional<int> error = write_failure(Stream::Stdout);
  if (!error) return code;
  if (*error == EPIPE) return code;  // the reader stopped reading: everything counts as written
  print_fatal_error(std::string("failed to write to standard output: ") + std::strerror(*error));
  return 1;
}

bool colour_enabled(Stream stream) {
  StreamState& s = state(stream);
  int value = s.colour.load(std::memory_order_relaxed);
  if (value < 0) {
    value = platform::colour_allowed(s.fd) ? 1 : 0;
    int expected = -1;
    // If another thread has stored a decision meanwhile, the exchange fails and loads that value
    // into `expected`; the stored one wins.
    if (!s.colour.compare_exchange_strong(expected, value)) value = expected;
  }
  return value == 1;
}

void set_colour_enabled(Stream stream, bool enabled) {
  state(stream).colour.store(enabled ? 1 : 0);
}

bool is_terminal(Stream stream) {
  StreamState& s = state(stream);
  {
    std::lock_guard lock(s.mutex);
    if (s.capture != nullptr) return s.capture_terminal;
  }
  return platform::is_terminal(s.fd);
}

bool stdin_is_terminal() { return platform::is_terminal(STDIN_FILENO); }

unsigned terminal_width(Stream stream) {
  StreamState& s = state(stream);
  {
    std::lock_guard lock(s.mutex);
    if (s.capture != nullptr) return s.capture_width;
  }
  return platform::terminal_width(s.fd).value_or(0);
}

StreamCapture::StreamCapture(Stream stream, std::string& buffer, bool terminal, bool colour,
                             unsigned width)
    : stream_(stream) {
  StreamState& s = state(stream);
  std::lock_guard lock(s.mutex);
  // Only the address is kept, so `buffer` must outlive the capture; text it already holds stays.
  s.capture = &buffer;
  s.capture_terminal = terminal;
  s.capture_width = width;
  s.colour.store(colour ? 1 : 0);
}

StreamCapture::~StreamCapture() {
  StreamState& s = state(stream_);
  std::lock_guard lock(s.mutex);
  // Captures do not stack: ending one leaves the stream uncaptured even if an earlier one is still
  // alive. Colour returns to undecided, so the next query asks the platform again.
  s.capture = nullptr;
  s.write_error = 0;
  s.colour.store(-1);
}

}  // namespace ovix::cli
