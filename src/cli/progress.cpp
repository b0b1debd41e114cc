/*
 * Draws spinners and progress bars on standard error and redraws them in place, from templates
 * with fields in braces. A `ProgressBar` owns a heap-allocated `State`, which its optional ticker
 * thread and a process-wide registry reach through plain pointers. Setters and ticks change the
 * state under its mutex and then redraw; finishing stops the ticker before it erases the drawing.
 * Other text for standard error goes through a hook that lifts the live drawings, writes and draws
 * them again. Where both locks are needed, the registry's is taken before a state's.
 */
#include "cli/progress.hpp"

#include <fmt/format.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/thread_name.hpp"
#include "cli/display_width.hpp"
#include "cli/theme.hpp"
#include "output/stream.hpp"
#include "output/style.hpp"
#include "output/visible_text.hpp"

namespace ovix::cli {
namespace {

// "bright.cyan" and friends to a style for standard error.
Style parse_style(std::string_view spec) {
  // Splits at the dots and ignores words it does not know. Colour and brightness are collected
  // first and applied after the loop, so "cyan.bright" gives the same style as "bright.cyan"; of
  // several colours the last one wins.
  Style style = kStderrStyle;
  bool bright = false;
  std::optional<BasicColour> colour;
  while (!spec.empty()) {
    const std::size_t dot = spec.find('.');
    const std::string_view word = spec.substr(0, dot);
    spec = dot == std::string_view::npos ? std::string_view{} : spec.substr(dot + 1);
    static constexpr std::string_view kColours[] = {"black", "red",     "green", "yellow",
                                                    "blue",  "magenta", "cyan",  "white"};
    for (int i = 0; i < 8; ++i) {
      // The position in the list is cast to the enumeration, so the names must stay in the order
      // of its values.
      if (word == kColours[i]) colour = static_cast<BasicColour>(i);
    }
    if (word == "bright") bright = true;
    if (word == "bold") style = style.with(kBold);
    if (word == "dim") style = style.with(kDim);
  }
  if (colour) style = style.foreground(*colour, bright);
  return style;
}

}  // namespace

// Must keep its address from construction to destruction, hence no copies: the registry and the
// ticker hold pointers to it, and a move of the `ProgressBar` moves just the owning pointer.
struct ProgressBar::State {
  State() {
    // A function-local static, so the hook is installed once, by the first state made, and
    // thread-safely.
    static const bool installed = [] {
      set_live_drawing_writer(&write_above_drawings);
      return true;
    }();
    (void)installed;
    std::lock_guard lock(registry().mutex);
    registry().states.push_back(this);
    // A state made after `clear_all` starts out finished; it takes updates but never draws.
    if (registry().cleared) finished = cleared_for_good = true;
  }
  // Waits for the registry lock, so a state cannot vanish while `write_above_drawings` or
  // `clear_all` walks the list.
  ~State() {
    std::lock_guard lock(registry().mutex);
    std::erase(registry().states, this);
  }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // Every state alive, for `clear_all`; never destroyed (threads may still draw at exit).
  struct Registry {
    std::mutex mutex;
    std::vector<State*> states;
    bool cleared = false;  // `clear_all` ran: no drawing is shown from then on
  };
  static Registry& registry() {
    static auto* const all = new Registry;
    return *all;
  }

  // `write_above_live_drawing` for the drawings alive: each is cleared, `text` written, and each
  // drawn again below it, all under the locks its redraws take, so no tick falls in between.
  static bool write_above_drawings(std::string_view text) {
    std::lock_guard all(registry().mutex);
    // Keeps every state locked until the function returns, not just during its own turn in the
    // loop.
    std::vector<std::unique_lock<std::mutex>> locks;
    std::string out;
    for (State* state : registry().states) {
      locks.emplace_back(state->mutex);
      if (!state->hidden) out += state->clear_locked();
      // The erasing bytes are already in `out`. Were the count kept, the redraw would erase again
      // and take the text just written with it.
      state->drawn_lines = 0;
    }
    out += text;
    const bool written = write_to(Stream::Stderr, out);
    for (State* state : registry().states) state->draw_locked();
    return written;
  }

  // Guards the fields below. Methods ending in `_locked` expect the caller to hold it and do not
  // take it themselves, as it is not recursive.
  std::mutex mutex;
  std::string templ;
  std::string message;
  std::uint64_t position = 0;
  std::uint64_t length = 0;
  std::uint64_t tick = 0;
  bool hidden = false;
  bool finished = false;
  bool cleared_for_good = false;  // by `clear_all`: nothing is drawn again
  std::size_t drawn_lines = 0;    // lines of the current drawing; 0 when nothing is shown
  std::condition_variable stop_cv;
  std::thread ticker;

