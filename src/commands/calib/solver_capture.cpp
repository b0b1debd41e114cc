/*
 * Hides the solver's output behind a spinner, from the final pose until the solver is finished.
 * `start_for` redirects standard error into a pipe and starts a drawing thread, which has a second
 * thread read the pipe and searches the lines for the solver's closing one. `stop` restores
 * standard error and joins the drawing thread. Both work on one state under a mutex, so a capture
 * is started at most once and a failure is handed out once.
 */
#include "commands/calib/solver_capture.hpp"

#include <fmt/format.h>
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <system_error>

#include "base/thread_name.hpp"
#include "base/write_all.hpp"
#include "cli/display_width.hpp"
#include "cli/progress.hpp"
#include "output/style.hpp"
#include "platform/console.hpp"
#include "sdk/typed/feedback_fields.hpp"

namespace ovix::cli::calib {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kLmDone = "[lm] done: ";
constexpr std::string_view kOptimizeDone = "[optimize] done: ";

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return std::string(s);
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The lines of the pipe, handed from the reader thread to the drawing thread.
struct LineQueue {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::string> lines;
  bool ended = false;
};

// Runs until the pipe ends or a read fails. Blocks may cut a line anywhere, so the unfinished rest
// waits in `pending`; what remains at the end is handed over as a last line.
void read_lines(int fd, LineQueue& queue) {
  base::name_this_thread("hand-model-solver-output");
  std::string pending;
  char block[8192];
  while (true) {
    const ssize_t n = ::read(fd, block, sizeof block);
    // A signal interrupted the read; the pipe is still good.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(block, static_cast<std::size_t>(n));
    std::size_t at;
    while ((at = pending.find('\n')) != std::string::npos) {
      std::lock_guard lock(queue.mutex);
      queue.lines.push_back(pending.substr(0, at));
      pending.erase(0, at + 1);
      queue.cv.notify_one();
    }
  }
  std::lock_guard lock(queue.mutex);
  if (!pending.empty()) queue.lines.push_back(std::move(pending));
  queue.ended = true;
  queue.cv.notify_one();
}

// The thread "hand-model-solver-output": the spinner on the saved standard error until the
// solver's closing line or the end of the pipe.
void draw_progress(int read_fd, int out_fd) {
  base::name_this_thread("hand-model-solver-output");
  LineQueue queue;
  std::thread reader([&] {
    base::name_this_thread("solver-lines");
    read_lines(read_fd, queue);
  });
  std::size_t drawn_width = 0;
  const auto redraw = [&](const std::string& line) {
    const std::size_t width = display_width(line);
    std::string text = "\r" + line;
    // Spaces cover what a longer line left behind: after 30 columns, a line of 20 gets 10 of them.
    if (width < drawn_width) text.append(drawn_width - width, ' ');
    drawn_width = width;
    (void)base::write_all(out_fd, text);
  };
  std::uint64_t frame = 0;
  redraw(spinner_line(frame, "Optimizing hand model\u2026"));
  std::optional<SolverSummary> summary;
  bool ended = false;
  while (!summary && !ended) {
    std::unique_lock lock(queue.mutex);
    // A timeout of 80 ms moves the spinner on by one frame.
    if (!queue.cv.wait_for(lock, 80ms, [&] { return !queue.lines.empty() || queue.ended; })) {
      // Writing to the terminal may take long; the reader must be able to queue lines meanwhile.
      lock.unlock();
      redraw(spinner_line(++frame, "Optimizing hand model\u2026"));
      continue;
    }
    // Lines before the closing one are dropped without being shown.
    while (!queue.lines.empty() && !summary) {
      summary = parse_solver_closing_line(queue.lines.front());
      queue.lines.pop_front();
    }
    // The end counts only once the queue is empty, since the closing line may be the last one
    // queued.
    ended = !summary && queue.ended && queue.lines.empty();
  }
  if (summary) {
    redraw(paint_shown(Style{}.foreground(BasicColour::Green, true).for_stderr(), "\u25c7") + "  " +
           solver_summary_message(*summary));
    (void)base::write_all(out_fd, "\n");
  } else {
    (void)base::write_all(out_fd, "\r" + std::string(drawn_width, ' ') + "\r");
  }
  // The reader goes on emptying the pipe after the summary, so the solver can't block on a full
  // one. It also uses `queue` on this stack and `read_fd`, so both must outlive it.
  reader.join();
  ::close(read_fd);
  ::close(out_fd);
}

}  // namespace

bool final_pose_done(const sdk::FeedbackEvent& event) {
  const sdk::CalibrateProgressView view = sdk::CalibrateProgressView::from_event(event);
  if (view.state != "done" || !view.step_index || !view.step_total) return false;
  // The index counts from zero: 4 of 5 gives 5 >= 5. Staying at the maximum keeps the sum from
  // wrapping to 0.
  const std::uint32_t next = *view.step_index == UINT32_MAX ? UINT32_MAX : *view.step_index + 1;
  return next >= *view.step_total;
}

