// The glove's handlers against the simulated glove on loopback, through the SDK manager and the
// device handle: the device's raw frames solved by `emf_poses` come back as the receiver-coil
// poses of the simulator's truth file, a scripted session's occluded coil loses confidence and its
// IMUs' fused orientation follows the scripted palm; the glove's topics flow at their rates.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <thread>

#include "core/schema/types.hpp"
#include "sdk/device/testing/connected_sim.hpp"
#include "sdk/subscription_hub/subscription.hpp"
#include "support/glove_synth/session.hpp"
#include "support/sanitizers.hpp"
#include "support/temp_dir.hpp"

namespace ovix::sdk {
namespace {

using namespace std::chrono_literals;
namespace gs = test::glove_synth;

/// Up to `count` messages of `topic` within `limit`.
template <class T>
std::vector<T> collect(const OvixDevice& d, const std::string& topic, std::size_t count,
                       std::chrono::milliseconds limit) {
  std::vector<T> out;
  auto sub = d.subscribe<T>(topic);
  EXPECT_TRUE(sub) << topic << ": " << sub.error().message();
  if (!sub) return out;
  for (auto end = std::chrono::steady_clock::now() + limit;
       out.size() < count && std::chrono::steady_clock::now() < end;) {
    if (auto m = sub->try_recv()) {
      out.push_back(std::move(*m));
    } else {
      std::this_thread::sleep_for(1ms);
    }
  }
  return out;
}

/// The truth lines of `stream` by sequence number.
std::map<std::uint32_t, base::json::Value> truth_by_seq(const std::filesystem::path& file,
                                                        std::string_view stream) {
  std::map<std::uint32_t, base::json::Value> out;
  for (auto& line : gs::read_truth(file.string(), stream)) {
    const auto seq = line.find("seq")->as_number().as_u64().value();
    out.emplace(static_cast<std::uint32_t>(seq), std::move(line));
  }
  return out;
}

/// Compares `emf_poses` frames with the truth: coils within 0.5 mm and confident where not
/// occluded, below 0.85 where occluded. Returns the worst distance in mm.
double check_against_truth(const std::vector<core::EmfPoseArray>& frames,
                           const std::filesystem::path& truth_file) {
  const auto truth = truth_by_seq(truth_file, "emf_raw_data");
  double worst_mm = 0;
  for (const auto& frame : frames) {
    auto it = truth.find(frame.header.seq);
    if (it == truth.end()) {
      ADD_FAILURE() << "no truth line for frame " << frame.header.seq;
      continue;
    }
    EXPECT_EQ(frame.header.timestamp_us,
              it->second.find("timestamp_us")->as_number().as_u64().value());
    const auto& coils = it->second.find("coil_poses")->as_array();
    const auto occlusion = gs::truth_numbers(it->second.find("occlusion"));
    EXPECT_EQ(frame.poses.size(), 5u);
    for (std::size_t f = 0; f < std::min<std::size_t>(5, frame.poses.size()); ++f) {
      const auto& p = frame.poses[f];
      if (occlusion[f] > 0.5) {
        EXPECT_LT(p.confidence, 0.85f) << "seq " << frame.header.seq << " finger " << f;
        continue;
      }
      const auto c = gs::truth_numbers(&coils[f]);
      const Eigen::Vector3d got(p.pose.position[0], p.pose.position[1], p.pose.position[2]);
      const double mm = (got - Eigen::Vector3d(c[0], c[1], c[2])).norm() * 1000;
      worst_mm = std::max(worst_mm, mm);
      EXPECT_LT(mm, 0.5) << "seq " << frame.header.seq << " finger " << f;
      EXPECT_GT(p.confidence, 0.99f) << "seq " << frame.header.seq << " finger " << f;
    }
  }
  return worst_mm;
}

// The first frame waits for the hand model's planes, many times slower in a sanitized build.
const auto kFirstFrames = test::kSanitized ? 120s : 10s;

TEST(GloveEmfPoses, TheSimulatedGlovesPosesComeBackWithinHalfAMillimetreOfTheTruth) {
  struct Case {
    const char* serial;
    const char* frame_id;
  };
  // The serial number's fourth character names the side ('E' left; none: right).
  for (const Case c :
       {Case{"SIM-GLOVE-0001", "r_hand_emf_tx"}, Case{"SIME0002", "l_hand_emf_tx"}}) {
    SCOPED_TRACE(c.serial);
    test::TempDir dir;
    testing::ConnectedSim glove("glove", {"--device-layer", "--sn", c.serial, "--glove-truth",
                                          (dir / "truth.jsonl").string()});
    ASSERT_TRUE(glove.device) << glove.error;
    auto frames = collect<core::EmfPoseArray>(*glove.device, "emf_poses", 20, kFirstFrames);
    ASSERT_EQ(frames.size(), 20u) << "fewer than 20 emf_poses frames within "
                                  << kFirstFrames.count() << " s";
    for (const auto& f : frames) EXPECT_EQ(f.header.frame_id, c.frame_id);
    RecordProperty(std::string("worst_mm_") + c.frame_id,
                   std::to_string(check_against_truth(frames, dir / "truth.jsonl")));
  }
}

/// A relaxed left hand, its palm tilted 30° about x and turning 40° about z over a second, the
/// index finger flexing, its coil occluded from 1.0 s to 1.6 s, then the hand still.
constexpr const char* kScript = R"({
  "side": "left",
  "keyframes": [
    {"t": 0, "palm": {"rpy_deg": [30, 0, 0]},
     "fingers": {"thumb": [-0.2, -0.3, 0.05, -0.3, -0.2], "index": [-0.3, -0.05, -0.4, -0.3],
                 "middle": [-0.3, 0, -0.4, -0.3], "ring": [-0.3, 0.05, -0.4, -0.3], "pinky": [-0.3, 0.1, -0.4, -0.3]}},
    {"t": 1, "palm": {"rpy_deg": [30, 0, 40]}, "fingers": {"index": [-0.6, 0.1, -0.5, -0.3]}},
    {"t": 2, "palm": {"rpy_deg": [30, 0, 40]}}
  ],
  "occlusions": [{"finger": "index", "from": 1.0, "to": 1.6}]
})";

