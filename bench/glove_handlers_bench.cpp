// The glove handlers' per-message work beside the bare math it rests on (the limit), in one run:
// one `emf_poses` frame (decode, five-channel solve, axis conversions, hemisphere planes,
// encode) beside five 3x3 single-precision SVDs and the quaternion products on pre-decoded
// couplings; one `imu_data` sample (decode, filter, encode) beside the filter step alone; one `tf`
// sample (decode, the store's offset reads, encode) beside its quaternion math; one tactile point
// cloud (retargeting, skinning, taxel points) beside the skinning's bare 4x4 products, counting
// its allocations; the hemisphere plane search beside the bare chain kinematics of its sample
// grid. Prints each ratio and the share of one core at the glove's rates (EMF 130 Hz, six IMUs
// at 800 Hz).

#include <benchmark/benchmark.h>

#include <Eigen/SVD>
#include <cstdio>

#include "core/compact/compact.hpp"
#include "core/device_class.hpp"
#include "korvel/fk/urdf_fk.hpp"
#include "korvel/urdf/reroot.hpp"
#include "sdk/algorithms/mesh_skinning.hpp"
#include "sdk/algorithms/tactile_point_cloud.hpp"
#include "sdk/device/glove/handlers/emf_planes.hpp"
#include "sdk/device/glove/handlers/emf_poses.hpp"
#include "sdk/device/glove/handlers/hand_model.hpp"
#include "sdk/device/glove/handlers/imu_fusion.hpp"
#include "sdk/device/glove/handlers/tf.hpp"
#include "sdk/storage/param_store.hpp"
#include "support/counting_new.hpp"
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
  std::printf("%-12s ours %8.1f ns  limit %8.1f ns  ratio %.2f  %.3f %% of a core at %.0f Hz\n",
              name, ours, double(state.counters.at("anchor_ns")),
              double(state.counters.at("ratio")), ours * hz / 1e7, hz);
}

void BM_EmfPosesFrame(benchmark::State& state) {
  auto calibration = synth::random_calibration(5, 1);
  const auto raw = synth::raw_frame(coils(), calibration);
  const auto message =
      std::make_shared<const std::vector<std::uint8_t>>(core::compact_to_bytes(raw));
  sdk::glove::HandlerContext ctx{
      "GLOVE-BENCH",
      "emf_poses",
      sdk::SdkParamStore::in_memory("GLOVE-BENCH", core::kDeviceClassGlove),
      {}};
  ctx.params["hand_side"] = core::compact_to_bytes(std::string("left"));
  ctx.params["emf_calib_data"] = core::compact_to_bytes(calibration);
  auto handler =
      sdk::glove::make_emf_poses_handler(ctx, [] { return std::chrono::steady_clock::now(); });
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
    messages.push_back(
        std::make_shared<const std::vector<std::uint8_t>>(core::compact_to_bytes(imu)));
  }
  std::uint64_t t_limit = 0;
  std::size_t next = 0;
  auto limit = [&] {
    imu.header.timestamp_us = t_limit += 1250;
    benchmark::DoNotOptimize(filter.update(imu));
  };
  auto ours = [&] {
    benchmark::DoNotOptimize(handler.on_message(messages[next++ % messages.size()]));
  };
  bench::paired(state, limit, ours, 1000);
  report(state, "imu_data x6", 6 * 800);
}
BENCHMARK(BM_ImuDataSample)->Iterations(40);

void BM_TfSample(benchmark::State& state) {
  sdk::glove::HandlerContext ctx{
      "GLOVE-BENCH",
      "tf",
      sdk::SdkParamStore::in_memory("GLOVE-BENCH", core::kDeviceClassGlove),
      {}};
  ctx.params["hand_side"] = core::compact_to_bytes(std::string("right"));
  sdk::glove::TfHandler handler(ctx);
  core::ImuData imu;
  imu.orientation = {0.1, -0.2, 0.3, 0.927};
  const auto message =
      std::make_shared<const std::vector<std::uint8_t>>(core::compact_to_bytes(imu));
  // The limit: the wrist's rotation from a decoded sample and an offset already read.
  const auto offset = sdk::glove::waist_to_wrist_offset(*ctx.store, sdk::HandSide::Right);
  auto limit = [&] {
    benchmark::DoNotOptimize(
        sdk::glove::wrist_rotation(imu.orientation, sdk::HandSide::Right, offset.rotation));
  };
  auto ours = [&] { benchmark::DoNotOptimize(handler.on_message(message)); };
  bench::paired(state, limit, ours, 1000);
  report(state, "tf", 800);
}
BENCHMARK(BM_TfSample)->Iterations(40);

