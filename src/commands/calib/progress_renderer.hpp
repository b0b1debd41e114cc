#pragma once

// The progress reporting of `calib hand-model`: one renderer per attempt, chosen by the output
// mode and the flavour. On a terminal a thread of its own draws the live guide, fed through a
// latest-event slot and a wake-up of capacity one (the last pose's "done" is handed over and
// acknowledged, so the solver capture is in place before the solve writes); without a
// terminal the command's task writes plain lines; --jsonl writes one progress document per
// event; --json writes nothing per event.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "commands/calib/documents.hpp"
#include "commands/calib/guide.hpp"
#include "commands/calib/solver_capture.hpp"
#include "commands/calib/terminal_guide.hpp"
#include "output/output_mode.hpp"
#include "output/stream.hpp"
#include "sdk/typed/action.hpp"

namespace ovix::cli::calib {

class HandModelProgressRenderer {
 public:
  struct Options {
    OutputMode mode = OutputMode::Human;
    bool terminal = false;  ///< the interactive flavour: the live guide
    std::optional<unsigned> side_flag;
    DeviceIdentity device;
    UserIdentity user;
    /// Where the live guide writes (standard error unless a test build replaces it).
    TerminalGuideRenderer::Write terminal_write;
    TerminalGuideRenderer::Facts terminal_facts;
  };

  explicit HandModelProgressRenderer(Options options);
  ~HandModelProgressRenderer();
  HandModelProgressRenderer(const HandModelProgressRenderer&) = delete;
  HandModelProgressRenderer& operator=(const HandModelProgressRenderer&) = delete;

  /// Whether the live guide's thread takes the events (`deliver`) instead of the command.
  bool threaded() const { return thread_.joinable() || shared_ != nullptr; }
  /// From the SDK's tasks, live guide only: leaves the event for the drawing thread; the last
  /// pose's "done" waits until the thread has drawn it and started the solver capture.
  void deliver(const sdk::FeedbackEvent& event);
  /// In the command's task (plain lines, --jsonl): false when a write failed. A stream whose
  /// reader has gone (a closed pipe) takes every write: the calibration goes on to its end.
  bool render(const sdk::FeedbackEvent& event);
  /// The stream `render` writes to: standard output for --jsonl, else standard error.
  Stream progress_stream() const {
    return options_.mode == OutputMode::Jsonl ? Stream::Stdout : Stream::Stderr;
  }
  /// Ends the rendering once with the attempt's outcome: the solver capture stopped, the live
  /// guide's closing lines drawn and its thread joined; the capture's failure and a drawing
  /// failure are printed as warnings.
  void finish(const GuideOutcome& outcome);

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<sdk::FeedbackEvent> latest;  // the slot
    bool woken = false;                        // the wake-up (capacity one)
    std::optional<sdk::FeedbackEvent> final_pose;
    bool final_acknowledged = false;
    std::optional<GuideOutcome> finish;
    bool thread_ended = false;
    std::optional<std::string> failure;  // what ended the drawing
    std::optional<std::string> capture_warning;
    SolverOutputCapture capture;
  };
  static void draw(std::shared_ptr<Shared> shared, TerminalGuideRenderer renderer);

  Options options_;
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
  std::optional<LinearGuideRenderer> linear_;
  bool finished_ = false;
};

}  // namespace ovix::cli::calib