TEST(GloveSession, AScriptedSessionsCoilsOcclusionAndPalmComeThroughTheHandlers) {
  test::TempDir dir;
  { std::ofstream(dir / "script.json") << kScript; }
  testing::ConnectedSim glove(
      "glove", {"--device-layer", "--glove-script", (dir / "script.json").string(), "--glove-truth",
                (dir / "truth.jsonl").string()});
  ASSERT_TRUE(glove.device) << glove.error;
  const OvixDevice& d = *glove.device;
  // The script's side wins over the serial number's.
  auto frames = collect<core::EmfPoseArray>(d, "emf_poses", 400, kFirstFrames);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.front().header.frame_id, "l_hand_emf_tx");
  check_against_truth(frames, dir / "truth.jsonl");
  std::size_t occluded = 0;
  for (const auto& [seq, line] : truth_by_seq(dir / "truth.jsonl", "emf_raw_data")) {
    occluded += gs::truth_numbers(line.find("occlusion"))[1] > 0.5;
  }
  EXPECT_GT(occluded, 0u) << "no frame of the occlusion was sent";

  // The palm IMU at rest at the session's end: the fused tilt is the scripted one. The fused
  // orientation has no heading; compare the up direction in the IMU's frame.
  auto imu = collect<core::ImuData>(d, "imu_data/palm", 200, 5s);
  ASSERT_EQ(imu.size(), 200u);
  const auto truth = truth_by_seq(dir / "truth.jsonl", "imu_raw/palm");
  const auto& last = imu.back();
  auto it = truth.find(last.header.seq);
  ASSERT_NE(it, truth.end());
  const auto q = gs::truth_numbers(it->second.find("orientation"));
  const Eigen::Quaterniond want(q[3], q[0], q[1], q[2]);
  const Eigen::Quaterniond got(last.orientation.w, last.orientation.x, last.orientation.y,
                               last.orientation.z);
  const Eigen::Vector3d up = Eigen::Vector3d::UnitZ();
  const double deg =
      std::acos(std::clamp((want.conjugate() * up).dot(got.conjugate() * up), -1.0, 1.0)) * 180 /
      M_PI;
  EXPECT_LT(deg, 1.0) << "at t = " << it->second.find("t")->as_number().as_f64();
}

