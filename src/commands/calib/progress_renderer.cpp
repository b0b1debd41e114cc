/*
 * Reports calibration feedback in a way fixed at construction: a live guide drawn by its own
 * thread, plain lines, or one JSON document per line. For the live guide, `deliver` leaves events
 * in the mutex-guarded `Shared` block, and `draw` takes them out and releases the lock before it
 * writes. `finish` posts the outcome, joins the thread and only then prints warnings, so these
 * never mix with the guide. Without the thread, `render` writes in the caller's own task and
 * `deliver` does nothing.
 */
#include "commands/calib/progress_renderer.hpp"

#include <pthread.h>

#include <chrono>
#include <exception>

#include "base/thread_name.hpp"
#include "output/diagnostics.hpp"
#include "output/stream.hpp"

namespace ovix::cli::calib {

HandModelProgressRenderer::HandModelProgressRenderer(Options options)
    : options_(std::move(options)) {
  if (options_.mode == OutputMode::Human && options_.terminal) {
    if (!options_.terminal_write)
      options_.terminal_write = [](std::string_view t) {
        return write_counting_gone_reader(Stream::Stderr, t);
      };
    if (!options_.terminal_facts) options_.terminal_facts = [] { return current_terminal_facts(); };
    shared_ = std::make_shared<Shared>();
    TerminalGuideRenderer renderer(options_.terminal_write, options_.terminal_facts,
                                   options_.side_flag);
    thread_ = std::thread(&HandModelProgressRenderer::draw, shared_, std::move(renderer));
  } else if (options_.mode == OutputMode::Human) {
    linear_.emplace(
        [](std::string_view text) { return write_counting_gone_reader(Stream::Stderr, text); });
  }
}

HandModelProgressRenderer::~HandModelProgressRenderer() {
  // A joinable `std::thread` must not be destroyed, so an attempt left without an outcome is ended
  // here as cancelled.
  if (!finished_) finish(GuideOutcome{GuideOutcome::Kind::Cancelled, {}});
}

void HandModelProgressRenderer::draw(std::shared_ptr<Shared> shared,
                                     TerminalGuideRenderer renderer) {
  base::name_this_thread("hand-model-view");
  // Once false, nothing more is drawn, but the loop goes on taking events and acknowledging the
  // last pose, so callers of `deliver` are not left waiting.
  bool drawing = true;
  const auto show = [&](const sdk::FeedbackEvent& event) {
    if (!drawing) return;
    bool written = false;
    try {
      written = renderer.render(build_guide_view(event));
    } catch (const std::exception& e) {
      std::lock_guard lock(shared->mutex);
      shared->failure = e.what();
      drawing = false;
      return;
    }
    if (!written) {
      std::lock_guard lock(shared->mutex);
      shared->failure = "cannot write to standard error";
      drawing = false;
    }
  };
  std::unique_lock lock(shared->mutex);
  while (true) {
    shared->cv.wait(lock, [&] { return shared->woken || shared->final_pose || shared->finish; });
    // Comes before the last pose and the outcome, so a progress event still in the slot is drawn
    // ahead of them.
    if (shared->latest) {
      sdk::FeedbackEvent event = std::move(*shared->latest);
      shared->latest.reset();
      shared->woken = false;
      // Drawing runs unlocked: a slow terminal must not hold up `deliver`, which may overwrite the
      // slot meanwhile.
      lock.unlock();
      show(event);
      lock.lock();
      continue;
    }
    shared->woken = false;
    // Handled before `finish`, so a caller blocked in `deliver` is acknowledged even when the
    // outcome is already posted.
    if (shared->final_pose) {
      sdk::FeedbackEvent event = std::move(*shared->final_pose);
      shared->final_pose.reset();
      lock.unlock();
      show(event);
      shared->capture.start_for(event);
      lock.lock();
      shared->final_acknowledged = true;
      shared->cv.notify_all();
      continue;
    }
    if (shared->finish) {
      const GuideOutcome outcome = *shared->finish;
      lock.unlock();
      // Standard error comes back before anything else is written.
      std::optional<std::string> capture_failure = shared->capture.stop();
      const bool written = !drawing || renderer.finish(outcome);
      lock.lock();
      // An earlier failure is kept, since it is the one that ended the drawing.
      if (!written && !shared->failure) shared->failure = "cannot write to standard error";
      if (capture_failure) shared->capture_warning = std::move(capture_failure);
      shared->thread_ended = true;
      shared->cv.notify_all();
      return;
    }
  }
}

void HandModelProgressRenderer::deliver(const sdk::FeedbackEvent& event) {
  if (!shared_) return;
  std::unique_lock lock(shared_->mutex);
  // Events arriving after the outcome are dropped; the thread may already have made its last pass.
  if (shared_->thread_ended || shared_->finish) return;
  if (final_pose_done(event)) {
    // A blocking hand-over: waits for room, then for the acknowledgement.
    shared_->cv.wait(lock, [&] { return !shared_->final_pose || shared_->thread_ended; });
    if (shared_->thread_ended) return;
    shared_->final_pose = event;
    shared_->final_acknowledged = false;
    shared_->cv.notify_all();
    shared_->cv.wait(lock, [&] { return shared_->final_acknowledged || shared_->thread_ended; });
    return;
  }
  shared_->latest = event;
  shared_->woken = true;
  shared_->cv.notify_all();
}

bool HandModelProgressRenderer::render(const sdk::FeedbackEvent& event) {
  if (options_.mode == OutputMode::Jsonl) {
    return write_counting_gone_reader(
        Stream::Stdout, progress_event_text(options_.device, options_.user, event) + "\n");
  }
  if (linear_) return linear_->render(build_guide_view(event), std::chrono::steady_clock::now());
  return true;
}

void HandModelProgressRenderer::finish(const GuideOutcome& outcome) {
  // Makes a second call, such as the destructor's after an explicit finish, a no-op.
  if (finished_) return;
  finished_ = true;
  if (!shared_) return;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->finish = outcome;
    shared_->cv.notify_all();
  }
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(shared_->mutex);
  if (shared_->capture_warning) print_warning(*shared_->capture_warning);
  if (shared_->failure) print_warning("hand model progress rendering failed: " + *shared_->failure);
}

}  // namespace ovix::cli::calib
