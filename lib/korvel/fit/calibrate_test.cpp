/*
 * Runs synthetic hands through the whole calibration and compares the fit with the model that
 * produced the frames, then checks the smaller helpers on hand-made input. The truth model yields
 * joint angles, both are turned into recorded frames, and `calibrate` has to get the bones, coil
 * offsets and transmitter pose back from those frames. Captured output lines and a fixed clock
 * make the log and the report reproducible, so the report can be compared with a stored one. The
 * fixture sets the environment before a run, because the time zone and the report directory are
 * read from there.
 */
#include "korvel/fit/calibrate.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "korvel/hand/jacobian.hpp"
#include "korvel/hand/skeleton_json.hpp"
#include "korvel/test_util.hpp"
#include "korvel/testing/synthetic_calibration.hpp"
#include "korvel/urdf/joint_limits.hpp"
#include "korvel/urdf/reader.hpp"
#include "support/env.hpp"

namespace ovix::korvel {
namespace {

using testing::frames_of;
using testing::scaled_truth_model;
using testing::truth_angles;
using testing::truth_model;

/// A fitted bone length (mm) from the joint at its far end in the generated description.
double fitted_bone_mm(const urdf::Robot& robot, std::size_t finger, int bone) {
  // Rows follow the finger index and columns the bone index. A bone's length sits in the origin of
  // the joint that ends it, so the last column names the fixed tip joint.
  static constexpr const char* kBoneJoints[5][3] = {
      {"thumb_mcp", "thumb_ip", "thumb_tip_fixed"},
      {"index_finger_pip", "index_finger_dip", "index_finger_tip_fixed"},
      {"middle_finger_pip", "middle_finger_dip", "middle_finger_tip_fixed"},
      {"ring_finger_pip", "ring_finger_dip", "ring_finger_tip_fixed"},
      {"pinky_pip", "pinky_dip", "pinky_tip_fixed"}};
  // The bone runs along −z of its parent frame and the description is in metres: an origin z of
  // -0.045 gives 45 mm.
  return -robot.find_joint(kBoneJoints[finger][bone])->origin.xyz[2] * 1000;
}

// Collects the lines of a run. The sink from `options()` keeps a pointer to this object, so the
// object must stay in place and outlive the options.
struct Captured {
  std::vector<std::string> lines;
  CalibrateOptions options() {
    CalibrateOptions o;
    o.lines = [this](std::string_view l) { lines.emplace_back(l); };
    // A constant clock fixes both the report's file name and its timestamp row. `tm_mon` counts
    // from 0, so 10 appears as month 11, and `timegm` reads the fields as UTC whatever TZ says.
    o.now = [] {
      std::tm tm{};
      tm.tm_year = 2026 - 1900;
      tm.tm_mon = 10;
      tm.tm_mday = 23;
      tm.tm_hour = 14;
      tm.tm_min = 15;
      tm.tm_sec = 3;
      return std::chrono::system_clock::from_time_t(timegm(&tm));
    };
    return o;
  }
};

class CalibrateTest : public ::testing::Test {
 protected:
  // `env_` has changed TZ by the time this runs; `tzset` makes the C library take up the new zone
  // before local times are formatted.
  void SetUp() override { ::tzset(); }
  // Runs after a failed ASSERT too, so a temporary description left behind on an error path is
  // also noticed.
  void TearDown() override {
    for (const std::string& e : tmp_.entries()) {
      EXPECT_FALSE(e.starts_with(".tmp") && e.ends_with(".urdf")) << e;
    }
  }
  // The report directory starts out unset, so a test gets a report just when it asks for one.
  test::ScopedEnv env_{{{"TZ", "UTC"}, {"KORVEL_REPORT_DIR", std::nullopt}}};
  testing::ScopedTmpdir tmp_;
};

TEST_F(CalibrateTest, FitsASyntheticHandAndWritesTheReport) {
  const HandModel truth = truth_model();
  const auto angles = truth_angles(truth);
  ASSERT_TRUE(angles) << "a synthetic pinch is out of reach";
  // Neither level exists yet, so the run has to create nested directories.
  const std::string report_dir = (tmp_.path() / "reports" / "deep").string();
  env_.set("KORVEL_REPORT_DIR", report_dir);
  Captured cap;
  auto r = calibrate(frames_of(truth, *angles, false), false, 0, cap.options());
  env_.set("KORVEL_REPORT_DIR", std::nullopt);
  ASSERT_TRUE(r) << r.error().text() << ": " << r.error().cause;
  EXPECT_EQ(r->summary.quality_grade, "A") << r->summary.quality_score;
  EXPECT_LT(r->summary.position_rms_mm, 0.5);
  ASSERT_EQ(r->summary.per_pose.size(), 6u);
  // The summary uses other pose names than the input: the first required pose goes in as
  // `flat_open` and comes out as `palmFlat`.
  EXPECT_EQ(r->summary.per_pose[0].pose, "palmFlat");
  // Bones come back from the fitted description's joint origins.
  auto robot = urdf::parse_urdf(r->urdf_tx_rooted);
  ASSERT_TRUE(robot);
  for (std::size_t f = 0; f < 5; ++f) {
    for (int b = 0; b < 3; ++b) {
      const double got = fitted_bone_mm(*robot, f, b);
      // The coil data leave bones and coil offsets partly free (the distal bone and the
      // coil's z offset move the coil alike), so the regularisers settle them near the
      // starting skeleton: 2.5 mm, not the 1 mm one might hope for.
      EXPECT_NEAR(got, truth.finger(f).bones[b], 2.5) << "finger " << f << " bone " << b;
    }
  }
  for (std::size_t f = 0; f < 5; ++f) {
    const Vec3 want = truth.finger(f).emf_rx_pos;
    const Vec3 got(r->coil_offsets[f][0], r->coil_offsets[f][1], r->coil_offsets[f][2]);
    EXPECT_LT((got - want).norm(), 2.5) << "coil " << f << ": " << got.transpose();
  }
  // Index 1 is the transmitter's y in mm.
  EXPECT_NEAR(r->emf_base[1], -30, 5);
  EXPECT_TRUE(r->urdf_xml.find("<robot name=\"right_hand\">") != std::string::npos);
  EXPECT_TRUE(r->urdf_xml.find("emf_tx_base_fixed") != std::string::npos);
  ASSERT_GE(cap.lines.size(), 3u);
  // The count is quaternions, not frames: 6 poses of 5 fingers make 30 per round of frames, so 150
  // means 5 frames per pose on average.
  EXPECT_TRUE(cap.lines[0].starts_with("[INFO] transform_poses: all 150 quaternions are unit"));
  EXPECT_TRUE(cap.lines[1].starts_with("[lm] done: "));
  const std::string path = report_dir + "/right_2026-11-23-141503.md";
  EXPECT_EQ(cap.lines[2], "[korvel] basic report written: " + path + "\n");
  std::ifstream in(path);
  ASSERT_TRUE(in) << path;
  std::stringstream text;
  text << in.rdbuf();
  const std::string md = text.str();
  // The last figure of a sigma row is the weight 1/σ²: 10° is 0.1745 rad, which gives 32.8281, and
  // an infinite sigma gives 0, which switches the term off.
  for (std::string_view want : {
           "| Hand | `right` |\n| Timestamp | 2026-11-23 14:15:03 |\n",
           "| `sigma_emf_pos` | mm | 1.0000 | 1.0000 | EMF 线圈位置（per-pose × 5 指） |\n",
           "| `sigma_emf_rot` | rad | 0.1745 (10.0°) | 32.8281 | EMF 线圈旋转（per-pose × 5 指） "
           "|\n",
           "| `sigma_emf_tx_rpy` | rad | inf (inf°) | 0.0000 | emf_tx_rpy 整体拉向 0（全局） |\n",
           "| `enable_legacy_skeleton_meta_ratio` | `true` |",
           "### Pose: `pinchLoop_ring`\n",
           "| global: emf_base_ratio | 0.0000 | 0.0% |\n",
           "## Section 3: IK Report (用 IkApiSolver 跑各标定 pose)\n\n### Pose: `palmFlat`\n",
           "| `thumb.meta_pos.x` | mm | 34.4340 | 34.4340 | +0.0000 |\n",
       }) {
    EXPECT_NE(md.find(want), std::string::npos) << want;
  }
  EXPECT_EQ(md.find("mcp_x_zero (palmFlat / tableTop) |"), std::string::npos);
  // The whole report against the one checked by hand, line by line.
  std::ifstream golden_in(OVIX_KORVEL_TESTDATA "/right_2026-11-23-141503.md");
  ASSERT_TRUE(golden_in);
  std::stringstream golden;
  golden << golden_in.rdbuf();
  std::istringstream got_lines(md), want_lines(golden.str());
  std::string got_line, want_line;
  // The golden file drives the loop, so a short report stops at the ASSERT and a long one is
  // caught after the loop.
  for (int n = 1; std::getline(want_lines, want_line); ++n) {
    ASSERT_TRUE(std::getline(got_lines, got_line)) << "report ends before line " << n;
    EXPECT_EQ(got_line, want_line) << "line " << n;
  }
  EXPECT_FALSE(std::getline(got_lines, got_line)) << "report longer than the golden file";
  // `getline` hides whether the last line ends in a newline; comparing the full texts does not.
  EXPECT_EQ(md, golden.str());
}

TEST_F(CalibrateTest, RecoversAProportionallyScaledHand) {
  const HandModel truth = scaled_truth_model();
  const auto angles = truth_angles(truth);
  ASSERT_TRUE(angles) << "a synthetic pinch is out of reach";
  Captured cap;
  auto r = calibrate(frames_of(truth, *angles, false), false, 0, cap.options());
  ASSERT_TRUE(r) << r.error().text() << ": " << r.error().cause;
  EXPECT_EQ(r->summary.quality_grade, "A") << r->summary.quality_score;
  auto robot = urdf::parse_urdf(r->urdf_tx_rooted);
  ASSERT_TRUE(robot);
  for (std::size_t f = 0; f < 5; ++f) {
    for (int b = 0; b < 3; ++b) {
      const double got = fitted_bone_mm(*robot, f, b);
      // The bounds here are tighter than for the unscaled hand: 1 mm against 2.5 mm for bones, 1.5
      // mm against 2.5 mm for coils.
      EXPECT_NEAR(got, truth.finger(f).bones[b], 1.0) << "finger " << f << " bone " << b;
    }
    const Vec3 want = truth.finger(f).emf_rx_pos;
    const Vec3 got(r->coil_offsets[f][0], r->coil_offsets[f][1], r->coil_offsets[f][2]);
    EXPECT_LT((got - want).norm(), 1.5) << "coil " << f << ": " << got.transpose();
  }
}

TEST_F(CalibrateTest, LeftGloveGivesTheMirroredFit) {
  const HandModel truth = truth_model();
  const auto angles = truth_angles(truth);
  ASSERT_TRUE(angles) << "a synthetic pinch is out of reach";
  Captured right_cap, left_cap;
  auto right = calibrate(frames_of(truth, *angles, false), false, 0, right_cap.options());
  // The flag to `frames_of` and the one to `calibrate` must agree, since the latter mirrors the
  // observations back before fitting.
  auto left = calibrate(frames_of(truth, *angles, true), true, 0, left_cap.options());
  ASSERT_TRUE(right && left);
  EXPECT_EQ(left->summary.quality_grade, right->summary.quality_grade);
  // Order is x, y, z, roll, pitch, yaw. Mirroring in y flips y and the rotations about x and z, so
  // a right-hand y of -30 becomes 30.
  const double sign[6] = {1, -1, 1, -1, 1, -1};
  for (int i = 0; i < 6; ++i) {
    EXPECT_NEAR(left->emf_base[i], sign[i] * right->emf_base[i], 1e-6) << i;
  }
  for (std::size_t f = 0; f < 5; ++f) {
    EXPECT_NEAR(left->coil_offsets[f][0], right->coil_offsets[f][0], 1e-6);
    EXPECT_NEAR(left->coil_offsets[f][1], -right->coil_offsets[f][1], 1e-6);
  }
  EXPECT_TRUE(is_left_hand_urdf(left->urdf_xml));
  EXPECT_TRUE(is_left_hand_urdf(left->urdf_tx_rooted));
  EXPECT_FALSE(is_left_hand_urdf(right->urdf_xml));
}

TEST_F(CalibrateTest, InputErrors) {
  const HandModel truth = truth_model();
  const auto angles = truth_angles(truth);
  ASSERT_TRUE(angles) << "a synthetic pinch is out of reach";
  const PoseFrames good = frames_of(truth, *angles, false);
  struct Case {
    PoseFrames frames;
    std::string error;
  };
  PoseFrames missing = good;
  missing.erase("four_finger_bend_90");
  PoseFrames empty = good;
  // The key stays while its vector is emptied, which gives a different error from a missing key.
  empty["flat_open"].clear();
  PoseFrames four = good;
  // Frame numbers in the error text count from 0, so index 2 is reported as frame 2.
  four["pinch_ring"][2].poses.pop_back();
  PoseFrames extra = good;
  extra["warm_up"] = {};
  const Case cases[] = {
      {missing, "missing required pose: four_finger_bend_90"},
      {empty, "pose 'flat_open' has no frames"},
      {four, "pose 'pinch_ring' frame 2: expected 5 fingers, got 4"},
  };
  for (const Case& c : cases) {
    Captured cap;
    auto r = calibrate(c.frames, false, 0, cap.options());
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().text(), c.error);
  }
  // NaN observations make the starting cost undefined: the optimizer refuses.
  PoseFrames nan = good;
  // One NaN coordinate is enough: it passes through the pose's mean position into the sum of
  // squares, and `lm_solve` refuses a non-finite cost before its first step.
  nan["flat_open"][0].poses[1].pose.position[0] = std::nanf("");
  Captured cap;
  auto r = calibrate(nan, false, 0, cap.options());
  ASSERT_FALSE(r);
  // `text()` names just the stage; the optimizer's own message travels in `cause`.
  EXPECT_EQ(r.error().text(), "config error during calibration optimizer");
  EXPECT_TRUE(r.error().cause.starts_with("initial cost is not finite")) << r.error().cause;
  EXPECT_EQ(required_poses(),
            (std::vector<std::string>{"flat_open", "pinch_index", "pinch_middle", "pinch_ring",
                                      "pinch_pinky", "four_finger_bend_90"}));
}

TEST(QuaternionCheck, Lines) {
  PoseFrames frames;
  EXPECT_FALSE(quaternion_check_line(frames));
  core::EmfPoseArray f;
  core::EmfPose unit;
  unit.pose.orientation = {0, 0, 0, 1};
  core::EmfPose off = unit;
  off.pose.orientation = {0, 0, 0, 1.00009f};  // a deviation below 1e-4
  // Two fingers suffice here: the check counts the quaternions present and does not ask for five.
  f.poses = {unit, off};
  frames["a"] = {f};
  auto info = quaternion_check_line(frames);
  ASSERT_TRUE(info);
  EXPECT_TRUE(
      info->starts_with("[INFO] transform_poses: all 2 quaternions are unit (max |norm - 1| = "));
  core::EmfPose bad = unit;
  bad.pose.orientation = {0, 0, 0, 1.5f};
  f.poses = {unit, bad, unit};
  // Key a still holds its own copy of the earlier two-finger frame, so the total is 2 + 3 + 3 = 8.
  // The bad quaternion occurs once in both frames of b, giving 2/8, with a deviation of |1.5 - 1|
  // = 0.5.
  frames["b"] = {f, f};
  EXPECT_EQ(*quaternion_check_line(frames),
            "[WARN] transform_poses: non-unit quaternions detected: 2/8 (25.00%), max |norm - 1| "
            "= 5.00e-1, first at pose='b' frame=0 finger=1 norm=1.500000\n");
}

TEST(AverageObservation, SignsDoNotMatterAndOneFrameIsKept) {
  core::EmfPoseArray a, b;
  core::EmfPose p;
  p.pose.position = {0.01f, 0.02f, 0.03f};
  const Eigen::Quaterniond q(Eigen::AngleAxisd(0.7, Vec3(1, 2, 3).normalized()));
  p.pose.orientation = {static_cast<float>(q.x()), static_cast<float>(q.y()),
                        static_cast<float>(q.z()), static_cast<float>(q.w())};
  a.poses = {p};
  core::EmfPose n = p;
  // q and −q are the same rotation. Adding the two would cancel to zero, whereas q·qᵀ is equal for
  // both, so the principal eigenvector survives.
  n.pose.orientation = {-p.pose.orientation.x, -p.pose.orientation.y, -p.pose.orientation.z,
                        -p.pose.orientation.w};
  b.poses = {n};
  const FingerObservation one = average_observation({a}, 0);
  EXPECT_LT((one.position - Vec3(10, 20, 30)).norm(), 1e-5);
  const FingerObservation both = average_observation({a, b}, 0);
  EXPECT_LT((both.rotation - q.toRotationMatrix()).norm(), 1e-6);
  EXPECT_LT((one.rotation - q.toRotationMatrix()).norm(), 1e-6);
}

TEST(SplitPoseAngles, Offsets) {
  // 124 is 61 model values plus 3 poses of 21 angles. With x[i] = i a result shows the index it
  // came from: pose 2 starts at 61 + 2·21 = 103.
  std::vector<double> x(124);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<double>(i);
  const auto a = split_pose_angles(x, 0, 3);
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[2][0], 103);
  // A vector that ends after the model values is accepted when the pose range is empty.
  EXPECT_TRUE(split_pose_angles(std::span(x).first(61), 0, 0).empty());
}

}  // namespace
}  // namespace ovix::korvel
