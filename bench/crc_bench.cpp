// CRC-16/IBM-3740 by carry-less-multiply folding beside the sliced table it replaced, in one
// run: each size times both in alternating batches and prints the medians and their ratio.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

#include "base/crc16_internal.hpp"

namespace {

using ovix::base::internal::crc16_ibm3740_clmul;
using ovix::base::internal::crc16_ibm3740_table;

// Calls f the given number of times and returns the mean nanoseconds per call. The clock is read
// only around the whole batch, which spreads its cost over all calls.
template <class F>
double batch_ns(F&& f, const std::vector<std::uint8_t>& data, int calls) {
  const auto start = std::chrono::steady_clock::now();
  std::uint16_t crc = 0xFFFF;
  for (int i = 0; i < calls; ++i) {
    // Each result seeds the next call, so the calls form a dependency chain and cannot be merged
    // or overlapped.
    crc = f(data, crc);
    benchmark::DoNotOptimize(crc);
  }
  const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
  return took.count() / calls;
}

// Takes a copy, so sorting leaves the caller's samples in order. The input must not be empty; for
// 200 samples it returns index 100, the upper of the two middle values.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void BM_CrcFoldVsTable(benchmark::State& state) {
  // Must come before the folding code runs, because a CPU without the instruction cannot execute
  // it.
  if (!ovix::base::internal::crc16_has_clmul()) {
    state.SkipWithError("no carry-less multiply on this CPU");
    return;
  }
  std::vector<std::uint8_t> data(static_cast<std::size_t>(state.range(0)));
  // The cast wraps modulo 256: index 8 gives 255, index 9 gives 286 - 256 = 30.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 31 + 7);
  constexpr int kCalls = 2000;
  std::vector<double> table, fold;
  for (auto _ : state) {
    table.push_back(batch_ns(crc16_ibm3740_table, data, kCalls));
    fold.push_back(batch_ns(crc16_ibm3740_clmul, data, kCalls));
  }
  const double t = median(table), f = median(fold);
  state.counters["table_ns"] = t;
  state.counters["fold_ns"] = f;
  // Bytes per nanosecond equal gigabytes per second: 1480 bytes in 100 ns is 14.8.
  state.counters["table_GBps"] = static_cast<double>(data.size()) / t;
  state.counters["fold_GBps"] = static_cast<double>(data.size()) / f;
  state.counters["speedup"] = t / f;
}

}  // namespace

BENCHMARK(BM_CrcFoldVsTable)->Arg(64)->Arg(512)->Arg(1480)->Arg(16384)->Iterations(200);
