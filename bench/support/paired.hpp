#pragma once

// An anchor and ours timed side by side in one run: alternating batches of calls, one batch of
// each per benchmark iteration, reported as the medians and their ratio (ours / anchor).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace ovix::bench {

/// Mean time of one call of `f` over `calls` calls, in nanoseconds.
template <class F>
double batch_ns(F& f, int calls) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < calls; ++i) f();
  const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
  return took.count() / calls;
}

inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

/// Times `anchor` and `ours` in alternating batches of `calls` calls and sets the counters
/// anchor_ns, ours_ns and ratio (ours / anchor) of `state`.
template <class Anchor, class Ours>
void paired(benchmark::State& state, Anchor anchor, Ours ours, int calls = 100) {
  std::vector<double> anchor_ns, ours_ns;
  for (auto _ : state) {
    anchor_ns.push_back(batch_ns(anchor, calls));
    ours_ns.push_back(batch_ns(ours, calls));
  }
  const double a = median(anchor_ns), o = median(ours_ns);
  state.counters["anchor_ns"] = a;
  state.counters["ours_ns"] = o;
  state.counters["ratio"] = o / a;
}

}  // namespace ovix::bench
