/*
 * Builds EMF pose frames for tests from plain positions and angles; `test_frame` converts each
 * finger with `test_pose` and keeps their order, so the position in the list is the finger index.
 */
#pragma once

// Test frames of EMF poses: fingertips at given positions with orientations given as roll,
// pitch and yaw in degrees (R = Rz(yaw)·Ry(pitch)·Rx(roll)).

#include <Eigen/Geometry>
#include <array>
#include <cmath>
#include <initializer_list>

#include "core/schema/types/emf_imu.hpp"

namespace ovix::sdk::testing {

// The defaults give the origin without rotation, so `{}` is a complete finger.
struct TestFinger {
  std::array<float, 3> position{};
  std::array<double, 3> rpy_deg{};
};

inline core::EmfPose test_pose(const TestFinger& f) {
  constexpr double kDeg = 3.14159265358979323846 / 180.0;
  // The rightmost factor acts first: roll, then pitch, then yaw. Swapping factors would change
  // frames that combine angles.
  const Eigen::Quaterniond q = Eigen::AngleAxisd(f.rpy_deg[2] * kDeg, Eigen::Vector3d::UnitZ()) *
                               Eigen::AngleAxisd(f.rpy_deg[1] * kDeg, Eigen::Vector3d::UnitY()) *
                               Eigen::AngleAxisd(f.rpy_deg[0] * kDeg, Eigen::Vector3d::UnitX());
  core::EmfPose pose;
  pose.pose.position = f.position;
  // The orientation is stored as x, y, z, w, with the scalar last.
  pose.pose.orientation = {static_cast<float>(q.x()), static_cast<float>(q.y()),
                           static_cast<float>(q.z()), static_cast<float>(q.w())};
  pose.confidence = 1;
  return pose;
}

inline core::EmfPoseArray test_frame(std::initializer_list<TestFinger> fingers) {
  core::EmfPoseArray frame;
  for (const TestFinger& f : fingers) frame.poses.push_back(test_pose(f));
  return frame;
}

}  // namespace ovix::sdk::testing
