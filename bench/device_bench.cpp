// The device layer's per-message and per-tick work: the hand's realtime stream cut into
// joint states and joint diagnostics (one message, as at 1 kHz), one diagnostics report tick
// over a full device frame, and the first-generation hand's 1 kHz joint-state thread against a
// fake session (period jitter and drift over one second). No anchor runs beside them, so they
// give absolute numbers only.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "core/compact/compact.hpp"
#include "core/schema/types/joint_state.hpp"
#include "sdk/device/hand1/hand1_backend.hpp"
#include "sdk/device/hand2/diagnostics/diagnostics.hpp"
#include "sdk/device/hand2/hand2_handlers.hpp"

namespace {

using namespace ovix;

// Timestamps advance 1000 us per sequence number, so seq 1 gives 1'001'000. The ull suffix widens
// the product to 64 bits, which keeps large sequence numbers from wrapping.
core::RealtimeStreamFrame realtime_frame(std::uint32_t seq) {
  core::RealtimeStreamFrame f;
  f.header.seq = seq;
  f.header.timestamp_us = 1'000'000 + seq * 1000ull;
  f.num_joints = 20;
  for (std::uint8_t j = 0; j < 20; ++j) {
    core::RealtimeStreamEntry e;
    // Groups of four ids with every fifth skipped: j = 0..3 gives 1..4, j = 4 gives 6, and j = 19
    // gives 4 * 5 + 3 + 1 = 24.
    e.nid = static_cast<std::uint8_t>((j / 4) * 5 + j % 4 + 1);
    e.pos_rad_jnt_fb = 0.01f * j;
    e.vbus_v_fb = 24;
    f.joints.push_back(e);
  }
  return f;
}

void BM_RealtimeSplitBothOutputs(benchmark::State& state) {
  // The callback returns a default snapshot, so the splitter runs without a connected hand. The
  // splitter itself lives across iterations, while the payload stays the same.
  sdk::RealtimeStreamSplitter splitter([] { return sdk::HandCommSnapshot{}; });
  const auto payload = core::compact_to_bytes(realtime_frame(1));
  int channel = 0;
  for (auto _ : state) {
    auto out = splitter.split(payload, true, &channel);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_RealtimeSplitBothOutputs)->Unit(benchmark::kMicrosecond);

void BM_DiagnosticsTick(benchmark::State& state) {
  // Declared outside the loop, so one tracker sees the whole run of ticks rather than starting
  // anew on each.
  sdk::diagnostics::DiagnosticsTracker tracker;
  sdk::diagnostics::TickInput in;
  in.serial_number = "BENCH";
  in.host.connected = true;
  core::DiagFrame frame;
  for (std::uint8_t j = 0; j < 20; ++j) {
    frame.joints.push_back({static_cast<std::uint8_t>((j / 4) * 5 + j % 4 + 1), 1, 1, 0x0F});
  }
  for (std::uint8_t b = 0; b < 5; ++b)
    frame.buses.push_back({static_cast<std::uint8_t>(31 + b), 1, 5});
  // Gives ids 5, 10, 15, 20 and 25, exactly those the joint formula skips, so joints and
  // fingertips never share an id.
  for (std::uint8_t t = 0; t < 5; ++t)
    frame.fingertips.push_back({static_cast<std::uint8_t>(5 * t + 5), 1, 1, 2});
  frame.imu = {1, 1, 200};
  frame.codes = {{7, 0x0002, true}, {12, 0x2002, true}};
  std::uint64_t now = 1'800'000'000'000'000;
  for (auto _ : state) {
    // Sequence, power-on seconds and clock advance together, one second per tick, so each tick
    // presents a new frame instead of a repeat.
    frame.header.seq++;
    frame.power_on_s = static_cast<std::uint32_t>(frame.header.seq);
    // Copies the frame with its vectors on each pass, so that copy is included in the reported
    // time.
    in.frame = frame;
    // The clock is advanced before it is stored, so the first tick sees 1'800'000'001'000'000.
    in.now_us = now += 1'000'000;
    auto out = sdk::diagnostics::build_diagnostics(tracker, in);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_DiagnosticsTick)->Unit(benchmark::kMicrosecond);

// Returns twenty zeros at once, with no transport delay, so the measured pacing comes from the
// thread and its delivery rather than from a device.
struct FakeRealtime : sdk::HandRealtimeApi {
  Result<std::vector<double>, hand::HandDriverError> read_positions() override {
    return std::vector<double>(20, 0.0);
  }
};

// Every call succeeds with a constant or empty result, so the handler never meets a driver error
// here.
struct FakeHand : sdk::HandSessionApi {
  std::shared_ptr<sdk::HandRealtimeApi> attached;
  Result<float, hand::HandDriverError> read_input_voltage() override { return 24.0f; }
  Result<float, hand::HandDriverError> read_temperature() override { return 30.0f; }
  Result<std::uint8_t, hand::HandDriverError> read_handedness() override { return std::uint8_t{1}; }
  Result<std::uint32_t, hand::HandDriverError> read_firmware_version() override { return 1u; }
  Result<std::string, hand::HandDriverError> read_product_sn() override { return std::string("B"); }
  Result<void, hand::HandDriverError> set_joint_positions(const std::array<double, 20>&) override {
    return {};
  }
  Result<std::shared_ptr<sdk::HandRealtimeApi>, hand::HandDriverError> start_realtime(
      double) override {
    // The fake and the caller share ownership. stop_realtime drops only the fake's reference, so
    // the object lives on while the caller still holds its copy.
    attached = std::make_shared<FakeRealtime>();
    return attached;
  }
  Result<void, hand::HandDriverError> stop_realtime() override {
    attached.reset();
    return {};
  }
  Result<void, hand::HandDriverError> disable_all_joints() override { return {}; }
  Result<void, hand::HandDriverError> close() override { return {}; }
};

// One second of the joint-state thread: the arrival times of its messages give the period's
// spread (counters "p50_us", "p99_us", "max_us") and the drift of the whole run against 1 ms
// per message ("drift_us").
void BM_JointStateThreadPacing(benchmark::State& state) {
  for (auto _ : state) {
    auto handler =
        std::make_shared<sdk::OvixHandHandler>("bench", std::make_shared<FakeHand>(), nullptr);
    // The shared pointer exists only once construction is done, so the handler receives it in a
    // separate step, here ahead of subscribe.
    handler->set_arc_self(handler);
    auto rx = handler->subscribe("joint/states");
    if (!rx) {
      state.SkipWithError("subscribe failed");
      return;
    }
    std::vector<std::chrono::steady_clock::time_point> arrivals;
    // About 1000 messages are expected in the second; the spare room keeps push_back from
    // reallocating while arrivals are being stamped.
    arrivals.reserve(1100);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (std::chrono::steady_clock::now() < end) {
      // The 50 ms limit lets the loop recheck its deadline when nothing arrives. A timed-out wait
      // adds no arrival, and the last wait can run slightly past the end.
      if (rx->recv_for(std::chrono::milliseconds(50)))
        arrivals.push_back(std::chrono::steady_clock::now());
    }
    handler->close();
    std::vector<double> periods;
    // n arrivals give n - 1 periods. Starting at 1 means zero or one arrival yields none, which
    // the empty check below catches before anything is indexed.
    for (std::size_t i = 1; i < arrivals.size(); ++i) {
      periods.push_back(
          std::chrono::duration<double, std::micro>(arrivals[i] - arrivals[i - 1]).count());
    }
    std::sort(periods.begin(), periods.end());
    if (periods.empty()) continue;
    state.counters["messages"] = static_cast<double>(arrivals.size());
    state.counters["p50_us"] = periods[periods.size() / 2];
    // Multiplying before dividing keeps the integer index exact: 999 periods give 98901 / 100 =
    // 989, always below the size.
    state.counters["p99_us"] = periods[periods.size() * 99 / 100];
    state.counters["max_us"] = periods.back();
    const double span =
        std::chrono::duration<double, std::micro>(arrivals.back() - arrivals.front()).count();
    // Positive drift means the thread ran slow: 1000 periods spanning 1'000'250 us give 250. It
    // counts periods, not arrivals, because the span runs from first to last message.
    state.counters["drift_us"] = span - 1000.0 * static_cast<double>(periods.size());
  }
}
// One iteration already lasts a second, and a further one would overwrite the counters.
BENCHMARK(BM_JointStateThreadPacing)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
