#pragma once

// While the hand model is solved after the last pose, the solver writes its progress to
// standard error; on a terminal that text would break the live guide. The capture sends
// standard error into a pipe for the solve, draws a spinner instead and replaces it with one
// summary line taken from the solver's closing line.

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "sdk/typed/action.hpp"

namespace ovix::cli::calib {

/// Whether `event` is the last pose's "done": state "done", step index and total present, and
/// the index + 1 (saturating) at least the total.
bool final_pose_done(const sdk::FeedbackEvent& event);

/// What a solver's closing line says.
struct SolverSummary {
  std::string evals;  ///< the evaluation count, with a comma before every group of three
  std::string time;   ///< as the solver wrote it ("2.31s")
  std::string cost;
};
/// The closing line of a solve: "[lm] done: " (its residual evaluations, the time after " in "
/// and the cost after ", final cost = " up to " (") or "[optimize] done: " (the count before
/// " evals in ", the time before ", final cost = ", the cost after it). None for another line;
/// a closing line whose figures cannot be taken gives a summary of empty figures.
std::optional<SolverSummary> parse_solver_closing_line(std::string_view line);
/// "Hand model optimized · {evals} evals in {time} · final cost {cost}" (the first part bright
/// green bold, the figures bright cyan), or "Hand model optimized" alone without figures.
std::string solver_summary_message(const SolverSummary& summary);
/// "12345" as "12,345".
std::string group_thousands(std::string_view digits);

class SolverOutputCapture {
 public:
  SolverOutputCapture() = default;
  SolverOutputCapture(const SolverOutputCapture&) = delete;
  SolverOutputCapture& operator=(const SolverOutputCapture&) = delete;
  ~SolverOutputCapture();

  /// Starts the capture when none was started and `event` is the last pose's "done". A failure
  /// is kept for `stop`; standard error stays as it was.
  void start_for(const sdk::FeedbackEvent& event);
  /// Puts standard error back and waits for the drawing thread; the failure text to show as a
  /// warning, if any. Once only; later calls give nothing.
  std::optional<std::string> stop();

 private:
  enum class State : unsigned char { NotStarted, Running, Failed, Taken };
  std::mutex mutex_;
  State state_ = State::NotStarted;
  std::string failure_;
  std::thread thread_;
  std::optional<std::string> thread_failure_;
};

}  // namespace ovix::cli::calib
