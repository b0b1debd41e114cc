#include "output/stream.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/log/style.hpp"
#include "platform/console.hpp"

namespace ovix::cli {
namespace {

struct StreamState {
  int fd;
  std::mutex mutex;
  std::atomic<int> colour{-1};  // -1 undecided, 0 off, 1 on
  // Test capture; guarded by `mutex`.
  std::string* capture = nullptr;
  bool capture_terminal = false;
  unsigned capture_width = 0;
};

StreamState g_streams[2] = {{STDOUT_FILENO}, {STDERR_FILENO}};

StreamState& state(Stream stream) { return g_streams[static_cast<int>(stream)]; }

bool dumb_terminal() {
  const char* term = std::getenv("TERM");
  return term != nullptr && std::strcmp(term, "dumb") == 0;
}

}  // namespace

void write_to(Stream stream, std::string_view text) {
  StreamState& s = state(stream);
  std::lock_guard lock(s.mutex);
  if (s.capture != nullptr) {
    s.capture->append(text);
    return;
  }
  while (!text.empty()) {
    const ssize_t n = ::write(s.fd, text.data(), text.size());
    if (n > 0) {
      text.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EPIPE && stream == Stream::Stdout) platform::exit_on_broken_pipe();
    return;  // other failures are dropped: output is best effort
  }
}

bool colour_enabled(Stream stream) {
  StreamState& s = state(stream);
  int value = s.colour.load(std::memory_order_relaxed);
  if (value < 0) {
    value = platform::is_terminal(s.fd) && !base::log::no_color_requested() && !dumb_terminal() ? 1 : 0;
    int expected = -1;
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
  s.capture = &buffer;
  s.capture_terminal = terminal;
  s.capture_width = width;
  s.colour.store(colour ? 1 : 0);
}

StreamCapture::~StreamCapture() {
  StreamState& s = state(stream_);
  std::lock_guard lock(s.mutex);
  s.capture = nullptr;
  s.colour.store(-1);
}

}  // namespace ovix::cli