TEST(GloveSession, TheGlovesTopicsFlowAtTheirRates) {
  // With a spatial calibration: emf_poses_structural needs one.
  testing::ConnectedSim glove("glove", {"--device-layer", "--emf-spatial-calib"});
  ASSERT_TRUE(glove.device) << glove.error;
  const OvixDevice& d = *glove.device;
  // Started first: the hand model's planes and the first frames take their time.
  ASSERT_FALSE(collect<core::EmfPoseArray>(d, "emf_poses", 1, kFirstFrames).empty());
  struct Rate {
    const char* topic;
    double hz;
    std::function<std::size_t(std::chrono::milliseconds)> count;
  };
  auto counter = [&]<class T>(const char* topic, T*) {
    return [&d, topic](std::chrono::milliseconds window) {
      auto sub = d.subscribe<T>(topic);
      EXPECT_TRUE(sub) << topic << ": " << sub.error().message();
      if (!sub) return std::size_t{0};
      // From the first message on, so that a topic's start is not counted.
      for (auto end = std::chrono::steady_clock::now() + 10s;
           std::chrono::steady_clock::now() < end;) {
        if (sub->try_recv()) break;
        std::this_thread::sleep_for(1ms);
      }
      std::size_t n = 0;
      for (auto end = std::chrono::steady_clock::now() + window;
           std::chrono::steady_clock::now() < end;) {
        if (sub->try_recv()) {
          ++n;
        } else {
          std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
      }
      while (sub->try_recv()) ++n;
      return n;
    };
  };
  const std::vector<Rate> rates{
      {"emf_poses", 130, counter("emf_poses", static_cast<core::EmfPoseArray*>(nullptr))},
      {"emf_poses_structural", 130,
       counter("emf_poses_structural", static_cast<core::EmfPoseArray*>(nullptr))},
      {"imu_data/palm", 800, counter("imu_data/palm", static_cast<core::ImuData*>(nullptr))},
      {"imu_data/index", 800, counter("imu_data/index", static_cast<core::ImuData*>(nullptr))},
      {"tf", 800, counter("tf", static_cast<core::FrameTransforms*>(nullptr))},
      {"tf_static", 1, counter("tf_static", static_cast<core::FrameTransforms*>(nullptr))},
      {"hand_skeleton", 130, counter("hand_skeleton", static_cast<core::HandSkeleton*>(nullptr))},
      {"tactile_point_cloud", 130,
       counter("tactile_point_cloud", static_cast<core::PointCloud*>(nullptr))},
      {"tactile_zones_cache", 50,
       counter("tactile_zones_cache", static_cast<core::TactileZones*>(nullptr))},
  };
  for (const auto& r : rates) {
    // Two seconds, or four periods of a slow topic.
    const double seconds = std::max(2.0, 4.0 / r.hz);
    const std::size_t n = r.count(std::chrono::milliseconds(static_cast<int>(seconds * 1000)));
    RecordProperty(std::string("per_s_") + r.topic, std::to_string(double(n) / seconds));
    // Half the rate at least: the machine may be busy; a stalled or missing stream gives none.
    EXPECT_GT(double(n) / seconds, r.hz / 2) << r.topic;
  }
}

TEST(GloveSession, FaultyScriptsAreRefusedWithTheirFault) {
  const std::array<std::size_t, 5> dof{5, 4, 4, 4, 4};
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {R"({"keyframes": []})", "glove script: a glove script needs at least one keyframe"},
      {R"({"keyframes": [{"t": 1}, {"t": 1}]})",
       "glove script: keyframe 1: times must be finite and increase"},
      {R"({"keyframes": [{"t": 0, "fingers": {"index": [1, 2]}}]})",
       "glove script: keyframe 0: index has 2 angles, the hand model 4"},
      {R"({"keyframes": [{"t": 0, "fingers": {"toe": [1]}}]})",
       "glove script: keyframe 0.fingers.toe: unknown finger"},
      {R"({"keyframes": [{"t": 0}], "occlusions": [{"finger": "index", "level": 2}]})",
       "glove script: occlusion 0: level: expected 0 to 1"},
      {R"({"side": "up", "keyframes": [{"t": 0}]})",
       "glove script: side: expected \"left\" or \"right\""},
      {R"({"keyframes": [{"t": 0, "palm": [0, 0, 0, 0]}]})",
       "glove script: keyframe 0.palm: a zero quaternion"},
      {R"({"keyframe": []})", "glove script: keyframe: unknown key"},
  };
  for (const auto& c : cases) {
    auto parsed = gs::parse_glove_script(c.text, dof);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error(), c.error);
  }
  // The simulator refuses to start on one.
  test::TempDir dir;
  { std::ofstream(dir / "bad.json") << cases[1].text; }
  test::Child sim(test::bin_dir() / "ovix-sim",
                  {"--kind", "glove", "--bind", "127.0.0.1:0", "--device-layer", "--glove-script",
                   (dir / "bad.json").string()});
  EXPECT_EQ(sim.wait(), 2);
}

}  // namespace
}  // namespace ovix::sdk
