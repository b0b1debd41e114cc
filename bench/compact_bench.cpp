// Compact encoding and decoding of a Pose and a FrameTransform, beside a memcpy of the bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "core/compact/compact.hpp"
#include "core/schema/geometry.hpp"

namespace {

using namespace ovix::core;

const Pose kPose{{0.1f, 0.2f, 0.3f}, {0.0f, 0.0f, 0.70710677f, 0.70710677f}};
const FrameTransform kTransform{1700000000000000, "waist", "l_wrist", {0.1f, -0.2f, 0.3f},
                                {0.0f, 0.0f, 0.70710677f, 0.70710677f}};

template <class T>
void encode(benchmark::State& state, const T& value) {
  std::uint8_t out[256];
  std::size_t n = 0;
  for (auto _ : state) {
    n = compact_encode(value, out).value();
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

template <class T>
void decode(benchmark::State& state, const T& value) {
  const std::vector<std::uint8_t> bytes = compact_to_bytes(value);
  for (auto _ : state) {
    auto decoded = compact_decode<T>(bytes);
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

template <class T>
void copy(benchmark::State& state, const T& value) {
  const std::vector<std::uint8_t> bytes = compact_to_bytes(value);
  std::uint8_t out[256];
  for (auto _ : state) {
    std::memcpy(out, bytes.data(), bytes.size());
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void BM_PoseEncode(benchmark::State& s) { encode(s, kPose); }
void BM_PoseDecode(benchmark::State& s) { decode(s, kPose); }
void BM_PoseMemcpy(benchmark::State& s) { copy(s, kPose); }
void BM_FrameTransformEncode(benchmark::State& s) { encode(s, kTransform); }
void BM_FrameTransformDecode(benchmark::State& s) { decode(s, kTransform); }
void BM_FrameTransformMemcpy(benchmark::State& s) { copy(s, kTransform); }

}  // namespace

BENCHMARK(BM_PoseEncode);
BENCHMARK(BM_PoseDecode);
BENCHMARK(BM_PoseMemcpy);
BENCHMARK(BM_FrameTransformEncode);
BENCHMARK(BM_FrameTransformDecode);
BENCHMARK(BM_FrameTransformMemcpy);
