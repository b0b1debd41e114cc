// Cost of one position command on the host: joint-target encoding, PDO payload and hand frame,
// and the same through a `HandDevice` with a transport that discards the frame.

#include <benchmark/benchmark.h>

#include "hand/device/core.hpp"
#include "hand/protocol/frame.hpp"

namespace {

using namespace ovix::hand;

JointAngles sample_angles() {
  JointAngles angles{};
  for (std::size_t f = 0; f < 5; ++f) {
    for (std::size_t j = 0; j < 4; ++j) angles[f][j] = 0.1 * static_cast<double>(f * 4 + j) - 1.0;
  }
  return angles;
}

void BM_EncodePdoFrame(benchmark::State& state) {
  const JointAngles angles = sample_angles();
  for (auto _ : state) {
    auto payload = build_pdo_payload(2, encode_joint_targets(angles), 0);
    auto frame = encode_hand_frame(kPdoCommand, payload);
    benchmark::DoNotOptimize(frame);
  }
}
BENCHMARK(BM_EncodePdoFrame);

class NullTransport : public HandTransport {
 public:
  ovix::Result<void, HandTransportError> write(std::span<const std::uint8_t> frame,
                                               Timeout) override {
    benchmark::DoNotOptimize(frame.data());
    return {};
  }
};

void BM_SendPdoPositions(benchmark::State& state) {
  HandDevice device(std::make_shared<NullTransport>());
  const JointAngles angles = sample_angles();
  for (auto _ : state) benchmark::DoNotOptimize(device.send_pdo_positions(angles, 2));
}
BENCHMARK(BM_SendPdoPositions);

}  // namespace