std::string group_thousands(std::string_view digits) {
  std::string out;
  const std::size_t n = digits.size();
  for (std::size_t i = 0; i < n; ++i) {
    // A comma goes where a multiple of three digits remains: "1234567" gets them before 2 and 5.
    if (i != 0 && (n - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// Nothing means the line isn't a closing one. An empty summary means it is, but its figures
// couldn't be read; that still ends the spinner.
std::optional<SolverSummary> parse_solver_closing_line(std::string_view line) {
  std::string_view rest;
  SolverSummary summary;
  std::string evals, time, cost;
  if (line.starts_with(kLmDone)) {
    rest = line.substr(kLmDone.size());
    const std::size_t evals_end = rest.find(" residual evals");
    // Each search starts at the previous match, and a miss is carried through to the one check
    // below.
    const std::size_t in =
        evals_end == std::string_view::npos ? evals_end : rest.find(" in ", evals_end);
    const std::size_t cost_at =
        in == std::string_view::npos ? in : rest.find(", final cost = ", in);
    if (cost_at == std::string_view::npos) return summary;
    // The count is the word before " residual evals": "8 steps, 120 residual evals" gives "120".
    const std::size_t evals_start = rest.rfind(' ', evals_end == 0 ? 0 : evals_end - 1);
    evals = trim(
        rest.substr(evals_start == std::string_view::npos ? 0 : evals_start + 1,
                    evals_end - (evals_start == std::string_view::npos ? 0 : evals_start + 1)));
    time = trim(rest.substr(in + 4, cost_at - in - 4));
    std::string_view after = rest.substr(cost_at + 15);
    cost = trim(after.substr(0, after.find(" (")));
  } else if (line.starts_with(kOptimizeDone)) {
    rest = line.substr(kOptimizeDone.size());
    const std::size_t in = rest.find(" evals in ");
    const std::size_t cost_at =
        in == std::string_view::npos ? in : rest.find(", final cost = ", in);
    if (cost_at == std::string_view::npos) return summary;
    evals = trim(rest.substr(0, in));
    time = trim(rest.substr(in + 10, cost_at - in - 10));
    cost = trim(rest.substr(cost_at + 15));
  } else {
    return std::nullopt;
  }
  // All three figures or none, so `solver_summary_message` need only look at `evals`.
  if (!all_digits(evals) || time.empty() || cost.empty()) return summary;
  summary.evals = group_thousands(evals);
  summary.time = std::move(time);
  summary.cost = std::move(cost);
  return summary;
}

std::string solver_summary_message(const SolverSummary& s) {
  const std::string head = paint_shown(kSuccessStyle.for_stderr(), "Hand model optimized");
  if (s.evals.empty()) return head;
  const auto accent = [](std::string_view t) { return paint_shown(kAccentStyle.for_stderr(), t); };
  return fmt::format("{} \u00b7 {} evals in {} \u00b7 final cost {}", head, accent(s.evals),
                     accent(s.time), accent(s.cost));
}

// Destroying a thread that is still joinable would terminate the process.
SolverOutputCapture::~SolverOutputCapture() { (void)stop(); }

void SolverOutputCapture::start_for(const sdk::FeedbackEvent& event) {
  std::lock_guard lock(mutex_);
  if (state_ != State::NotStarted || !final_pose_done(event)) return;
  // Text still buffered belongs on the terminal, so it has to leave before the redirection.
  std::fflush(stderr);
  auto capture = platform::capture_stderr();
  if (!capture) {
    state_ = State::Failed;
    failure_ =
        fmt::format("cannot capture hand model solver output: {}", capture.error().message());
    return;
  }
  try {
    // From here the thread owns both descriptors and closes them; if it can't be started, they are
    // closed below.
    thread_ = std::thread(draw_progress, capture->read_fd, capture->saved_fd);
  } catch (const std::system_error& e) {
    platform::restore_captured_stderr();
    ::close(capture->read_fd);
    ::close(capture->saved_fd);
    state_ = State::Failed;
    failure_ = fmt::format("cannot capture hand model solver output: {}", e.what());
    return;
  }
  state_ = State::Running;
}

std::optional<std::string> SolverOutputCapture::stop() {
  // Held during the join as well, which can't deadlock because the drawing thread never takes this
  // mutex.
  std::lock_guard lock(mutex_);
  const State was = state_;
  if (was == State::Taken || was == State::NotStarted) {
    // Stopping before any capture leaves a later `start_for` possible; after one, the state stays
    // `Taken`.
    state_ = was == State::NotStarted ? State::NotStarted : State::Taken;
    return std::nullopt;
  }
  state_ = State::Taken;
  if (was == State::Failed) return std::move(failure_);
  // The order matters: buffered output goes into the pipe, restoring standard error lets the pipe
  // end, and only then can the join return.
  std::fflush(stderr);
  platform::restore_captured_stderr();
  if (thread_.joinable()) thread_.join();
  return std::nullopt;
}

}  // namespace ovix::cli::calib
