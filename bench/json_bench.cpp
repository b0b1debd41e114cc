// JSON writing and reading of three typical messages, next to nlohmann-json doing the same
// work. The struct writers stream field by field; nlohmann builds its tree first.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "base/json/reader.hpp"
#include "base/json/write.hpp"
#include "core/codec/json_text.hpp"
#include "core/codec/json_value.hpp"
#include "core/codec/json_write.hpp"
#include "core/schema/types.hpp"

namespace {

using namespace ovix::core;

JointState joint_state() {
  JointState s;
  s.cycle_id = 123456;
  s.num_joints = 20;
  for (int i = 0; i < 20; ++i) {
    s.joints.push_back(JointEntry{static_cast<std::uint8_t>(i), 1, 0.1f * i, 0.1f * i + 0.01f,
                                  0.5f, 0.49f, -0.25f * i, 1000u + i});
  }
  return s;
}

TactileGloveFrame tactile_frame() {
  TactileGloveFrame f;
  f.handedness = 1;
  f.sequence = 42;
  f.timestamp_ms = 1712000;
  f.pressure.resize(137);
  for (std::size_t i = 0; i < f.pressure.size(); ++i) f.pressure[i] = 0.003f * i;
  return f;
}

HandSkeleton skeleton() {
  HandSkeleton s;
  s.header = FrameHeader{9, 1712000123, "l_wrist"};
  for (int i = 0; i < 21; ++i) {
    SkeletonJoint j;
    j.name = "joint_" + std::to_string(i);
    j.pose.position = {0.01f * i, -0.02f * i, 0.03f};
    j.pose.orientation = Quaternion<float>{0.0f, 0.0f, 0.7071068f, 0.7071068f};
    j.confidence = 0.9f;
    s.joints.push_back(j);
  }
  return s;
}

nlohmann::json to_nlohmann(const ovix::base::json::Value& v) {
  return nlohmann::json::parse(ovix::base::json::to_compact(v));
}

template <class T>
void BM_OvixWrite(benchmark::State& state, T value) {
  for (auto _ : state) benchmark::DoNotOptimize(codec::to_json_text(value));
}

template <class T>
void BM_OvixRead(benchmark::State& state, T value) {
  const std::string text = codec::to_json_text(value);
  for (auto _ : state) benchmark::DoNotOptimize(codec::from_json_text<T>(text));
}

template <class T>
void BM_NlohmannWrite(benchmark::State& state, T value) {
  const nlohmann::json tree = to_nlohmann(codec::to_json_value(value));
  for (auto _ : state) benchmark::DoNotOptimize(tree.dump());
}

template <class T>
void BM_NlohmannRead(benchmark::State& state, T value) {
  const std::string text = codec::to_json_text(value);
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text));
}

BENCHMARK_CAPTURE(BM_OvixWrite, JointState, joint_state());
BENCHMARK_CAPTURE(BM_NlohmannWrite, JointState, joint_state());
BENCHMARK_CAPTURE(BM_OvixRead, JointState, joint_state());
BENCHMARK_CAPTURE(BM_NlohmannRead, JointState, joint_state());
BENCHMARK_CAPTURE(BM_OvixWrite, TactileGloveFrame, tactile_frame());
BENCHMARK_CAPTURE(BM_NlohmannWrite, TactileGloveFrame, tactile_frame());
BENCHMARK_CAPTURE(BM_OvixRead, TactileGloveFrame, tactile_frame());
BENCHMARK_CAPTURE(BM_NlohmannRead, TactileGloveFrame, tactile_frame());
BENCHMARK_CAPTURE(BM_OvixWrite, HandSkeleton, skeleton());
BENCHMARK_CAPTURE(BM_NlohmannWrite, HandSkeleton, skeleton());
BENCHMARK_CAPTURE(BM_OvixRead, HandSkeleton, skeleton());
BENCHMARK_CAPTURE(BM_NlohmannRead, HandSkeleton, skeleton());

}  // namespace
