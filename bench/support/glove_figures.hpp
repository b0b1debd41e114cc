#pragma once

// The glove handlers' own computation, as their benches measure it alone on one thread: the
// emf_poses frame and the tf sample (glove_handlers_bench) and the IK solve of a whole hand behind
// each hand_skeleton message (korvel_bench, its five fingers one after the other, frames back to
// back). The benches of the commands that carry these topics add them to their limits.

#include <chrono>
#include <cstdlib>
#include <regex>
#include <string>

#include "support/process.hpp"

namespace ovix::bench {

struct GloveFigures {
  double emf_ns = 0;           ///< one emf_poses frame
  double tf_ns = 0;            ///< one tf sample
  double ik_us_per_frame = 0;  ///< one hand_skeleton message's IK
  std::string why;             ///< when a bench gave no figure; the figures are 0 then
};

/// glove_handlers_bench's figure "NAME ours N ns" in nanoseconds, per frame; 0 when absent.
inline double handler_ns(const std::string& out, const std::string& name) {
  std::smatch found;
  const std::regex figure(name + R"( +ours +([0-9.]+) ns)");
  return std::regex_search(out, found, figure) ? std::atof(found[1].str().c_str()) : 0.0;
}

/// Runs both benches (about a minute together).
inline GloveFigures glove_figures() {
  using namespace std::chrono_literals;
  GloveFigures figures;
  const auto run = test::run_program(test::bin_dir() / "glove_handlers_bench",
                                     {"--benchmark_filter=BM_EmfPosesFrame|BM_TfSample"},
                                     {.timeout = 120'000ms});
  const double emf_ns = handler_ns(run.out, "emf_poses"), tf_ns = handler_ns(run.out, "tf");
  if (emf_ns == 0 || tf_ns == 0) {
    figures.why = "glove_handlers_bench gave no figures: " + run.err;
    return figures;
  }
  const auto ik = test::run_program(test::bin_dir() / "korvel_bench",
                                    {"--benchmark_filter=BM_IkSolveFrame/parallel:0/gap_us:0$"},
                                    {.timeout = 120'000ms});
  std::smatch found;
  static const std::regex ik_figure(
      R"(BM_IkSolveFrame/parallel:0/gap_us:0 +[0-9.]+ us +([0-9.]+) us)");
  if (!std::regex_search(ik.out, found, ik_figure)) {
    figures.why = "korvel_bench gave no IK figure: " + ik.err;
    return figures;
  }
  figures.emf_ns = emf_ns;
  figures.tf_ns = tf_ns;
  figures.ik_us_per_frame = std::atof(found[1].str().c_str());
  return figures;
}

}  // namespace ovix::bench
