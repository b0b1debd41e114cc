#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ovix::cli {

/// The two output streams of the program. Reports and JSON documents go to `Stdout`; every
/// human diagnostic, prompt, spinner and progress bar goes to `Stderr`.
enum class Stream : std::uint8_t { Stdout, Stderr };

/// Writes `text` to `stream` whole, under the stream's lock, so that no other thread's
/// output falls inside it. Returns false when the text could not be written whole: the first
/// failure (a closed pipe or descriptor, a full disk) ends that stream's output, later writes
/// are dropped, and `write_failure` tells what happened. Never raises SIGPIPE.
bool write_to(Stream stream, std::string_view text);

/// As `write_to`, but a pipe whose reader has gone counts as complete success (all bytes
/// written), so that a command whose output nobody reads any more still goes on to its end:
/// false only when the text could not be written for another reason (a full disk, a closed
/// descriptor). `write_failure` still tells EPIPE.
bool write_counting_gone_reader(Stream stream, std::string_view text);

/// As `write_to`, but a write that has to wait for the stream (a reader that does not read
/// keeps a pipe full) gives up once `give_up()` returns true, which is asked at least every
/// 50 ms while waiting: the rest of the text and every later write to the stream are dropped,
/// and `write_failure` tells ECANCELED. For output that Ctrl+C must be able to cut short.
/// Without `give_up`, the same as `write_to`; the same also for a stream that is a file or a
/// block device, whose writes never wait for a reader (and so cost no poll before them).
bool write_to_unless(Stream stream, std::string_view text, bool (*give_up)());

/// Writes `text` (whole lines) on standard error above whatever is drawn in place there (a
/// spinner or a progress bar that redraws its line): the drawing is taken off the screen first
/// and drawn again below `text`, so the two never share a line. The drawing layer installs the
/// routine that does so (`set_live_drawing_writer`); before it has, `text` is simply written.
bool write_above_live_drawing(std::string_view text);
/// Installs the routine of `write_above_live_drawing`.
void set_live_drawing_writer(bool (*writer)(std::string_view text));

/// True when `stream` is a pipe (and not captured) that nothing reads any more, so that its next
/// write would fail (EPIPE): a look without waiting, for a program that writes seldom and would
/// otherwise learn of it only at its next write. False for a file, a terminal, a socket or a
/// capture. The stream's descriptor is left as it is (no flag of it changes).
bool pipe_reader_gone(Stream stream);

/// At start-up, before any file is opened: a standard descriptor that is closed (the shell's
/// ">&-") gets /dev/null, so that no file opened later takes its number and receives the
/// program's output; a closed standard output or error also counts as failed at once (EBADF).
void reserve_closed_standard_streams();

/// The errno of the first failed write to `stream`, or none while every write succeeded.
std::optional<int> write_failure(Stream stream);

/// The exit code of a run whose command ended with `code`: a successful run whose standard
/// output (its product) could not be written fails with 1, after the one line "error: failed to
/// write to standard output: <reason>" on standard error. A standard output whose reader went
/// away (EPIPE) is no failure: piping the output into a program that stops reading (`| head`,
/// `| true`) ends quietly. Any other code stands.
unsigned exit_code_after_output(unsigned code);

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
