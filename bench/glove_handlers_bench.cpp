// The glove handlers' per-message work beside the bare math it rests on (the limit), in one run:
// one `emf_poses` frame (decode, five-channel solve, axis conversions, hemisphere planes,
// encode) beside five 3x3 single-precision SVDs and the quaternion products on pre-decoded
// couplings; one `imu_data` sample (decode, filter, encode) beside the filter step alone. Prints
// each ratio and the share of one core at the glove's rates (EMF 130 Hz, six IMUs at 800 Hz).

#include <benchmark/benchmark.h>

#include <cstdio>

#include <Eigen/SVD>

#include "core/compact/compact.hpp"
#include "core/device_class.hpp"
#include "sdk/device/glove/handlers/emf_poses.hpp"
#include "sdk/device/glove/handlers/imu_fusion.hpp"
#include "sdk/storage/param_store.hpp"
#include "support/glove_synth/emf_synth.hpp"
#include "support/paired.hpp"

namespace {

using namespace ovix;
namespace synth = test::glove_synth;

std::vector<synth::CoilPose> coils() {
  std::vector<synth::CoilPose> out;
  for (int i = 0; i < 5; ++i) {
    out.push_back({Eigen::Vector3d(0.02 * i - 0.04, 0.09, 0.03),
                   Eigen::Quaterniond(Eigen::AngleAxisd(0.2 * i, Eigen::Vector3d::UnitX()))});
  }
  return out;
}

void report(const benchmark::State& state, const char* name, double hz) {
  const double ours = state.counters.at("ours_ns");
  std::printf("%-12s ours %8.1f ns  limit %8.1f ns  ratio %.2f  %.3f %% of a core at %.0f Hz\n", name, ours,
              double(state.counters.at("anchor_ns")), double(state.counters.at("ratio")), ours * hz / 1e7, hz);
}

void BM_EmfPosesFrame(benchmark::State& state) {
  auto calibration = synth::random_calibration(5, 1);
  const auto raw = synth::raw_frame(coils(), calibration);
  const auto message = std::make_shared<const std::vector<std::uint8_t>>(core::compact_to_bytes(raw));
  sdk::glove::HandlerContext ctx{"GLOVE-BENCH", "emf_poses",
                                 sdk::SdkParamStore::in_memory("GLOVE-BENCH", core::kDeviceClassGlove), {}};
  ctx.params["hand_side"] = core::compact_to_bytes(std::string("left"));
  ctx.params["emf_calib_data"] = core::compact_to_bytes(calibration);
  auto handler = sdk::glove::make_emf_poses_handler(ctx, [] { return std::chrono::steady_clock::now(); });
  if (!handler) {
    state.SkipWithError("no handler");
    return;
  }
  // The limit: the five decompositions and the quaternion products on couplings already decoded.
  std::vector<Eigen::Matrix3f> couplings;
  for (const auto& c : coils()) couplings.push_back(synth::dipole_coupling(c).cast<float>());
  const Eigen::Quaternionf a(-0.5f, 0.5f, 0.5f, -0.5f), b(0.0f, 0.0f, 0.70710677f, 0.70710677f);
  auto limit = [&] {
    for (const auto& g : couplings) {
      Eigen::JacobiSVD<Eigen::Matrix3f> svd(g, Eigen::ComputeFullU | Eigen::ComputeFullV);
      const Eigen::Matrix3f q = (svd.matrixU() * svd.matrixV().transpose()).transpose();
      benchmark::DoNotOptimize(b * Eigen::Quaternionf(q) * a);
    }
  };
  auto ours = [&] { benchmark::DoNotOptimize(handler->on_message(message)); };
  ours();  // the planes are computed on the first frame
  bench::paired(state, limit, ours, 200);
  report(state, "emf_poses", 130);
}
BENCHMARK(BM_EmfPosesFrame)->Iterations(40);

void BM_ImuDataSample(benchmark::State& state) {
  core::ImuData imu;
  imu.linear_acceleration = {0.1, 0.2, 9.8};
  imu.angular_velocity = {0.01, -0.02, 0.03};
  sdk::glove::ImuFusionHandler handler;
  sdk::algorithms::ImuComplementaryFilter filter(0.98);
  // Samples 1.25 ms apart, encoded beforehand as the device sends them.
  std::vector<sdk::HubMessage> messages;
  for (std::uint64_t i = 0; i < 4096; ++i) {
    imu.header.timestamp_us = 1250 * (i + 1);
    messages.push_back(std::make_shared<const std::vector<std::uint8_t>>(core::compact_to_bytes(imu)));
  }
  std::uint64_t t_limit = 0;
  std::size_t next = 0;
  auto limit = [&] {
    imu.header.timestamp_us = t_limit += 1250;
    benchmark::DoNotOptimize(filter.update(imu));
  };
  auto ours = [&] { benchmark::DoNotOptimize(handler.on_message(messages[next++ % messages.size()])); };
  bench::paired(state, limit, ours, 1000);
  report(state, "imu_data x6", 6 * 800);
}
BENCHMARK(BM_ImuDataSample)->Iterations(40);

}  // namespace
