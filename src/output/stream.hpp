#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ovix::cli {

/// The two output streams of the program. Reports and JSON documents go to `Stdout`; every
/// human diagnostic, prompt, spinner and progress bar goes to `Stderr`.
enum class Stream : std::uint8_t { Stdout, Stderr };

/// Writes `text` to `stream` whole, under the stream's lock, so that no other thread's
/// output falls inside it. Write failures are ignored, except that standard output closed at
/// the far end (EPIPE) ends the process quietly (`platform::exit_on_broken_pipe`).
void write_to(Stream stream, std::string_view text);

/// Whether styled text for `stream` carries escape sequences. Decided on first use: on when
/// the stream is a terminal, `NO_COLOR` is unset or empty and `TERM` is not "dumb".
bool colour_enabled(Stream stream);

/// Overrides the colour decision for `stream` (start-up `NO_COLOR` handling).
void set_colour_enabled(Stream stream, bool enabled);

/// Whether `stream` is a terminal.
bool is_terminal(Stream stream);

/// Whether standard input is a terminal.
bool stdin_is_terminal();

/// The terminal width of `stream`, or 0 when it is unknown or the stream is no terminal.
unsigned terminal_width(Stream stream);

/// While alive, everything written to `stream` is appended to `buffer` instead, and the
/// stream reports `terminal`, `colour` and `width` as given. For tests.
class StreamCapture {
 public:
  StreamCapture(Stream stream, std::string& buffer, bool terminal = false, bool colour = false,
                unsigned width = 0);
  ~StreamCapture();
  StreamCapture(const StreamCapture&) = delete;
  StreamCapture& operator=(const StreamCapture&) = delete;

 private:
  Stream stream_;
};

}  // namespace ovix::cli
