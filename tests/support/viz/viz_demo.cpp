// viz-demo: a scripted glove or second-generation hand scene, fed at 60 Hz, served on loopback.
// Prints "Viewer: URL" on standard output once the viewer is up; runs until SIGINT or SIGTERM or
// the given number of seconds. Never opens a browser.
//
//   viz-demo glove|hand [--seconds N]
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "support/viz/demo_scenes.hpp"

namespace {

// The handler does no more than set this flag, as little else is allowed in a signal handler; the
// main loop reads it once per tick.
volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

}  // namespace

int main(int argc, char** argv) {
  using namespace ovix::cli::viz;
  if (argc < 2 || (std::strcmp(argv[1], "glove") != 0 && std::strcmp(argv[1], "hand") != 0)) {
    std::fprintf(stderr, "usage: viz-demo glove|hand [--seconds N]\n");
    return 2;
  }
  double seconds = 0;
  // The bound leaves room for a value, so a last argument "--seconds" without one is ignored and
  // the run has no time limit.
  for (int i = 2; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::stod(argv[i + 1]);
  }
  // Installed before the scene starts, so a signal during setup ends the loop before its first
  // tick and the flush still runs.
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  ViewerOptions options;
  options.open_browser = false;
  const bool glove = std::strcmp(argv[1], "glove") == 0;

  // Just one of the two is filled. They sit outside the branches so that the run moved into them
  // lasts until main returns.
  std::optional<GloveSceneRun> glove_run;
  std::optional<HandSceneRun> hand_run;
  HandSceneModel model = ovix::test::viz::demo_hand_model();
  const FingerGeometry geometry = ovix::test::viz::demo_hand_geometry();
  const VizSettings settings = viz_default_settings();
  std::string url;
  if (glove) {
    auto r = start_glove_scene("ZG1E0001", options, ovix::test::viz::demo_glove_meshes());
    if (!r) {
      std::fprintf(stderr, "viz-demo: %s\n", r.error().message.c_str());
      return 1;
    }
    glove_run = std::move(*r);
    url = glove_run->viewer->url;
  } else {
    auto r = start_hand_scene("ZH2K0001", options, settings, model, geometry, true);
    if (!r) {
      std::fprintf(stderr, "viz-demo: %s\n", r.error().message.c_str());
      return 1;
    }
    hand_run = std::move(*r);
    url = hand_run->viewer->url;
  }
  std::printf("Viewer: %s\n", url.c_str());
  // Output to a pipe is buffered in blocks, so without the flush a script waiting for the URL
  // would not see it.
  std::fflush(stdout);

  const auto period = std::chrono::nanoseconds(16'666'667);
  auto next = std::chrono::steady_clock::now();
  const auto end = next + std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::duration<double>(seconds));
  // Zero or negative seconds means no time limit.
  for (std::uint64_t n = 0; !g_stop && (seconds <= 0 || std::chrono::steady_clock::now() < end);
       ++n) {
    if (glove) {
      for (const auto& u : ovix::test::viz::demo_glove_tick(n)) {
        if (auto r = glove_run->scene->log_update(u); !r) {
          std::fprintf(stderr, "viz-demo: %s\n", r.error().message.c_str());
          return 1;
        }
      }
    } else {
      const auto state = ovix::test::viz::demo_hand_tick(model, geometry, n);
      if (auto r = hand_run->scene->log_hand_frame(state); !r) {
        std::fprintf(stderr, "viz-demo: %s\n", r.error().message.c_str());
        return 1;
      }
    }
    // Counted from the previous due time, not from now, so the time a tick takes does not add up
    // to drift. After a slow tick the sleep returns at once until the schedule is met again.
    next += period;
    std::this_thread::sleep_until(next);
  }
  // A true result means frames were still pending; it gives a message, but the exit code stays 0.
  const bool backlogged = glove ? flush_scene(*glove_run) : flush_scene(*hand_run, settings);
  if (backlogged) std::fprintf(stderr, "viz-demo: pending frames were discarded at shutdown\n");
  return 0;
}
