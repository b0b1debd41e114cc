/*
 * Draws interactive prompts on standard error and reads their answers from a terminal, mostly key
 * by key in raw mode. A prompt opens a `PromptSession`, then builds a whole frame as a string,
 * lets the session draw it over the previous one, reads a key and updates its state, until a key
 * or a failure ends it with a last frame. Reads of input first go through `wait_for_input`, which
 * also watches the process's stop, so a signal ends a prompt that sits idle. The installed list
 * item format is shared by all prompts and guarded by a mutex. The log, note, intro and outro
 * functions only write and need no session.
 */
#include "cli/prompt.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <termios.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include "app/interrupt.hpp"
#include "base/text/ascii.hpp"
#include "cli/theme.hpp"
#include "output/stream.hpp"
#include "output/style.hpp"
#include "output/visible_text.hpp"
#include "platform/console.hpp"

namespace ovix::cli {
namespace {

constexpr Style kDimErr = kStderrStyle.with(kDim);
constexpr Style kStruck = kStderrStyle.with(kDim).with(kStrikethrough);
// How long a lone ESC waits for the rest of an escape sequence.
constexpr int kEscapeWaitMs = 50;

PromptFailure io_failure(std::string text) { return {PromptFailure::Kind::Io, std::move(text)}; }

// The process's stop (a signal) ends a prompt as a Ctrl+C typed there does.
PromptFailure stopped_failure() { return {PromptFailure::Kind::Interrupted, "interrupted"}; }

// `Ready` also covers a hang-up or an error on the descriptor, which the read that follows then
// reports. `Failed` leaves the reason from poll in `errno`, so the caller must use it before
// calling anything else.
enum class Waited { Ready, Stopped, Woken, TimedOut, Failed };

// How long a read that met the end of a terminal that hung up waits for the hang-up's SIGHUP.
constexpr auto kHangUpSignalWait = std::chrono::milliseconds(500);

// Whether the end of input on `fd` (a read of nothing, or one that failed with `read_errno`)
// is the process's stop: a terminal that hangs up sends the process SIGHUP, but its read may
// see the end before the signal's handler ran, so the end of a terminal that hung up waits a
// short while for the stop. Any other end (a pipe's, a hang-up whose signal is ignored) is not.
bool stopped_at_end_of_input(int fd, int read_errno) {
  termios mode{};
  // A read of nothing carries no error, so the terminal itself is asked: after a hang-up tcgetattr
  // fails with EIO, while on a pipe it fails with ENOTTY and the end of input is answered without
  // a wait.
  const bool hung_up = read_errno == EIO || (::tcgetattr(fd, &mode) != 0 && errno == EIO);
  if (!hung_up || interrupted()) return interrupted();
  const auto end = std::chrono::steady_clock::now() + kHangUpSignalWait;
  pollfd p{stop_wake_fd(), POLLIN, 0};  // without one (-1), the poll only sleeps
  for (auto now = std::chrono::steady_clock::now(); now < end && !interrupted();
       now = std::chrono::steady_clock::now()) {
    // Rounded up, so that a rest of less than a millisecond does not become a poll of 0 that
    // spins. Without a stop descriptor nothing can wake the poll, so it sleeps at most 10 ms at a
    // time and the loop looks at `interrupted()` in between.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - now).count();
    (void)::poll(&p, 1, static_cast<int>(p.fd < 0 ? std::min<long long>(left, 10) : left));
  }
  return interrupted();
}

// Waits until `fd` has input, the process stops, `wake_fd` (>= 0) becomes readable, or
// `timeout_ms` (>= 0) passes. The stop comes first: input that arrives with it is not taken.
Waited wait_for_input(int fd, int wake_fd, int timeout_ms) {
  // poll ignores negative descriptors, so waiting on one without a timeout might never end; the
  // read fails at once with EBADF instead.
  if (fd < 0) return Waited::Ready;  // the read says why
  const int stop_fd = stop_wake_fd();
  while (true) {
    // The stop and wake descriptors may be -1; poll skips such an entry and leaves its `revents`
    // at 0.
    pollfd p[3] = {{stop_fd, POLLIN, 0}, {fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    const int ready = ::poll(p, 3, timeout_ms);
    // A signal that cuts the poll short restarts it with the full `timeout_ms`, so the timeout
    // counts from the last interruption.
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return Waited::Failed;
    if (ready == 0) return Waited::TimedOut;
    if ((p[0].revents & POLLIN) != 0 || interrupted()) return Waited::Stopped;
    // Tested before the wake descriptor, so a key that is already pending wins over a wake-up that
    // arrives with it. Hang-ups and errors count as ready, or the loop would report them as a
    // wake-up.
    if ((p[1].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0) return Waited::Ready;
    return Waited::Woken;
  }
}

// Raw-mode key input on one descriptor.
class KeyInput {
 public:
  explicit KeyInput(int fd, int wake_fd = -1) : fd_(fd), wake_fd_(wake_fd) {}

  // Reads as many bytes as one key needs. The first read has no timeout, so on success it holds a
  // byte and `**first` is valid; the bytes after it are waited for only briefly.
  PromptResult<Key> read_key() {
    auto first = read_byte(-1);
    if (!first) return fail(first.error());
    const unsigned char b = **first;
    switch (b) {
      case '\r':
      case '\n':
        return Key{Key::Kind::Enter, {}};
      // Ctrl+C as a typed byte; a Ctrl+C that arrives as a signal shows up as a stop failure from
      // `read_byte` instead.
      case 0x03:
        return Key{Key::Kind::CtrlC, {}};
      case 0x7f:
      case 0x08:
        return Key{Key::Kind::Backspace, {}};
      case '\t':
        return Key{Key::Kind::Tab, {}};
      case 0x1b:
        return read_escape();
      default:
        break;
    }
    // The remaining control bytes must not become `Char`, or `input` would add them to the answer.
    if (b < 0x20) return Key{Key::Kind::Other, {}};
    std::string text(1, static_cast<char>(b));
    // The lead byte of a UTF-8 character tells how many bytes follow: "◆" is E2 97 86, and E2 & F0
    // is E0, so two more are read. ASCII, and bytes that cannot lead a character, need none.
    std::size_t more = (b & 0xE0) == 0xC0 ? 1 : (b & 0xF0) == 0xE0 ? 2 : (b & 0xF8) == 0xF0 ? 3 : 0;
    while (more-- > 0) {
      auto next = read_byte(kEscapeWaitMs);
      if (!next) return fail(next.error());
      // A character that breaks off is returned with the bytes that came, rather than blocking the
      // prompt until the next key.
      if (!*next) break;
      text += static_cast<char>(**next);
    }
    return Key{Key::Kind::Char, std::move(text)};
  }

 private:
  // A byte, none when `timeout_ms` (>= 0) passed without one, or a failure.
  Result<std::optional<unsigned char>, PromptFailure> read_byte(int timeout_ms) {
    // Goes round again only when the read was interrupted or found nothing to take after all;
    // every other outcome returns.
    while (true) {
      switch (wait_for_input(fd_, wake_fd_, timeout_ms)) {
        case Waited::Stopped:
          return fail(stopped_failure());
        case Waited::Woken:
          return fail(PromptFailure{PromptFailure::Kind::Woken, "woken"});
        case Waited::TimedOut:
          return std::optional<unsigned char>();
        case Waited::Failed:
          return fail(io_failure(std::strerror(errno)));
        case Waited::Ready:
          break;
      }
      unsigned char byte = 0;
      const ssize_t n = ::read(fd_, &byte, 1);
      if (n == 1) return std::optional<unsigned char>(byte);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      // Saved at once, because the hang-up check below makes calls that can change `errno`. Zero
      // stands for a read that returned nothing.
      const int read_errno = n == 0 ? 0 : errno;
      // Asked before the end is reported as a failure, so that a closed terminal ends the prompt
      // as an interruption and not as an input error.
      if (stopped_at_end_of_input(fd_, read_errno)) return fail(stopped_failure());
      if (n == 0) return fail(io_failure("end of input"));
      return fail(io_failure(std::strerror(read_errno)));
    }
  }

  // Called with the ESC byte already taken. Silence for `kEscapeWaitMs` means the Esc key itself;
  // "ESC [ A" and "ESC O A" both mean Up. ESC followed by another byte is swallowed as one `Other`
  // key, so that byte is not taken as typed text.
  PromptResult<Key> read_escape() {
    auto second = read_byte(kEscapeWaitMs);
    if (!second) return fail(second.error());
    if (!*second) return Key{Key::Kind::Escape, {}};
    if (**second != '[' && **second != 'O') return Key{Key::Kind::Other, {}};
    // CSI or SS3: parameters, then one final byte from 0x40 to 0x7E.
    while (true) {
      auto next = read_byte(kEscapeWaitMs);
      if (!next) return fail(next.error());
      if (!*next) return Key{Key::Kind::Other, {}};
      const unsigned char c = **next;
      // Skips the parameters, so modifiers are ignored: in "ESC [ 1 ; 5 C" the bytes "1;5" are
      // passed over and C gives Right. "ESC [ 3 ~" ends at "~" (0x7E) and is `Other`. Reading on
      // to the final byte keeps the rest of a sequence out of the answer.
      if (c < 0x40 || c > 0x7E) continue;
      switch (c) {
        case 'A':
          return Key{Key::Kind::Up, {}};
        case 'B':
          return Key{Key::Kind::Down, {}};
        case 'C':
          return Key{Key::Kind::Right, {}};
        case 'D':
          return Key{Key::Kind::Left, {}};
        default:
          return Key{Key::Kind::Other, {}};
      }
    }
  }

  int fd_;
  int wake_fd_;
};

// One prompt on the terminal: raw mode for its lifetime, and its frame redrawn in place.
class PromptSession {
 public:
  // Checks both terminals before it changes any mode, so a refused prompt leaves the input as it
  // was. The raw mode moves into the session and lasts as long as the session does.
  static Result<PromptSession, PromptFailure> open(int input_fd, int wake_fd = -1) {
    if (!platform::is_terminal(input_fd) || !is_terminal(Stream::Stderr)) {
      return fail(PromptFailure{PromptFailure::Kind::NoTerminal, "not a terminal"});
    }
    auto raw = platform::RawMode::enter(input_fd);
    if (!raw) return fail(io_failure(raw.error().message()));
    return PromptSession(input_fd, wake_fd, std::move(*raw));
  }

  PromptResult<Key> read_key() { return keys_.read_key(); }

  // Replaces the previous frame by `frame` (which ends with "\n").
  void draw(const std::string& frame) {
    // A frame ends with a line break, so the cursor waits on the line below it. After a frame with
    // 4 breaks, the next draw goes up 4 lines, returns to the first column and erases to the end
    // of the screen. The first draw erases nothing. Erasing and drawing go out in one write.
    std::string out;
    if (lines_ > 0) out += fmt::format("\x1b[{}A\r\x1b[J", lines_);
    out += frame;
    lines_ = static_cast<std::size_t>(std::count(frame.begin(), frame.end(), '\n'));
    write_to(Stream::Stderr, out);
  }

 private:
  PromptSession(int fd, int wake_fd, platform::RawMode raw)
      : raw_(std::move(raw)), keys_(fd, wake_fd) {}
  platform::RawMode raw_;
  KeyInput keys_;
  // Line breaks in the last frame drawn, which is how far the next `draw` moves up. Anything
  // written to the terminal between two draws would make this count wrong.
  std::size_t lines_ = 0;
};

std::string bar(const PromptState& state) {
  return paint_shown(theme::prompt_state_style(state), glyphs().bar);
}

// For Esc and Ctrl+C only: any key other than Ctrl+C is reported as a cancellation.
PromptFailure left_by(const Key& key) {
  return key.kind == Key::Kind::CtrlC
             ? PromptFailure{PromptFailure::Kind::Interrupted, "interrupted"}
             : PromptFailure{PromptFailure::Kind::Cancelled, "cancelled"};
}

std::mutex g_item_format_mutex;
ListItemFormat g_item_format;

// Returns a copy, so the format runs without the lock held and may itself call
// `set_list_item_format` without a deadlock.
ListItemFormat installed_item_format() {
  std::lock_guard lock(g_item_format_mutex);
  return g_item_format;
}

// An item's label and hint as drawn: made visible unless the caller styled them.
std::string shown_label(const SelectItem& item) {
  return item.styled ? item.label : visible_text(item.label);
}
std::string shown_hint(const SelectItem& item, std::string_view hint) {
  return item.styled ? std::string(hint) : visible_text(hint);
}

// Builds the whole list frame for one state. The caller keeps `cursor` below `items.size()` and
// `offset + rows` at or below it, as the items are indexed without a check.
std::string select_frame(const PromptState& state, std::string_view prompt,
                         const std::vector<SelectItem>& items, std::size_t cursor,
                         std::size_t offset, std::size_t rows) {
  std::string frame = theme::prompt_header_lines(state, visible_text(prompt));
  const std::string b = bar(state);
  if (const ListItemFormat format = installed_item_format()) {
    const bool ended =
        state.kind == PromptState::Kind::Submitted || state.kind == PromptState::Kind::Cancelled;
    // Only a submitted or cancelled prompt shrinks to the chosen item; in other states the format
    // draws the visible window of rows. Its output is added unchanged, so each line must bring its
    // own line break for `draw` to count.
    if (ended) {
      frame += format(state, true, shown_label(items[cursor]),
                      shown_hint(items[cursor], items[cursor].hint));
    } else {
      if (offset > 0) frame += b + "  " + paint_shown(kDimErr, glyphs().up) + "\n";
      for (std::size_t i = offset; i < offset + rows; ++i) {
        frame +=
            format(state, i == cursor, shown_label(items[i]), shown_hint(items[i], items[i].hint));
      }
      if (offset + rows < items.size())
        frame += b + "  " + paint_shown(kDimErr, glyphs().down) + "\n";
    }
    frame += theme::format_prompt_footer(state, "");
    return frame;
  }
  switch (state.kind) {
    case PromptState::Kind::Active: {
      // The arrows show that the list goes on beyond the window: up when entries are hidden above
      // it, down when some are hidden below.
      if (offset > 0) frame += b + "  " + paint_shown(kDimErr, glyphs().up) + "\n";
      for (std::size_t i = offset; i < offset + rows; ++i) {
        const bool selected = i == cursor;
        const std::string label = shown_label(items[i]);
        frame += b + "  " + theme::radio_symbol(state, selected).render() + " " +
                 (selected ? label : paint_shown(kDimErr, label)) + "\n";
        // Only the highlighted entry shows its hint, so the frame's height changes as the cursor
        // moves; `draw` copes because it counts the lines of each frame.
        if (selected && !items[i].hint.empty()) {
          std::string_view hint = items[i].hint;
          while (true) {
            // Split before it is made visible, so that each hint line gets its own bar and
            // indentation. "a\nb" gives two lines; at the last one `nl` is npos and `substr` takes
            // the rest.
            const std::size_t nl = hint.find('\n');
            frame +=
                b + "    " + paint_shown(kDimErr, shown_hint(items[i], hint.substr(0, nl))) + "\n";
            if (nl == std::string_view::npos) break;
            hint.remove_prefix(nl + 1);
          }
        }
      }
      if (offset + rows < items.size()) {
        frame += b + "  " + paint_shown(kDimErr, glyphs().down) + "\n";
      }
      break;
    }
    case PromptState::Kind::Submitted:
      frame += b + "  " + paint_shown(kDimErr, shown_label(items[cursor])) + "\n";
      break;
    default:
      frame += b + "  " + paint_shown(kStruck, shown_label(items[cursor])) + "\n";
      break;
  }
  frame += theme::format_prompt_footer(state, "");
  return frame;
}

std::string input_frame(const PromptState& state, std::string_view prompt, const std::string& text,
                        const InputOptions& options) {
  std::string frame = theme::prompt_header_lines(state, visible_text(prompt));
  const std::string b = bar(state);
  const std::string shown = visible_text(text);
  switch (state.kind) {
    case PromptState::Kind::Submitted:
      frame += b + "  " + paint_shown(kDimErr, shown) + "\n";
      break;
    case PromptState::Kind::Cancelled:
      // Cancelled with nothing typed, the frame has no text line at all.
      if (!shown.empty()) frame += b + "  " + paint_shown(kStruck, shown) + "\n";
      break;
    default:
      // Covers the active prompt and one showing an error, so the typed text stays in view while
      // the user corrects it.
      if (shown.empty() && !options.placeholder.empty()) {
        frame += b + "  " + paint_shown(kDimErr, visible_text(options.placeholder)) + "\n";
      } else {
        frame += b + "  " + shown + "\n";
      }
      break;
  }
  frame += theme::format_prompt_footer(state, "");
  return frame;
}

// Removes a whole UTF-8 character, since dropping a single byte would leave broken text. For "é"
// (C3 A9) it pops A9, a continuation byte, goes on, pops C3 and stops. Empty text stays empty.
void remove_last_character(std::string& text) {
  while (!text.empty()) {
    const auto c = static_cast<unsigned char>(text.back());
    text.pop_back();
    if ((c & 0xC0) != 0x80) break;  // stop after the first byte of a character
  }
}

}  // namespace

// `select_frame` fetches the format for each frame, so a list that is already open changes its
// look at the next draw.
void set_list_item_format(ListItemFormat format) {
  std::lock_guard lock(g_item_format_mutex);
  g_item_format = std::move(format);
}

PromptResult<std::size_t> select(std::string_view prompt, const std::vector<SelectItem>& items,
                                 std::size_t initial, std::size_t max_rows, int input_fd) {
  // Needed before the arithmetic below: with no items, `items.size() - 1` would wrap around and
  // the clamp would have an upper bound below its lower one.
  if (items.empty()) return fail(io_failure("nothing to select"));
  SelectPromptScope scope;
  auto session = PromptSession::open(input_fd);
  if (!session) return fail(session.error());
  // At least one row even when `max_rows` is 0, and never more rows than there are items.
  const std::size_t rows = std::clamp<std::size_t>(max_rows, 1, items.size());
  std::size_t cursor = std::min(initial, items.size() - 1);
  std::size_t offset = 0;
  while (true) {
    // Moves the window just far enough to hold the cursor. With 10 items and 7 rows, going down to
    // index 7 makes the offset 1; going up from index 0 wraps to 9 and makes it 3. As the cursor
    // stays below the item count, the window never runs past the end.
    if (cursor < offset) offset = cursor;
    if (cursor >= offset + rows) offset = cursor + 1 - rows;
    session->draw(select_frame(PromptState::active(), prompt, items, cursor, offset, rows));
    auto key = session->read_key();
    if (!key) {
      // A stop is drawn like a cancelled prompt; any other failure shows its text in the frame.
      const PromptState ended = key.error().interrupted() ? PromptState::cancelled()
                                                          : PromptState::failed(key.error().text);
      session->draw(select_frame(ended, prompt, items, cursor, offset, rows));
      return fail(key.error());
    }
    switch (key->kind) {
      case Key::Kind::Up:
        // Both ends wrap around: up from the first entry goes to the last, and down from the last
        // goes to the first.
        cursor = cursor == 0 ? items.size() - 1 : cursor - 1;
        break;
      case Key::Kind::Down:
        cursor = cursor + 1 == items.size() ? 0 : cursor + 1;
        break;
      case Key::Kind::Char:
        if (key->text == "k") cursor = cursor == 0 ? items.size() - 1 : cursor - 1;
        if (key->text == "j") cursor = cursor + 1 == items.size() ? 0 : cursor + 1;
        break;
      case Key::Kind::Enter:
        session->draw(select_frame(PromptState::submitted(), prompt, items, cursor, offset, rows));
        return cursor;
      case Key::Kind::Escape:
      case Key::Kind::CtrlC:
        session->draw(select_frame(PromptState::cancelled(), prompt, items, cursor, offset, rows));
        return fail(left_by(*key));
      default:
        break;
    }
  }
}

PromptResult<bool> choose_between_two(std::string_view prompt, std::string_view first,
                                      std::string_view second, bool first_preselected,
                                      int input_fd) {
  // Neither item is marked as styled, so both labels are made visible when drawn.
  const std::vector<SelectItem> items = {{std::string(first), {}}, {std::string(second), {}}};
  auto chosen = select(prompt, items, first_preselected ? 0 : 1, 2, input_fd);
  if (!chosen) return fail(chosen.error());
  return *chosen == 0;
}

PromptResult<bool> confirm(std::string_view prompt, bool default_yes, int input_fd) {
  return choose_between_two(prompt, "Yes", "No", default_yes, input_fd);
}

PromptResult<std::string> input(std::string_view prompt, const InputOptions& options,
                                int input_fd) {
  auto session = PromptSession::open(input_fd);
  if (!session) return fail(session.error());
  std::string text;
  PromptState state = PromptState::active();
  while (true) {
    session->draw(input_frame(state, prompt, text, options));
    auto key = session->read_key();
    if (!key) {
      const PromptState ended = key.error().interrupted() ? PromptState::cancelled()
                                                          : PromptState::failed(key.error().text);
      session->draw(input_frame(ended, prompt, text, options));
      return fail(key.error());
    }
    // The next key, whichever it is, clears the error of a rejected answer.
    state = PromptState::active();
    switch (key->kind) {
      case Key::Kind::Char:
        text += key->text;
        break;
      case Key::Kind::Backspace:
        remove_last_character(text);
        break;
      case Key::Kind::Enter: {
        // The default is put in before validation, so it has to pass `validate` like a typed
        // answer. With no default, an empty line is validated as an empty string.
        std::string answer = text.empty() ? options.default_text : text;
        if (options.validate) {
          if (auto error = options.validate(answer)) {
            state = PromptState::failed(std::move(*error));
            // Leaves only the switch: the loop draws the error and goes on with the typed text
            // kept.
            break;
          }
        }
        // Draws `answer` and not `text`, so that an accepted default appears in the final frame.
        session->draw(input_frame(PromptState::submitted(), prompt, answer, options));
        return answer;
      }
      case Key::Kind::Escape:
      case Key::Kind::CtrlC:
        session->draw(input_frame(PromptState::cancelled(), prompt, text, options));
        return fail(left_by(*key));
      default:
        break;
    }
  }
}

PromptResult<Key> wait_for_key(std::string_view prompt, int input_fd) {
  auto session = PromptSession::open(input_fd);
  if (!session) return fail(session.error());
  session->draw(theme::prompt_header_lines(PromptState::active(), prompt) +
                theme::format_prompt_footer(PromptState::active(), ""));
  auto key = session->read_key();
  if (!key) return fail(key.error());
  // Every other key is an answer, including Tab, arrows and unrecognised sequences, so the caller
  // decides what they mean.
  if (key->kind == Key::Kind::Escape || key->kind == Key::Kind::CtrlC) {
    session->draw(theme::prompt_header_lines(PromptState::cancelled(), prompt) +
                  theme::format_prompt_footer(PromptState::cancelled(), ""));
    return fail(left_by(*key));
  }
  session->draw(theme::prompt_header_lines(PromptState::submitted(), prompt) +
                theme::format_prompt_footer(PromptState::submitted(), ""));
  return *key;
}

PromptResult<Key> read_raw_key(std::string_view shown, int wake_fd, int input_fd) {
  auto session = PromptSession::open(input_fd, wake_fd);
  if (!session) return fail(session.error());
  // Written directly rather than through `draw`, so the text stays on the screen as given. The
  // session ends with this call, so raw mode lasts for a single key.
  if (!shown.empty()) write_to(Stream::Stderr, shown);
  return session->read_key();
}

void intro(std::string_view title) {
  const Style grey = kStderrStyle.foreground(BasicColour::Black, true);
  write_to(Stream::Stderr, paint_shown(grey, glyphs().intro) + "  " + visible_text(title) + "\n" +
                               paint_shown(grey, glyphs().bar) + "\n");
}

void outro(std::string_view message) {
  const Style grey = kStderrStyle.foreground(BasicColour::Black, true);
  write_to(Stream::Stderr, paint_shown(grey, glyphs().bar) + "\n" +
                               paint_shown(grey, glyphs().outro) + "  " + visible_text(message) +
                               "\n\n");
}

void outro_cancel(std::string_view message) {
  const Style grey = kStderrStyle.foreground(BasicColour::Black, true);
  write_to(Stream::Stderr, paint_shown(grey, glyphs().bar) + "\n" +
                               theme::cancel_outro_line(visible_text(message)) + "\n");
}

// The message bypasses `visible_text`, which would turn its style sequences into readable text;
// control characters in it therefore reach the terminal as they are.
void outro_styled(std::string_view styled_message) {
  const Style grey = kStderrStyle.foreground(BasicColour::Black, true);
  write_to(Stream::Stderr, paint_shown(grey, glyphs().bar) + "\n" +
                               paint_shown(grey, glyphs().outro) + "  " +
                               std::string(styled_message) + "\n\n");
}

void note_styled(std::string_view title, std::string_view styled_message) {
  // Only the message comes styled; the title is still made visible here.
  write_to(Stream::Stderr, theme::info_note(visible_text(title), styled_message));
}

void note(std::string_view title, std::string_view message) {
  write_to(Stream::Stderr, theme::info_note(visible_text(title), visible_text(message)));
}

namespace {
void log_line(const StyledText& mark, std::string_view text) {
  write_to(Stream::Stderr, mark.render() + "  " + visible_text(text) + "\n");
}
}  // namespace

void log_info(std::string_view text) { log_line(theme::info_symbol(), text); }
void log_warning(std::string_view text) { log_line(theme::warning_symbol(), text); }
void log_error(std::string_view text) { log_line(theme::error_symbol(), text); }
void log_success(std::string_view text) { log_line(theme::success_symbol(), text); }
void log_step(std::string_view text) { log_line(theme::step_symbol(), text); }
// Does not use `log_line`, because that would make the text's own style sequences visible.
void log_styled(const StyledText& mark, std::string_view styled_text) {
  write_to(Stream::Stderr, mark.render() + "  " + std::string(styled_text) + "\n");
}

PromptResult<bool> read_yes_no_line(std::string_view question, int input_fd) {
  write_to(Stream::Stderr, question);
  std::string line;
  while (true) {
    // With no wake descriptor and no timeout, the default case can only be `Ready`.
    switch (wait_for_input(input_fd, -1, -1)) {
      case Waited::Stopped:
        write_to(Stream::Stderr, "\n");  // the question's line ends here
        return fail(stopped_failure());
      case Waited::Failed:
        return fail(io_failure(std::strerror(errno)));
      default:
        break;
    }
    // One byte at a time, so that whatever follows the line break stays unread for the next reader
    // of the descriptor.
    char c = 0;
    const ssize_t n = ::read(input_fd, &c, 1);
    if (n == 1) {
      if (c == '\n') break;
      line += c;
      continue;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    const int read_errno = n == 0 ? 0 : errno;
    if (stopped_at_end_of_input(input_fd, read_errno)) {
      write_to(Stream::Stderr, "\n");  // the question's line ends here
      return fail(stopped_failure());
    }
    if (n < 0) return fail(io_failure(std::strerror(read_errno)));
    // Text read before the end still counts: "y" without a line break is a yes, and nothing at all
    // is a no.
    break;  // end of input: no
  }
  // Trimming includes "\r", so a line ending in CR LF works: in " Yes\r" the bounds are 1 and 3,
  // which gives "Yes" and then "yes". A blank line has no bounds and becomes an empty answer,
  // which is a no.
  const auto first = line.find_first_not_of(" \t\r");
  const auto last = line.find_last_not_of(" \t\r");
  const std::string answer =
      base::ascii_lower(first == std::string::npos ? "" : line.substr(first, last - first + 1));
  return answer == "y" || answer == "yes";
}

}  // namespace ovix::cli