  // A field reads "{name:width.style}". "{bar:40.cyan}" gives width 40 and style "cyan";
  // "{spinner:.bright.cyan}" has nothing before its first dot, so the width stays 0. An opening
  // brace without a closing one is copied as it stands, with the rest of the template.
  std::string render_locked() const {
    std::string out;
    std::string_view t = templ;
    while (!t.empty()) {
      const std::size_t open = t.find('{');
      if (open == std::string_view::npos) {
        out += t;
        break;
      }
      out += t.substr(0, open);
      const std::size_t close = t.find('}', open);
      if (close == std::string_view::npos) {
        out += t.substr(open);
        break;
      }
      const std::string_view field = t.substr(open + 1, close - open - 1);
      t.remove_prefix(close + 1);
      const std::size_t colon = field.find(':');
      const std::string_view name = field.substr(0, colon);
      std::string_view spec = colon == std::string_view::npos ? "" : field.substr(colon + 1);
      std::size_t width = 0;
      const std::size_t dot = spec.find('.');
      for (const char c : spec.substr(0, dot)) {
        if (c >= '0' && c <= '9') width = width * 10 + static_cast<std::size_t>(c - '0');
      }
      const Style style =
          dot == std::string_view::npos ? kStderrStyle : parse_style(spec.substr(dot + 1));
      const auto styled = [&](std::string_view text) { return paint_shown(style, text); };
      if (name == "msg") {
        // The message is inserted after the template was split, so braces inside it are not taken
        // for fields.
        out += visible_text(message);
      } else if (name == "spinner") {
        out += styled(glyphs().spinner_frames[tick % 4]);
      } else if (name == "bar") {
        const std::size_t cells = width > 0 ? width : 20;
        // Zero length means an empty bar instead of a division by zero, and a position past the
        // end counts as the end. Position 5 of 8 in 20 cells gives 12.5, cut to 12 filled cells.
        const std::size_t filled =
            length == 0 ? 0
                        : static_cast<std::size_t>(static_cast<double>(std::min(position, length)) /
                                                   static_cast<double>(length) *
                                                   static_cast<double>(cells));
        std::string bar;
        for (std::size_t i = 0; i < cells; ++i) bar += i < filled ? "■" : "□";
        out += styled(bar);
      } else if (name == "pos") {
        out += std::to_string(position);
      } else if (name == "len") {
        out += std::to_string(length);
      } else if (name == "percent") {
        // Rounds down: 2 of 3 gives 66, and 100 appears only once the position reaches the length.
        out += std::to_string(length == 0 ? 0 : std::min(position, length) * 100 / length);
      } else {
        // An unknown field is put back with its braces, so a misspelt name shows up in the
        // drawing.
        out += '{';
        out += field;
        out += '}';
      }
    }
    return out;
  }

  // The bytes that remove the current drawing, leaving the cursor where it began.
  std::string clear_locked() const {
    // Relies on the cursor standing on the last line drawn, as `draw_locked` leaves it. For three
    // lines: back to the line's start, two lines up, then erase to the end of the screen.
    if (drawn_lines == 0) return "";
    std::string out = "\r";
    if (drawn_lines > 1) out += fmt::format("\x1b[{}A", drawn_lines - 1);
    out += "\x1b[J";
    return out;
  }

