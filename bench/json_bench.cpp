// JSON writing and reading of three typical messages, next to nlohmann-json doing the same
// work. The struct writers stream field by field; nlohmann builds its tree first. Where
// simdjson is installed (bench/anchors), the typed reads of a joint state and a tactile frame
// are also timed beside simdjson On-Demand reading the same text into the same struct, in
// alternating batches in one run, printed with the ratio (ours / anchor). The member lookup of a
// record of many fields is timed beside comparing the key with every name.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/reader.hpp"
#include "base/json/write.hpp"
#include "core/codec/json_text.hpp"
#include "core/codec/json_value.hpp"
#include "core/codec/json_write.hpp"
#include "core/codec/kinds.hpp"
#include "core/schema/types.hpp"
#include "support/paired.hpp"

#ifdef OVIX_ANCHOR_SIMDJSON
#include <simdjson.h>
#endif

namespace {

using namespace ovix::core;

JointState joint_state() {
  JointState s;
  s.cycle_id = 123456;
  s.num_joints = 20;
  for (int i = 0; i < 20; ++i) {
    s.joints.push_back(JointEntry{static_cast<std::uint8_t>(i), 1, 0.1f * i, 0.1f * i + 0.01f, 0.5f,
                                  0.49f, -0.25f * i, 1000u + i});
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

// A member's field looked up in a record of many fields (25), by the keys of its object in the
// order the value tree writes them (sorted by name, so the declaration-order hint never holds)
// and one unknown key: the slot table (ours) beside comparing the key with every name in turn
// (the anchor), in one run.
void BM_ManyFieldLookupVsEveryName(benchmark::State& state) {
  const codec::RecordShape& shape = codec::record_shape<FbDiagL3_0Entry>;
  std::vector<std::string> keys(shape.names, shape.names + shape.count);
  keys.push_back("unknown_member");
  std::sort(keys.begin(), keys.end());
  ovix::bench::paired(
      state,
      [&] {
        std::size_t sum = 0;
        for (const std::string& key : keys) {
          std::size_t i = 0;
          while (i < shape.count && shape.names[i] != key) ++i;
          sum += i;
        }
        benchmark::DoNotOptimize(sum);
      },
      [&] {
        std::size_t sum = 0;
        for (const std::string& key : keys) sum += shape.find(key);
        benchmark::DoNotOptimize(sum);
      });
}
BENCHMARK(BM_ManyFieldLookupVsEveryName)->Iterations(400);

#ifdef OVIX_ANCHOR_SIMDJSON
namespace od = simdjson::ondemand;

// Members are looked up by name in any order, as ours does; any error ends the read.
template <class T>
bool simd_unsigned(od::object& o, std::string_view key, T& out) {
  std::uint64_t v = 0;
  if (o[key].get_uint64().get(v) || v > std::numeric_limits<T>::max()) return false;
  out = static_cast<T>(v);
  return true;
}

bool simd_float(od::value value, float& out) {
  double d = 0;
  if (value.get_double().get(d)) return false;
  out = static_cast<float>(d);
  return true;
}

bool simd_float(od::object& o, std::string_view key, float& out) {
  od::value value;
  return !o[key].get(value) && simd_float(value, out);
}

bool simd_read(od::parser& parser, const simdjson::padded_string& text, JointState& s) {
  od::document doc;
  od::object o;
  od::array joints;
  if (parser.iterate(text).get(doc) || doc.get_object().get(o)) return false;
  if (!simd_unsigned(o, "cycle_id", s.cycle_id) || !simd_unsigned(o, "num_joints", s.num_joints) ||
      o["joints"].get_array().get(joints)) {
    return false;
  }
  for (auto element : joints) {
    od::object j;
    if (element.get_object().get(j)) return false;
    JointEntry& e = s.joints.emplace_back();
    if (!simd_unsigned(j, "nid", e.nid) || !simd_unsigned(j, "status", e.status) ||
        !simd_float(j, "target_pos", e.target_pos) || !simd_float(j, "actual_pos", e.actual_pos) ||
        !simd_float(j, "target_vel", e.target_vel) || !simd_float(j, "actual_vel", e.actual_vel) ||
        !simd_float(j, "torque", e.torque) || !simd_unsigned(j, "bcast_seq", e.bcast_seq)) {
      return false;
    }
  }
  return true;
}

bool simd_read(od::parser& parser, const simdjson::padded_string& text, TactileGloveFrame& f) {
  od::document doc;
  od::object o;
  od::array pressure;
  if (parser.iterate(text).get(doc) || doc.get_object().get(o)) return false;
  if (!simd_unsigned(o, "handedness", f.handedness) || !simd_unsigned(o, "sequence", f.sequence) ||
      !simd_unsigned(o, "timestamp_ms", f.timestamp_ms) ||
      o["pressure"].get_array().get(pressure)) {
    return false;
  }
  for (auto element : pressure) {
    od::value value;
    if (element.get(value) || !simd_float(value, f.pressure.emplace_back())) return false;
  }
  return true;
}

template <class T>
void BM_ReadVsSimdjson(benchmark::State& state, T value) {
  const std::string text = codec::to_json_text(value);
  const simdjson::padded_string padded(text);
  od::parser parser;
  {
    T check{};
    if (!simd_read(parser, padded, check) || !codec::from_json_text<T>(text)) {
      state.SkipWithError("the anchor or ours failed to read the text");
      return;
    }
  }
  ovix::bench::paired(
      state,
      [&] {
        T out{};
        benchmark::DoNotOptimize(simd_read(parser, padded, out));
        benchmark::DoNotOptimize(out);
      },
      [&] { benchmark::DoNotOptimize(codec::from_json_text<T>(text)); });
}

BENCHMARK_CAPTURE(BM_ReadVsSimdjson, JointState, joint_state())->Iterations(400);
BENCHMARK_CAPTURE(BM_ReadVsSimdjson, TactileGloveFrame, tactile_frame())->Iterations(400);
#endif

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
