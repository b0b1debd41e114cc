// Counts heap allocations around the inner loop of the IK (chain update, chain Jacobian and the
// box QP) and around whole-hand solves, sequential and on the pool: none may allocate on the
// calling thread.

#include <gtest/gtest.h>

#include <cmath>

#include "korvel/fk/urdf_fk.hpp"
#include "korvel/hand/hand_model.hpp"
#include "korvel/ik/box_qp.hpp"
#include "korvel/ik/ik_api.hpp"
#include "korvel/test_util.hpp"
#include "korvel/urdf/generate.hpp"
#include "korvel/urdf/reroot.hpp"
#include "support/counting_new.hpp"

namespace ovix::korvel {
namespace {

TEST(InnerLoop, AllocatesNothing) {
  auto text = generate_urdf(HAND_URDF_TEMPLATE, testing::template_model());
  ASSERT_TRUE(text);
  auto fk = UrdfFk::from_urdf_text(*text, "t.urdf");
  ASSERT_TRUE(fk);
  const double angles[5] = {0.1, 0.2, 0.3, 0.4, 0.5};
  QpMatrix h{};
  for (std::size_t i = 0; i < 5; ++i) h[i + 5 * i] = 2;
  QpVector c{1, -2, 3, -4, 5}, lo{-1, -1, -1, -1, -1}, hi{1, 1, 1, 1, 1}, x{};
  const std::size_t before = t_allocations;
  double sink = 0;
  for (int k = 0; k < 100; ++k) {
    for (std::size_t f = 0; f < 5; ++f) {
      fk->fingers[f].update(angles);
      sink += fk->jacobian(f)(0, 0);
      sink += fk->landmark_frames(f, angles)[3].translation.x();
    }
    solve_box_qp(5, h, c, lo, hi, x);
  }
  EXPECT_EQ(t_allocations - before, 0u);
  EXPECT_TRUE(std::isfinite(sink));
}

TEST(WholeHandSolve, AllocatesNothingOnTheCallingThread) {
  testing::ScopedTmpdir tmp;
  const std::string tx = *generate_urdf(HAND_URDF_TEMPLATE, testing::template_model());
  auto fk = UrdfFk::from_urdf_text(tx, "t.urdf");
  ASSERT_TRUE(fk);
  // Targets a little off the rest pose, so that every finger iterates.
  IkTargets targets{};
  for (std::size_t f = 0; f < 5; ++f) {
    const double angles[5] = {0.3, 0.2, 0.4, 0.3, 0.2};
    fk->fingers[f].update(angles);
    const RigidTransform& p = fk->fingers[f].end_pose;
    targets[f] = {float(p.rotation.x()),    float(p.rotation.y()),
                  float(p.rotation.z()),    float(p.rotation.w()),
                  float(p.translation.x()), float(p.translation.y()),
                  float(p.translation.z()), 0};
  }
  for (bool parallel : {false, true}) {
    auto api = IkApiSolver::from_urdf_str(*reroot_to_wrist_base(tx));
    ASSERT_TRUE(api);
    ASSERT_TRUE(api->set_parallel(parallel));
    const std::size_t before = t_allocations;
    std::size_t trials = 0;
    for (int k = 0; k < 3; ++k) {
      for (std::size_t t : api->solve(targets).result.trials) trials += t;
    }
    EXPECT_EQ(t_allocations - before, 0u) << (parallel ? "on the pool" : "sequential");
    EXPECT_GT(trials, 15u);
  }
}

}  // namespace
}  // namespace ovix::korvel