  void draw_locked() {
    // The one gate for all redraws: setters may still be called after the end, and change the
    // fields without showing anything.
    if (hidden || finished) return;
    const unsigned columns = terminal_width(Stream::Stderr);
    std::string text = render_locked();
    // Erasing and drawing go out in a single write, so no empty state is sent on its own between
    // them.
    std::string frame = clear_locked();
    std::size_t lines = 0;
    std::string_view rest = text;
    while (true) {
      const std::size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      const std::size_t full = line.size();
      // A line wider than the terminal would wrap and break the in-place redraw.
      if (columns > 1) line = truncate_to_width(line, columns - 1);
      if (lines > 0) frame += '\n';
      frame += line;
      if (line.size() != full && line.find('\x1b') != std::string_view::npos) {
        frame += "\x1b[0m";  // a style cut off by the truncation
      }
      ++lines;
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
    // Must match what was written, since the next erase moves up by this count. No newline follows
    // the last line.
    drawn_lines = lines;
    write_to(Stream::Stderr, frame);
  }

  // Call it without holding `mutex`: the ticker needs that lock to wake and leave its loop, so a
  // join under it would never return.
  void stop_ticker() {
    {
      std::lock_guard lock(mutex);
      // Set under the lock, so that the ticker cannot miss the notification between testing the
      // flag and going to sleep.
      finished = true;
    }
    stop_cv.notify_all();
    if (ticker.joinable() && ticker.get_id() != std::this_thread::get_id()) ticker.join();
  }
};

ProgressBar::ProgressBar(std::unique_ptr<State> state) : state_(std::move(state)) {}
ProgressBar::ProgressBar(ProgressBar&&) noexcept = default;
ProgressBar& ProgressBar::operator=(ProgressBar&& other) noexcept {
  if (this != &other) {
    // Ends the drawing being replaced first; destroying its state with the ticker still joinable
    // would terminate the program.
    finish_and_clear();
    state_ = std::move(other.state_);
  }
  return *this;
}
// Joins the ticker while the state it points to still exists. A moved-from bar has no state and is
// left alone.
ProgressBar::~ProgressBar() { finish_and_clear(); }

ProgressBar ProgressBar::spinner(std::string_view template_text, std::string message, bool hidden) {
  auto state = std::make_unique<State>();
  state->templ = std::string(template_text);
  state->message = std::move(message);
  // Also hidden when standard error is no terminal, so that cursor sequences do not end up in
  // files or pipes.
  state->hidden = hidden || !is_terminal(Stream::Stderr);
  ProgressBar bar(std::move(state));
  // The lock refers to the mutex on the heap, so it stays valid even if returning `bar` moves it.
  std::lock_guard lock(bar.state_->mutex);
  bar.state_->draw_locked();
  return bar;
}

ProgressBar ProgressBar::bar(std::uint64_t length, std::string_view template_text,
                             std::string message, bool hidden) {
  ProgressBar bar = spinner(template_text, std::move(message), hidden);
  bar.set_length(length);
  return bar;
}

void ProgressBar::set_message(std::string message) {
  std::lock_guard lock(state_->mutex);
  state_->message = std::move(message);
  state_->draw_locked();
}

void ProgressBar::set_position(std::uint64_t position) {
  std::lock_guard lock(state_->mutex);
  state_->position = position;
  state_->draw_locked();
}

void ProgressBar::inc(std::uint64_t delta) {
  std::lock_guard lock(state_->mutex);
  // Not limited to the length here: "{pos}" shows the true count, while the bar and the percentage
  // are capped when rendered.
  state_->position += delta;
  state_->draw_locked();
}

void ProgressBar::set_length(std::uint64_t length) {
  std::lock_guard lock(state_->mutex);
  state_->length = length;
  state_->draw_locked();
}

void ProgressBar::tick() {
  std::lock_guard lock(state_->mutex);
  ++state_->tick;
  state_->draw_locked();
}

void ProgressBar::enable_steady_tick(std::chrono::milliseconds interval) {
  // The thread captures the state and not `this`, because the `ProgressBar` may be moved while it
  // ticks, as `ticking` does on return.
  State* state = state_.get();
  std::lock_guard lock(state->mutex);
  // A second call while a ticker exists changes nothing, not even the interval.
  if (state->hidden || state->finished || state->ticker.joinable()) return;
  state->ticker = std::thread([state, interval] {
    base::name_this_thread("progress-ticker");
    std::unique_lock lock(state->mutex);
    while (!state->finished) {
      // Waiting gives up the mutex, so setters can draw between ticks. A true result means the
      // drawing has finished, and the thread leaves without another frame.
      if (state->stop_cv.wait_for(lock, interval, [state] { return state->finished; })) break;
      ++state->tick;
      state->draw_locked();
    }
  });
}

void ProgressBar::finish_and_clear() {
  if (!state_) return;
  state_->stop_ticker();
  std::lock_guard lock(state_->mutex);
  if (!state_->hidden && state_->drawn_lines > 0) {
    write_to(Stream::Stderr, state_->clear_locked());
    // Makes a repeated call harmless, such as the destructor's after an explicit finish.
    state_->drawn_lines = 0;
  }
}

void ProgressBar::finish_with_line(std::string_view line) {
  if (!state_) return;
  state_->stop_ticker();
  std::lock_guard lock(state_->mutex);
  // `finished` is true here in any case after `stop_ticker`, so a separate flag has to tell
  // whether `clear_all` came before. If it did, the line is dropped as well.
  if (state_->hidden || state_->cleared_for_good) return;
  std::string frame = state_->clear_locked();
  frame += line;
  frame += '\n';
  state_->drawn_lines = 0;
  write_to(Stream::Stderr, frame);
}

bool ProgressBar::is_hidden() const { return state_ && state_->hidden; }

void ProgressBar::clear_all() {
  std::lock_guard all(State::registry().mutex);
  // Set under the registry lock, so a state being made at the same time either is in the list
  // below or sees the flag.
  State::registry().cleared = true;
  for (State* state : State::registry().states) {
    {
      std::lock_guard lock(state->mutex);
      if (!state->hidden && state->drawn_lines > 0) write_to(Stream::Stderr, state->clear_locked());
      state->drawn_lines = 0;
      // Tickers are told to stop but not joined here; that is left to each bar's own finish.
      state->finished = true;
      state->cleared_for_good = true;
    }
    state->stop_cv.notify_all();
  }
}

std::uint64_t ProgressBar::position() const {
  std::lock_guard lock(state_->mutex);
  return state_->position;
}

namespace {

constexpr std::chrono::milliseconds kTick{100};

ProgressBar ticking(std::string_view templ, std::string message, bool hidden) {
  ProgressBar bar = ProgressBar::spinner(templ, std::move(message), hidden);
  bar.enable_steady_tick(kTick);
  return bar;
}

}  // namespace

ProgressBar start_spinner(bool hidden, std::string message) {
  return ticking("{spinner} {msg}", std::move(message), hidden);
}

ProgressBar start_static_spinner(bool hidden, std::string_view message) {
  return ticking("{spinner} {msg}", std::string(message), hidden);
}

ProgressBar start_spinner_with_str(OutputMode mode, std::string message) {
  return ticking("{spinner:.bright.cyan} {msg}", std::move(message), mode != OutputMode::Human);
}

ProgressBar start_progress_bar(OutputMode mode, std::uint64_t length, std::string message) {
  // Has no ticker, so it redraws on changes alone.
  return ProgressBar::bar(length, theme::progress_bar_template(), std::move(message),
                          mode != OutputMode::Human);
}

bool can_prompt(bool opt_out) {
  return !opt_out && stdin_is_terminal() && is_terminal(Stream::Stderr);
}

StatusSpinner start_status_spinner(bool opt_out, std::string message) {
  if (can_prompt(opt_out)) {
    // The interactive look: the message itself styled, in the theme's spinner template.
    std::string templ = theme::spinner_template(
        paint(kStderrStyle.foreground(BasicColour::Cyan, true), "{msg}", style_shows(kStderrStyle)),
        false);
    return StatusSpinner(ticking(templ, std::move(message), false), true);
  }
  // Still shows a plain spinner when standard input is piped but standard error is a terminal.
  return StatusSpinner(ticking("{spinner:.bright.cyan} {msg}", std::move(message), opt_out), false);
}

void stop_status_spinner_with_message(StatusSpinner& spinner, std::string_view message) {
  // Without the interactive look the drawing just disappears and the message is not printed.
  if (!spinner.interactive()) {
    spinner.bar().finish_and_clear();
    return;
  }
  const Style done = kStderrStyle.foreground(BasicColour::Green, true).with(kBold);
  spinner.bar().finish_with_line(theme::prompt_state_symbol(PromptState::submitted()).render() +
                                 "  " + paint(done, visible_text(message), style_shows(done)));
}

void stop_status_spinner(StatusSpinner& spinner) { spinner.bar().finish_and_clear(); }

std::string spinner_line(std::uint64_t tick, std::string_view message) {
  constexpr Style kCyan = kStderrStyle.foreground(BasicColour::Cyan, true);
  static constexpr std::string_view kFrames[] = {"◒", "◐", "◓", "◑"};
  // The frame repeats every four ticks, so tick 5 shows the second one. The caller adds any line
  // end.
  return paint(kCyan, kFrames[tick % 4], style_shows(kCyan)) + "  " +
         paint(kCyan, visible_text(message), style_shows(kCyan));
}

std::string active_step_line(std::string_view message) {
  constexpr Style kCyan = kStderrStyle.foreground(BasicColour::Cyan, true);
  return paint(kCyan, "◆", style_shows(kCyan)) + "  " +
         paint(kCyan, visible_text(message), style_shows(kCyan));
}

std::string step_done_line(std::string_view message) {
  constexpr Style kGreen = kStderrStyle.foreground(BasicColour::Green, true);
  // Bold applies to the message alone; the symbol keeps the plain green.
  constexpr Style kSuccess = kGreen.with(kBold);
  return paint(kGreen, "◇", style_shows(kGreen)) + "  " +
         paint(kSuccess, visible_text(message), style_shows(kSuccess));
}

}  // namespace ovix::cli