void BM_TactilePointCloud(benchmark::State& state) {
  sdk::algorithms::Skinner skinner(false);
  const auto& mesh = sdk::algorithms::MeshData::get(false);
  // A bent hand: the bind keypoints, the fingers' outer keypoints turned about their bases.
  std::array<Eigen::Vector3f, sdk::algorithms::kSkeletonKeypoints> keypoints;
  for (std::size_t k = 0; k < keypoints.size(); ++k) {
    const std::string_view name = sdk::algorithms::keypoint_bone_names()[k];
    const auto b = std::size_t(std::find(mesh.bone_names.begin(), mesh.bone_names.end(), name) -
                               mesh.bone_names.begin());
    keypoints[k] = name.empty() ? Eigen::Vector3f::Zero()
                                : Eigen::Vector3f(mesh.bind_translations[3 * b],
                                                  -mesh.bind_translations[3 * b + 2],
                                                  mesh.bind_translations[3 * b + 1]);
    if (k > 1 && k % 4 != 1)
      keypoints[k] = keypoints[k - 1] + Eigen::AngleAxisf(0.3f, Eigen::Vector3f::UnitX()) *
                                            (keypoints[k] - keypoints[k - 1]);
  }
  core::TactileZones zones;
  zones.palm.assign(308, 1.0f);
  zones.thumb.assign(50, 2.0f);
  zones.index.assign(45, 3.0f);
  zones.middle.assign(60, 4.0f);
  zones.ring.assign(54, 5.0f);
  zones.pinky.assign(55, 6.0f);
  std::vector<std::uint8_t> data;
  // The limit: the linear blend skinning's products with the bone matrices already made.
  std::vector<Eigen::Matrix4f> bones(25, Eigen::Matrix4f::Identity());
  for (std::size_t b = 0; b < bones.size(); ++b)
    bones[b].topRightCorner<3, 1>() = Eigen::Vector3f(0.001f * float(b), 0, 0);
  std::vector<Eigen::Vector3f> out(mesh.vertex_count());
  auto limit = [&] {
    for (std::size_t v = 0; v < out.size(); ++v) {
      const Eigen::Vector4f p(mesh.positions[3 * v], mesh.positions[3 * v + 1],
                              mesh.positions[3 * v + 2], 1.0f);
      Eigen::Vector3f sum = Eigen::Vector3f::Zero();
      for (std::size_t k = 0; k < 4; ++k) {
        const float w = mesh.weights[4 * v + k];
        if (w != 0.0f) sum += w * (bones[mesh.joints[4 * v + k]] * p).head<3>();
      }
      out[v] = sum;
    }
    benchmark::DoNotOptimize(out.data());
  };
  auto ours = [&] { sdk::algorithms::taxel_points(skinner.skin(keypoints), zones, data); };
  ours();  // sizes the output once
  const std::size_t before = t_allocations;
  for (int i = 0; i < 100; ++i) ours();
  const std::size_t allocations = t_allocations - before;
  bench::paired(state, limit, ours, 50);
  state.counters["allocations_per_cloud"] = double(allocations) / 100;
  report(state, "point cloud", 130);
  std::printf("point cloud  %.2f allocations per cloud\n", double(allocations) / 100);
}
BENCHMARK(BM_TactilePointCloud)->Iterations(20);

void BM_PlaneSearch(benchmark::State& state) {
  const std::string& urdf = sdk::glove::builtin_hand_urdf(sdk::HandSide::Right);
  // The limit: the search's kinematics alone, every sampled configuration of every finger's
  // chain on a model already parsed, and the smallest reach along a fixed normal.
  auto fk =
      korvel::UrdfFk::from_urdf_text(korvel::reroot_to_tx_base(urdf).value(), "bench").value();
  std::array<std::vector<std::vector<double>>, 5> samples;
  for (std::size_t f = 0; f < 5; ++f) {
    for (std::size_t j = 0; j < fk.finger_dof(f); ++j) {
      samples[f].push_back(sdk::glove::emf_plane_samples(f, j, sdk::HandSide::Right));
    }
  }
  auto limit = [&] {
    float smallest = 0;
    for (std::size_t f = 0; f < 5; ++f) {
      std::vector<double> angles(samples[f].size());
      std::vector<std::size_t> at(samples[f].size(), 0);
      for (;;) {
        for (std::size_t j = 0; j < at.size(); ++j) angles[j] = samples[f][j][at[j]];
        fk.fingers[f].update(angles);
        smallest = std::min(smallest, float(fk.fingers[f].end_pose.translation.z()));
        std::size_t j = at.size();
        while (j > 0 && ++at[j - 1] == samples[f][j - 1].size()) at[--j] = 0;
        if (j == 0) break;
      }
    }
    benchmark::DoNotOptimize(smallest);
  };
  auto ours = [&] {
    benchmark::DoNotOptimize(sdk::glove::compute_emf_planes(urdf, sdk::HandSide::Right));
  };
  bench::paired(state, limit, ours, 2);
  report(state, "plane search", 0);
}
BENCHMARK(BM_PlaneSearch)->Iterations(10);

}  // namespace
